// The console's input line on a terminal, with lunvarra_host over the real
// runtime library: the editing keys at the image-name prompt, a line wider
// than the terminal and a resize, a long paste, a line longer than one read,
// typed text over a full console, and input that ends without a line end.
// The screen is read back through a model of the terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/exit_statuses.h"
#include "launcher/tests/real_runtime_runs.h"
#include "launcher/tests/relay_flood.h"
#include "testing/terminal_screen.h"
#include "testing/watchdog.h"

namespace {

using namespace real_runtime_runs;
using testing_support::TerminalScreen;

// In front of the real runtime (tests/runtime_relay.cpp): reads a typed line
// as the Lisp exits, holds the exit.
const std::string kRelay = RELAY_PATH;

constexpr char kBackspace[] = "\x7f";
constexpr char kLeft[] = "\033[D";
constexpr char kRight[] = "\033[C";
constexpr char kHome[] = "\033[H";
constexpr char kEnd[] = "\033[F";
constexpr char kDelete[] = "\033[3~";
constexpr int kRows = 24;

constexpr auto kTestLimit = 300s;

std::string repeated(std::string_view text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// The characters of UTF-8 `text` (each a step of the caret): the bytes that
// do not continue a character. A folder's name may hold letters of more
// than one byte.
int charactersIn(const std::string& text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  }));
}

// Characters that tell their places apart: a cut or a doubling shows.
std::string numbered(size_t size) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// A change of the terminal's size at a place in the program's output.
struct Resize {
  size_t at;
  int columns;
};

// The screen as the output up to now leaves it.
TerminalScreen screenOf(const std::string& output, int columns,
                        const std::vector<Resize>& resizes = {}) {
  TerminalScreen screen(kRows, columns);
  size_t fed = 0;
  for (const Resize& resize : resizes) {
    screen.feed(std::string_view(output).substr(fed, resize.at - fed));
    screen.resize(kRows, resize.columns);
    fed = resize.at;
  }
  screen.feed(std::string_view(output).substr(fed));
  return screen;
}

// The rows of the input area: from the last that begins with `first` to
// the bottom; none when no row does.
std::vector<std::string> areaRows(const std::vector<std::string>& lines, const std::string& first) {
  for (size_t i = lines.size(); i-- > 0;)
    if (lines[i].compare(0, first.size(), first) == 0)
      return std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end());
  return {};
}

std::string joined(const std::vector<std::string>& rows) {
  std::string all;
  for (const std::string& row : rows) all += row;
  return all;
}

size_t rowsBeginningWith(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(),
      [&](const std::string& line) { return line.compare(0, text.size(), text) == 0; }));
}

class TerminalInput : public RealRuntimeRun {
 protected:
  TerminalInput() : RealRuntimeRun("lunvarra_input") {}

  // On a terminal of kRows rows and `columns` columns.
  InteractiveOptions options(bool terminal, int columns = 100) const {
    InteractiveOptions made = RealRuntimeRun::options(terminal);
    made.rows = kRows;
    made.columns = columns;
    return made;
  }

  // A Lisp (the relay) that puts kBacklog bytes of output at once, then
  // reads a line; null when its image cannot be built.
  static constexpr size_t kBacklog = 32 << 20;
  std::unique_ptr<InteractiveRun> startBacklog(bool terminal) {
    const fs::path image = root_ / "images" / "backlog.vxi";
    buildImage(image);
    if (HasFatalFailure()) return nullptr;
    InteractiveOptions start = options(terminal);
    start.environment.emplace_back("RELAY_BACKLOG", std::to_string(kBacklog));
    return std::make_unique<InteractiveRun>(
        kHost, std::vector<std::string>{"+d", kRelay, "-Im", image.string()}, start);
  }

  // Keys are handled in order, and a render shows the window's change and
  // the input as they are at one moment: once the console shows the change
  // a key made, the keys before it are handled and their input is drawn.
  // The key is the one that changes the window from what the console last
  // showed (Ctrl+S shows a minimised console, Ctrl+Z minimises a shown one),
  // so no change of the window but the key's may be on its way.
  void settle(InteractiveRun& run) {
    static constexpr char kMinimised[] = "[console: minimised";
    const std::string& output = run.output();
    const size_t from = output.size();
    const size_t last = output.rfind("[console: ");
    const bool minimised =
        last != std::string::npos && output.compare(last, std::strlen(kMinimised), kMinimised) == 0;
    run.type(minimised ? "\x13" : "\x1a");
    expectOutput(run, minimised ? "[console: shown" : kMinimised, from);
    run.awaitOutput("\x01 nothing comes", 200ms, from);  // the rest of that render
  }

  // Ctrl+D at the prompt: no image; the console pauses on status 1 until
  // Ctrl+D again.
  void closeAtThePrompt(InteractiveRun& run) {
    const size_t from = run.output().size();
    run.type(kClose);
    expectOutput(run, statusLine(1), from);
    run.type(kClose);
    expectCleanEnd(run, 1);
  }

  testing_support::Watchdog watchdog_{"a run of lunvarra_host on a terminal", kTestLimit};
};

// ---- the editing keys ----

struct EditCase {
  const char* name;
  std::vector<std::string> keys;  // written one after another, 50 ms apart
  const char* typed;              // the name the prompt gets, behind the folder
  std::string first = {};         // written ahead of the keys, in one write
};

// Each byte of `keys` a write of its own.
std::vector<std::string> bytesApart(const std::string& keys) {
  std::vector<std::string> writes;
  for (const char byte : keys) writes.emplace_back(1, byte);
  return writes;
}

// At the prompt each case types a name in the test's folder with editing
// keys among its characters; the runtime tells the name it got (no such
// image), and the screen shows the prompt and that name on one row.
TEST_F(TerminalInput, EditingKeysEditTheLineWhereTheCaretIs) {
  const std::string folder = root_.string() + "/";
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
  const EditCase cases[] = {
      {"Right at the end", {folder + "typed.vxi" + kRight}, "typed.vxi"},
      {"Left and Delete", {folder + "typXed.vxi" + repeated(kLeft, 7) + kDelete}, "typed.vxi"},
      {"Left and typing", {folder + "tyed.vxi" + repeated(kLeft, 6) + "p"}, "typed.vxi"},
      {"Home and End", {"yped.vx", kHome, folder + "t", kEnd, "i"}, "typed.vxi"},
      {"Backspace where the caret is",
       {folder + "typQed.vxi" + repeated(kLeft, 6) + kBackspace},
       "typed.vxi"},
      {"the other forms",
       {folder + "tyQped.vxi", "\033OH\033OF", repeated("\033OD", 7), kBackspace,
        "\033[4~\033[7~\033[8~\033[1~", "\033OC\033[F"},
       "typed.vxi"},
      {"sequences not bound are ignored whole",
       {folder + "typed", "\033[A\033[1;5C\033[15~\033OP\033[2~\033x\033[?25h", ".vxi"},
       "typed.vxi"},
      {"sequences split across reads",
       {folder + "typed.vxQi", "\033", "[D\033[", "D", "\033[3", "~"},
       "typed.vxi"},
      {"a lone ESC before a control key",
       {folder + "typed.vxiQ\033", kBackspace, "\033\033[D"},
       "typed.vxi"},
      {"Backspace over a two-byte character",
       {folder + "typed.vx" + e, kBackspace, "i"},
       "typed.vxi"},
      {"Left and Delete over three and four bytes",
       {folder + "ty" + euro + "pe" + face + "d.vxi", repeated(kLeft, 6), kDelete,
        repeated(kLeft, 3), kDelete},
       "typed.vxi"},
      {"Left and Right over a two-byte character",
       {folder + "t" + e + "yped.vxi", kHome, repeated(kRight, charactersIn(folder) + 2),
        kBackspace},
       "typed.vxi"},
      {"every byte a read of its own",
       bytesApart("typ" + face + kBackspace + euro + kLeft + kDelete + "ed.vxQi" + kLeft +
                  kBackspace + kEnd),
       "typed.vxi", folder},
      {"Backspace over bytes that are no UTF-8",
       {folder + "typed.vx\xC3", kBackspace, "i\xFF\x80\xE2\x82", repeated(kBackspace, 4),
        "\xF0\x9F\x98", repeated(kBackspace, 3)},
       "typed.vxi"},
      {"Ctrl+C and Ctrl+Z in the middle of an edit",
       {folder + "typQed.vxi", repeated(kLeft, 6), "\x03", "\x1a", kBackspace, "\x03"},
       "typed.vxi"},
  };
  // The prompt and the name on one row, whatever the folder's name (a row
  // shows no more cells than its text has bytes).
  const int columns =
      std::max(250, static_cast<int>(TerminalScreen::rowShowing(kPrompt + folder).size()) + 20);
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    InteractiveRun run(kHost, {}, options(true, columns));
    ASSERT_TRUE(run.started());
    expectOutput(run, kPrompt);
    run.type(c.first);
    for (const std::string& keys : c.keys) {
      run.type(keys);
      std::this_thread::sleep_for(c.first.empty() ? 50ms : 20ms);
    }
    run.type(kEnter);
    const std::string name = folder + c.typed;
    const size_t told = expectOutput(run, "Could not restore the image file:");
    expectOutput(run, "    " + name + ".", told);
    expectOutput(run, statusLine(-1));
    run.type(kClose);
    expectCleanEnd(run, 255);
    // The row shows what writing the prompt and the name shows (a tab in the
    // folder's name as the spaces to its stop), once.
    const std::vector<std::string> lines = screenOf(run.output(), columns).lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), TerminalScreen::rowShowing(kPrompt + name)), 1)
        << run.output();
  }
}

// A lone ESC, with nothing behind it for a while, does nothing: the key
// after it is a key of its own, also when typed right after it at a
// person's speed (only a key sent together with ESC is one with Alt).
TEST_F(TerminalInput, ALoneEscapeDoesNothing) {
  const std::string name = root_.string() + "/typed.vxi";
  for (const auto gap : {2000ms, 250ms}) {
    SCOPED_TRACE(std::to_string(gap.count()) + " ms after ESC");
    InteractiveRun run(kHost, {}, options(true, 250));
    ASSERT_TRUE(run.started());
    expectOutput(run, kPrompt);
    run.type(name.substr(0, name.size() - 1) + "\033");
    std::this_thread::sleep_for(gap);
    run.type(name.substr(name.size() - 1) + kEnter);
    expectOutput(run, "    " + name + ".");
    expectOutput(run, statusLine(-1));
    run.type(kClose);
    expectCleanEnd(run, 255);
  }
}

// True once the terminal is in the console's raw mode (bounded by kLimit).
bool awaitRawMode(const InteractiveRun& run) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  do {
    termios mode{};
    if (!run.terminalMode(&mode)) return false;
    if ((mode.c_lflag & (ICANON | ECHO | ISIG)) == 0) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// A stop and a continue between an escape sequence's bytes, longer than
// the sequence's wait: the key is whole after the continue (Right at the
// end of the line does nothing), never typed as text. Then Backspace.
TEST_F(TerminalInput, AStopInsideAnEscapeSequenceLeavesTheKeyWhole) {
  const std::string name = root_.string() + "/typed.vxi";
  for (const int signal : {SIGTSTP, SIGSTOP}) {
    SCOPED_TRACE(strsignal(signal));
    InteractiveRun run(kHost, {}, options(true, 250));
    ASSERT_TRUE(run.started());
    expectOutput(run, kPrompt);
    run.type(name + "Q\033[");
    std::this_thread::sleep_for(100ms);
    run.sendSignal(signal);
    ASSERT_TRUE(run.awaitStop(kLimit));
    std::this_thread::sleep_for(1s);
    run.sendSignal(SIGCONT);
    // The rest comes once the console has the keys again (after SIGTSTP the
    // shell's mode stood meanwhile), however long the continue took.
    ASSERT_TRUE(awaitRawMode(run));
    run.type(std::string("C") + kBackspace + kEnter);
    expectOutput(run, "    " + name + ".");
    expectOutput(run, statusLine(-1));
    run.type(kClose);
    expectCleanEnd(run, 255);
  }
}

// ---- lines wider than the terminal ----

// 300 characters at 80 columns span four rows with the prompt: Backspace,
// Left and typing redraw them in place, the cursor stands on the caret, and
// a narrower and a wider terminal get the line drawn again at their width.
TEST_F(TerminalInput, AWideLineIsDrawnOnceOverTheRowsItSpans) {
  InteractiveRun run(kHost, {}, options(true, 80));
  ASSERT_TRUE(run.started());
  expectOutput(run, kPrompt);
  const std::string typed = numbered(300);
  run.type(typed);
  run.type(repeated(kBackspace, 3) + repeated(kLeft, 5) + "#");
  settle(run);
  const std::string line = kPrompt + typed.substr(0, 292) + "#" + typed.substr(292, 5);
  const size_t caret = std::string(kPrompt).size() + 293;

  std::vector<Resize> resizes;
  for (const int columns : {80, 50, 120}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    if (columns != 80) {
      resizes.push_back({run.output().size(), columns});
      run.resizeTerminal(kRows, columns);
    }
    bool drawn = false;
    TerminalScreen screen(kRows, columns);
    std::vector<std::string> area;
    for (auto until = std::chrono::steady_clock::now() + kLimit;
         !drawn && std::chrono::steady_clock::now() < until;) {
      run.awaitOutput("\x01 nothing comes", 100ms, run.output().size());
      screen = screenOf(run.output(), 80, resizes);
      area = areaRows(screen.lines(), kPrompt);
      drawn = joined(area) == line && area.size() == (line.size() + columns - 1) / columns;
    }
    EXPECT_TRUE(drawn) << "the area:\n" << testing::PrintToString(area);
    EXPECT_EQ(rowsBeginningWith(screen.lines(), kPrompt), 1u)
        << testing::PrintToString(screen.lines());
    // The cursor on the caret: its row in the area, its column.
    const size_t areaTop = screen.lines().size() - area.size() - screen.historySize();
    EXPECT_EQ(static_cast<size_t>(screen.cursorRow()) - areaTop, caret / columns);
    EXPECT_EQ(static_cast<size_t>(screen.cursorColumn()), caret % columns);
  }
  closeAtThePrompt(run);
}

// A paste comes in pieces while the console draws: each draw adds what came,
// so the terminal gets about the pasted text, not the line over and over.
TEST_F(TerminalInput, ALongPasteIsWrittenAboutOnce) {
  InteractiveRun run(kHost, {}, options(true, 80));
  ASSERT_TRUE(run.started());
  const size_t prompt = expectOutput(run, kPrompt);
  constexpr int kPieces = 30;
  constexpr size_t kPieceSize = 1000;
  const std::string pasted = numbered(kPieces * kPieceSize);
  for (int i = 0; i < kPieces; ++i) {
    run.type(pasted.substr(i * kPieceSize, kPieceSize));
    std::this_thread::sleep_for(30ms);
  }
  settle(run);
  const size_t written = run.output().size() - prompt;
  // The paste, drawn as it came and once more for the settling's line.
  EXPECT_LT(written, 3 * pasted.size()) << written << " bytes for " << pasted.size();
  // Taller than the window, the line shows its rows around the caret, at
  // its end: the window's last rows end with the paste's end.
  const std::string shown = joined(screenOf(run.output(), 80).lines());
  ASSERT_GE(shown.size(), 100u);
  EXPECT_EQ(shown.substr(shown.size() - 100), pasted.substr(pasted.size() - 100));
  closeAtThePrompt(run);
}

// ---- what reaches the Lisp ----

// A line of 3,000 characters, longer than one read of a line, reaches the
// Lisp whole.
TEST_F(TerminalInput, ALongTypedLineReachesTheLispWhole) {
  const fs::path image = root_ / "images" / "long.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  InteractiveOptions start = options(true);
  start.environment.emplace_back("RELAY_READ", "1");
  InteractiveRun run(kHost, {"+d", kRelay, "-Im", image.string()}, start);
  ASSERT_TRUE(run.started());
  const size_t reading = expectOutput(run, "relay: reading");
  const std::string line = numbered(3000);
  run.type(line + kEnter);
  expectOutput(run, "relay: read [" + line + "]", reading);
  expectOutput(run, statusLine(startup_image::kRebornStatus), reading);
  run.type(kClose);
  expectCleanEnd(run, startup_image::kRebornStatus);
}

// What the console shows from `text` on, without the lines the console
// echoed as they were entered (each once, in order; they hold capitals, the
// flood none).
std::string withoutEchoes(std::string text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    at = text.find(line, at);
    if (at == std::string::npos) return text + "\n[no echo of " + line + "]";
    text.erase(at, line.size() + (text.compare(at + line.size(), 1, "\n") == 0 ? 1 : 0));
  }
  return text;
}

std::string withoutLineEnds(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

// The Lisp writes pieces of 1 byte to 100 KB, with line ends and without,
// reading a typed line after every few, while the console drains its output
// queue and takes the lines typed into its input queue: the output comes
// whole, in order and once (on a terminal, as the screen shows it, where a
// long line wraps: compared without its line ends), and each typed line
// reaches the Lisp whole.
TEST_F(TerminalInput, OutputInPiecesOfEverySizeComesWholeWhileLinesAreTyped) {
  testing_support::Watchdog watchdog("flooded console", kTestLimit);
  const fs::path image = root_ / "images" / "flood.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  const std::vector<std::string> lines = {"FIRSTLINE", "B",   "THETHIRDONE", "F",
                                          "FIFTH",     "SIX", "SEVEN",       "E"};
  const std::string flood = relay_flood::all();
  const std::string flatFlood = withoutLineEnds(flood);
  constexpr char kFlooding[] = "relay: flooding";
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "through pipes");
    InteractiveOptions start = options(terminal);
    start.environment.emplace_back("RELAY_FLOOD", std::to_string(lines.size()));
    InteractiveRun run(kHost, {"+d", kRelay, "-Im", image.string()}, start);
    ASSERT_TRUE(run.started());
    size_t at = expectOutput(run, kFlooding);
    if (at == std::string::npos) return;
    for (const std::string& line : lines) run.type(line + (terminal ? kEnter : "\n"));
    at = expectOutput(run, "relay: flood done", at);
    for (const std::string& line : lines)
      if (at != std::string::npos) at = expectOutput(run, "relay: read [" + line + "]", at);
    if (at == std::string::npos) return;
    expectOutput(run, statusLine(startup_image::kRebornStatus), at);
    std::string shown = run.output();
    if (terminal) {
      shown.clear();
      for (const std::string& row : screenOf(run.output(), 100).lines()) shown += row + "\n";
    }
    const size_t from = shown.find(kFlooding);
    ASSERT_NE(from, std::string::npos);
    shown = withoutEchoes(shown.substr(from + std::strlen(kFlooding) + 1), lines);
    // A wrapped row and a line end look alike on the screen.
    const std::string& expected = terminal ? flatFlood : flood;
    if (terminal) shown = withoutLineEnds(shown);
    EXPECT_EQ(shown.compare(0, expected.size(), expected), 0) << shown.substr(0, 3000);
    run.type(kClose);
    if (!terminal) run.closeInput();
    expectCleanEnd(run, startup_image::kRebornStatus);
  }
}

// Waits for `text` in much output (up to kLimit): each look goes on from
// where the last ended, instead of searching everything seen again.
size_t awaitInMuchOutput(InteractiveRun& run, const std::string& text, size_t from) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < until) {
    const size_t behind = run.awaitOutput(text, 1ms, from);
    if (behind != std::string::npos) return behind;
    const size_t seen = run.output().size();
    from = std::max(from, seen > text.size() ? seen - text.size() : 0);
  }
  ADD_FAILURE() << "no \"" << text << "\" in the output's last bytes:\n"
                << run.output().substr(run.output().size() -
                                       std::min<size_t>(2000, run.output().size()));
  return std::string::npos;
}

// A Lisp that has put 32 MB of output at once, tens of thousands of takes of
// the console, reads a line: the line typed as the console starts showing
// the output is taken between takes, not only once everything is shown (the
// console echoes it where it took it), so the console answers keys while a
// Lisp prints without pause.
TEST_F(TerminalInput, ALineTypedWhileMuchOutputIsQueuedIsTakenBeforeItIsAllShown) {
  testing_support::Watchdog watchdog("a typed line behind queued output", kTestLimit);
  const std::unique_ptr<InteractiveRun> started = startBacklog(false);
  if (!started) return;
  InteractiveRun& run = *started;
  ASSERT_TRUE(run.started());
  const std::string backlog = relay_flood::backlog(kBacklog);
  const size_t at = expectOutput(run, "relay: backlog\n");
  if (at == std::string::npos) return;
  // The backlog's first line shown: all of it is queued.
  if (expectOutput(run, backlog.substr(0, 80), at) == std::string::npos) return;
  run.type("TYPED\n");
  const size_t read = awaitInMuchOutput(run, "relay: read [TYPED]", at);
  if (read == std::string::npos) return;
  const std::string& output = run.output();
  const size_t echo = output.find("TYPED\n", at);
  ASSERT_NE(echo, std::string::npos);
  EXPECT_LT(echo - at, kBacklog / 2)
      << "the typed line was taken only after " << echo - at << " bytes of the backlog were shown";
  // The backlog itself comes whole around the echo.
  const size_t before = std::min(echo - at, kBacklog);
  EXPECT_EQ(output.compare(at, before, backlog, 0, before), 0);
  EXPECT_EQ(output.compare(echo + std::strlen("TYPED\n"), kBacklog - before, backlog, before), 0);
  run.type("\x04");
  run.closeInput();
  expectCleanEnd(run, startup_image::kRebornStatus);
}

// On a terminal, the console closed (twice) as it starts showing 32 MB the
// Lisp put at once, while the Lisp then waits for a line: the console ends
// with the status of a closed console.
TEST_F(TerminalInput, AConsoleClosedWhileMuchOutputIsQueuedEnds) {
  testing_support::Watchdog watchdog("a console closed behind queued output", kTestLimit);
  const std::unique_ptr<InteractiveRun> started = startBacklog(true);
  if (!started) return;
  InteractiveRun& run = *started;
  ASSERT_TRUE(run.started());
  const size_t at = expectOutput(run, "relay: backlog");
  if (at == std::string::npos) return;
  if (expectOutput(run, relay_flood::backlog(79), at) == std::string::npos) return;
  run.type(std::string(2, kClose[0]));
  const InteractiveEnd end = run.awaitEnd(kLimit);
  EXPECT_TRUE(end.ended && end.terminatingSignal == 0 &&
              end.exitStatus == launcher::kConsoleClosedStatus)
      << endOf(end);
}

// With the console's limit at 2,000 characters, 2,100 typed and not yet
// entered stay whole when output comes (the status line as the Lisp ends).
TEST_F(TerminalInput, TypedTextStaysWholeWhenOutputComesOverAFullConsole) {
  const fs::path image = root_ / "images" / "full.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  const fs::path gate = root_ / "exit-gate";
  InteractiveOptions start = options(true);
  start.environment.emplace_back("RELAY_HOLD_EXIT", gate.string());
  InteractiveRun run(kHost, {"+2000", "+d", kRelay, "-Im", image.string()}, start);
  ASSERT_TRUE(run.started());
  expectOutput(run, "relay: exiting");
  const std::string typed = numbered(2100);
  run.type(typed);
  settle(run);
  std::ofstream(gate) << "go\n";
  const size_t ended = expectOutput(run, statusLine(startup_image::kRebornStatus));
  // The pause shows the console the settling minimised; the next settling
  // waits for that first, else its key could find the change already made.
  expectOutput(run, "[console: shown", ended);
  settle(run);
  // The input area: the rows below the settling's line.
  std::vector<std::string> area = areaRows(screenOf(run.output(), 100).lines(), "[console: ");
  if (!area.empty()) area.erase(area.begin());
  EXPECT_EQ(joined(area), typed) << run.output().substr(ended);
  run.type(kClose);
  expectCleanEnd(run, startup_image::kRebornStatus);
}

// ---- without a console ----

// Under "+c" the Lisp's standard input is the process's: piped lines and
// the pipe's end, typed lines and the terminal's Ctrl+D reach it.
TEST_F(TerminalInput, WithoutAConsoleTheLispReadsTheProcesssStandardInput) {
  const fs::path image = root_ / "images" / "plain.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "piped");
    InteractiveOptions start = options(terminal);
    start.environment.emplace_back("RELAY_READ", "3");
    InteractiveRun run(kHost, {"+c", "+d", kRelay, "-Im", image.string()}, start);
    ASSERT_TRUE(run.started());
    const size_t reading = expectOutput(run, "relay: reading");
    run.type(terminal ? "first\rsecond\r\x04" : "first\nsecond\n");
    if (!terminal) run.closeInput();
    const size_t first = expectOutput(run, "relay: read [first]", reading);
    const size_t second = expectOutput(run, "relay: read [second]", first);
    expectOutput(run, "relay: input ended", second);
    expectCleanEnd(run, startup_image::kRebornStatus);
  }
}

// True once the file holds `text` (bounded by `limit`).
bool awaitFileHolding(const fs::path& path, const std::string& text,
                      std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream file(path);
    const std::string held((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (held.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Under "+c" the terminal's Ctrl+C is the Lisp's interrupt: a read of its
// standard input in progress returns as interrupted, so the Lisp takes it,
// and the Lisp reads on; so too with two Ctrl+Cs in one write.
TEST_F(TerminalInput, WithoutAConsoleCtrlCInterruptsTheLispsRead) {
  const fs::path image = root_ / "images" / "plain.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  for (const std::string interrupt : {"\x03", "\x03\x03"}) {
    SCOPED_TRACE(std::to_string(interrupt.size()) + " Ctrl+C");
    const fs::path interrupts = root_ / ("interrupts" + std::to_string(interrupt.size()));
    InteractiveOptions start = options(true);
    start.environment.emplace_back("RELAY_READ", "2");
    start.environment.emplace_back("RELAY_INTERRUPTS", interrupts.string());
    InteractiveRun run(kHost, {"+c", "+d", kRelay, "-Im", image.string()}, start);
    ASSERT_TRUE(run.started());
    const size_t reading = expectOutput(run, "relay: reading");
    // A Ctrl+C that came before the read began waiting is kept for the Lisp
    // and ends no read: another then comes while the read waits. Fewer than
    // the runtime's count of interrupts not taken that warns.
    bool interrupted = false;
    for (int tries = 0; tries < 3 && !interrupted; ++tries) {
      run.type(interrupt);
      interrupted = awaitFileHolding(interrupts, "read interrupted", kLimit / 3);
    }
    EXPECT_TRUE(interrupted) << run.output();
    run.type("after\r\x04");
    expectOutput(run, "relay: read [after]", reading);
    expectCleanEnd(run, startup_image::kRebornStatus);
  }
}

// ---- the tray menu ----

// The key that closes the tray menu, a dismissal or a pick, with an image's
// name and Enter behind it in one write (a paste): the menu takes only its
// key, and every key behind it reaches the line, which the prompt reads.
// The console thread closes the menu after the reader has read on, so each
// case runs a few times.
TEST_F(TerminalInput, KeysBehindTheTrayMenusClosingKeyReachTheLine) {
  buildImage(root_ / "world" / "images" / "startup.vxi");
  if (HasFatalFailure()) return;
  constexpr int kRuns = 3;
  for (const char* closing : {"q", "2"}) {
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE(std::string("closed by \"") + closing + "\", run " + std::to_string(i));
      InteractiveRun run(kHost, {}, options(true));
      ASSERT_TRUE(run.started());
      const size_t prompt = expectOutput(run, kPrompt);
      run.type("\x14");
      expectOutput(run, "[tray menu: ", prompt);
      run.type(std::string(closing) + "world/images/startup.vxi" + kEnter);
      expectOutput(run, statusLine(startup_image::kRebornStatus), prompt);
      run.type(kClose);
      expectCleanEnd(run, startup_image::kRebornStatus);
    }
  }
}

// ---- the console closed over a Lisp ----

// Ctrl+D twice over a Lisp that does not take the close (it reads its
// input as it exits, and never asks for its commands), and twice while the
// image is held before its restore: the console closes over a Lisp that has
// not ended, and the process ends with the launcher's failure status, never
// with a success.
TEST_F(TerminalInput, AConsoleClosedOverALispThatHasNotEndedEndsWithTheFailureStatus) {
  const fs::path image = root_ / "images" / "closed.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  const fs::path gate = root_ / "start-gate";
  struct CloseCase {
    const char* name;
    std::pair<std::string, std::string> variable;
    const char* shownFirst;  // the Lisp is where the case wants it
  };
  const CloseCase cases[] = {
      {"a Lisp reading its input", {"RELAY_READ", "1"}, "relay: reading"},
      {"an image held before its restore", {"RELAY_HOLD_START", gate.string()}, "[console: "},
  };
  // Two closes, or three in one write (the third comes while the console
  // closes).
  for (const CloseCase& c : cases) {
    for (const int closes : {2, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(closes) + " closes");
      InteractiveOptions start = options(true);
      start.environment.push_back(c.variable);
      InteractiveRun run(kHost, {"+d", kRelay, "-Im", image.string()}, start);
      ASSERT_TRUE(run.started());
      expectOutput(run, c.shownFirst);
      run.type(std::string(static_cast<size_t>(closes), kClose[0]));
      const InteractiveEnd end = run.awaitEnd(kLimit);
      EXPECT_TRUE(end.ended && end.terminatingSignal == 0 &&
                  end.exitStatus == launcher::kConsoleClosedStatus)
          << endOf(end) << "; output:\n"
          << run.output();
    }
  }
}

// ---- the ends of lines and of input ----

// Piped input that ends behind a name without a line end: the name is the
// last line, and the image it names is restored.
TEST_F(TerminalInput, PipedInputEndingWithoutALineEndSendsItsLastLine) {
  buildImage(root_ / "world" / "images" / "startup.vxi");
  if (HasFatalFailure()) return;
  InteractiveRun run(kHost, {"+M"}, options(false));
  ASSERT_TRUE(run.started());
  expectOutput(run, kPrompt);
  run.type("world/images/startup.vxi");
  run.closeInput();
  expectOutput(run, statusLine(startup_image::kRebornStatus));
  expectCleanEnd(run, startup_image::kRebornStatus);
  EXPECT_EQ(run.output().find("No lisp image to load."), std::string::npos) << run.output();
}

// A terminal that goes (its window closed, SIGHUP ignored) ends the Lisp's
// input without the text typed and not entered: only Enter enters a line.
TEST_F(TerminalInput, ALostTerminalEndsTheInputWithoutTheUnenteredText) {
  const fs::path image = root_ / "images" / "hangup.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  const fs::path log = root_ / "relay.log";
  InteractiveOptions start = options(true);
  start.ignoreHangup = true;
  start.environment.emplace_back("RELAY_READ", "1");
  start.environment.emplace_back("RELAY_LOG", log.string());
  InteractiveRun run(kHost, {"+d", kRelay, "-Im", image.string()}, start);
  ASSERT_TRUE(run.started());
  const size_t reading = expectOutput(run, "relay: reading");
  run.type("(delete-everything)");
  // Drawn: the console has the text before the terminal goes.
  expectOutput(run, "(delete-everything)", reading);
  run.closeTerminal();
  const InteractiveEnd end = run.awaitEnd(kLimit);
  EXPECT_TRUE(end.ended && end.terminatingSignal == 0 &&
              end.exitStatus == startup_image::kRebornStatus)
      << endOf(end);
  std::ifstream file(log);
  const std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said, "relay: reading\nrelay: input ended\n");
}

// A paste that holds editing keys' sequences and CR LF line ends: each
// sequence edits the line where the caret is, each CR LF is one Enter.
TEST_F(TerminalInput, APasteWithSequencesAndCrLfIsTypedAsItsKeys) {
  buildImage(root_ / "world" / "images" / "startup.vxi");
  if (HasFatalFailure()) return;
  InteractiveOptions start = options(true);
  start.environment.emplace_back("RELAY_READ", "2");
  InteractiveRun run(kHost, {"+d", kRelay}, start);
  ASSERT_TRUE(run.started());
  expectOutput(run, kPrompt);
  // The paste comes once the Lisp reads: output arriving in the middle of
  // an edit puts the caret at the end.
  run.type(std::string("world/images/startup.vxiQ") + kBackspace + "\r\n");
  const size_t reading = expectOutput(run, "relay: reading");
  // Keys the console does not bind (Up, Ctrl+Right, and F1 and F5 as the
  // Linux text console sends them) type nothing.
  run.type(std::string("tyQ") + kLeft + kDelete + "ped" + kHome + "\033[A\033[1;5C\033[[A" + "[" +
           kEnd + "\033[[E]\r\n" + "n\xC3\xA9xt" + kLeft + kLeft + kBackspace + "e\r\n");
  const size_t first =
      expectOutput(run, "relay: read [[typed]]", reading == std::string::npos ? 0 : reading);
  expectOutput(run, "relay: read [next]", first);
  expectOutput(run, statusLine(startup_image::kRebornStatus));
  run.type(kClose);
  expectCleanEnd(run, startup_image::kRebornStatus);
}

// A carriage return and a line feed together are one end of line, piped or
// typed: the line after the name is the next line the Lisp reads.
TEST_F(TerminalInput, CarriageReturnAndLineFeedEndOneLine) {
  buildImage(root_ / "world" / "images" / "startup.vxi");
  if (HasFatalFailure()) return;
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "piped");
    InteractiveOptions start = options(terminal);
    start.environment.emplace_back("RELAY_READ", "1");
    InteractiveRun run(kHost, {"+d", kRelay}, start);
    ASSERT_TRUE(run.started());
    expectOutput(run, kPrompt);
    run.type("world/images/startup.vxi\r\ntyped\r\n");
    expectOutput(run, "relay: read [typed]");
    expectOutput(run, statusLine(startup_image::kRebornStatus));
    if (terminal)
      run.type(kClose);
    else
      run.closeInput();
    expectCleanEnd(run, startup_image::kRebornStatus);
  }
}

}  // namespace
