// lunvarra_host on a terminal: a tmux session runs it over the stand-in
// runtime, keys are sent to it and the screen is compared through
// capture-pane (tmux rewraps its rows when the window's width changes, as
// most terminals do). Skipped when tmux is not installed. And on a
// pseudo-terminal of the test's own, the bytes the console writes counted.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/interactive_run.h"
#include "testing/temp_path.h"
#include "testing/watchdog.h"

namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

const std::string kHost = HOST_PATH;
const std::string kStandin = STANDIN_PATH;

std::string shellOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      output.append(buffer, got);
    pclose(pipe);
  }
  return output;
}

using testing_support::shellWord;

bool tmuxInstalled() {
  return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

// The row (line) that begins with `start`, the last one that does.
std::string rowBeginningWith(const std::string& rows, const std::string& start) {
  const size_t at = rows.rfind("\n" + start);
  const size_t from = at == std::string::npos
                          ? (rows.compare(0, start.size(), start) == 0 ? 0 : rows.size())
                          : at + 1;
  std::string row = rows.substr(from, rows.find('\n', from) - from);
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

class ConsoleTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmuxInstalled()) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
    recordPath = testing_support::processTempPath("terminal-calls");
    std::remove(recordPath.c_str());
    // A server of its own for each test (a server being killed is never
    // reused), its socket in this process's temporary folder, which it
    // leaves with (tmux's own socket folder is under /tmp). The socket is
    // named from inside the folder: a socket's name holds at most 107 bytes,
    // fewer than the folder's name may have.
    static int tests = 0;
    socketFolder = std::filesystem::path(recordPath).parent_path().parent_path().string();
    socket = "tmux-" + std::to_string(++tests);
  }
  void TearDown() override {
    if (!socket.empty()) tmux("kill-server 2>/dev/null");
  }

  std::string tmux(const std::string& arguments) {
    return shellOutput("cd " + shellWord(socketFolder) + " && tmux -u -S " + shellWord(socket) +
                       " " + arguments);
  }

  // The host in a `columns` x `rows` terminal, with echoing stand-in; the pane stays
  // after the host ends. The pane's command passes through two shells (the
  // one that starts tmux and the pane's own), so it is quoted twice.
  // `environment`: more assignments for the host, each a shell word.
  void start(const std::string& launcherArguments = "", const std::string& environment = "",
             int columns = 100, int rows = 20) {
    const std::string command = "STANDIN_ECHO=1 STANDIN_RECORD=" + shellWord(recordPath) + " " +
                                environment + " " + shellWord(kHost) + " +d " +
                                shellWord(kStandin) + " " + launcherArguments +
                                "; echo \"[ended $?]\"; sleep 30";
    tmux("new-session -d -s console -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
         " " + shellWord(command));
  }
  void keys(const std::string& keys) { tmux("send-keys -t console " + keys); }
  // Text typed as it is, whatever characters it holds.
  void type(const std::string& text) { tmux("send-keys -t console -l " + shellWord(text)); }
  // Bytes sent in one write, as a terminal sends a key or an answer.
  void send(const std::string& bytes) {
    std::string hex;
    char two[4];
    for (const char byte : bytes) {
      std::snprintf(two, sizeof two, " %02x", static_cast<unsigned char>(byte));
      hex += two;
    }
    tmux("send-keys -t console -H" + hex);
  }
  std::string screen() { return tmux("capture-pane -p -t console"); }
  // The history and the screen, row by row; `joined`: rows a wrap split as
  // one line.
  std::string everything(bool joined = false) {
    return tmux(std::string("capture-pane -p -S - ") + (joined ? "-J " : "") + "-t console");
  }
  int cursorColumn() { return std::atoi(tmux("display -p -t console '#{cursor_x}'").c_str()); }
  // Waits until the cursor stands in `column`; the column it stands in then.
  int awaitCursorColumn(int column) {
    int now = cursorColumn();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         now != column && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
      now = cursorColumn();
    return now;
  }
  // Waits until the last line (rows a wrap split joined) that begins as
  // `line` does is `line`.
  void awaitLine(const std::string& line) {
    std::string now;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      now = everything(true);
      if (rowBeginningWith(now, line.substr(0, 6)) == line) return;
    }
    ADD_FAILURE() << "no line \"" << line << "\" on the screen:\n" << now;
  }
  void resizeWindow(int columns) {
    tmux("resize-window -t console -x " + std::to_string(columns) + " -y 20");
  }

  // Waits until the screen holds `text`; the screen then.
  std::string awaitScreen(const std::string& text) {
    std::string now;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      now = screen();
      if (now.find(text) != std::string::npos) return now;
    }
    ADD_FAILURE() << "no \"" << text << "\" on the screen:\n" << now;
    return now;
  }

  Words recorded(const std::string& key) {
    std::ifstream file(recordPath);
    Words values;
    for (std::string line; std::getline(file, line);)
      if (line.compare(0, key.size() + 1, key + "=") == 0)
        values.push_back(line.substr(key.size() + 1));
    return values;
  }

  std::string socketFolder;
  std::string socket;  // named relative to socketFolder
  std::string recordPath;
  testing_support::Watchdog watchdog{"terminal test", 60s};
};

// The screen's lines from the first that begins with `from`, blank lines
// at the end dropped.
std::string linesFrom(const std::string& screen, const std::string& from) {
  const size_t at = screen.find("\n" + from);
  std::string lines = at == std::string::npos ? screen : screen.substr(at + 1);
  while (!lines.empty() && (lines.back() == '\n' || lines.back() == ' ')) lines.pop_back();
  return lines;
}

size_t rowsBeginningWith(const std::string& rows, const std::string& start) {
  size_t count = 0;
  for (size_t at = 0; at < rows.size();) {
    const size_t end = std::min(rows.find('\n', at), rows.size());
    if (rows.compare(at, start.size(), start) == 0) ++count;
    at = end + 1;
  }
  return count;
}

// The stand-in's line in pieces: "trickle:" and numbered letters.
std::string trickled(int pieces, int size) {
  std::string line = "trickle:";
  for (int i = 0; i < pieces * size; ++i) line += static_cast<char>('a' + i % 26);
  return line;
}

TEST_F(ConsoleTerminal, TypedLinesEchoAndLateOutputShowsAboveTheUnfinishedInput) {
  start();
  awaitScreen("[tray: VXMICON");
  keys("hello Enter");
  awaitScreen("echo: hello");
  keys("later Enter");
  awaitScreen("echo: later");
  keys("par");
  const std::string shown = awaitScreen("later output");
  EXPECT_EQ(linesFrom(shown, "hello"),
            "hello\n"
            "echo: hello\n"
            "later\n"
            "echo: later\n"
            "later output\n"
            "par");
  keys("t Enter");
  awaitScreen("echo: part");
}

TEST_F(ConsoleTerminal, InterruptTrayExitAndTheStatusLine) {
  start();
  awaitScreen("[tray: VXMICON");
  keys("C-c");
  keys("C-t");
  awaitScreen(
      "[tray menu: 1 Show Console; 2 Hide Console; 3 Interrupt Lisp; Exit Lisp: 4 Yes, "
      "exit Lisp; 5 No, do");
  keys("4");
  const std::string shown = awaitScreen("[ended 0]");
  EXPECT_NE(shown.find("<The Lisp process exited with status 0 (0x0)>"), std::string::npos);
  EXPECT_EQ(recorded("signal"), Words{"2"});
  EXPECT_EQ(recorded("close_request"), Words{"0"});
}

TEST_F(ConsoleTerminal, WithPauseAtExitTheConsoleWaitsForCtrlD) {
  start("+p");
  awaitScreen("[tray: VXMICON");
  keys("C-d");  // the close request: the Lisp ends
  awaitScreen("<The Lisp process exited with status 0 (0x0)>");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(screen().find("[ended"), std::string::npos) << "the console did not pause";
  EXPECT_EQ(recorded("free_heaps"), Words{"1"});
  keys("C-z");
  awaitScreen("[console: minimised");
  keys("C-d");
  awaitScreen("[ended 0]");
}

// ---- what the console writes ----

// A line written in 500 small pieces over a while (a progress line), three
// times as tall as the window: each piece is written once where the line
// stands, so the history holds the line's start once and the line whole.
TEST_F(ConsoleTerminal, ALineWrittenInPiecesIsWrittenOnce) {
  start("", "STANDIN_TRICKLE=500,6,4");
  awaitScreen("trickle done");
  EXPECT_EQ(rowsBeginningWith(everything(), "trickle:"), 1u) << everything();
  EXPECT_EQ(rowBeginningWith(everything(true), "trickle:"), trickled(500, 6));
}

// The same on a pseudo-terminal: the console writes about the line, not
// the line again for each piece.
TEST(ConsolePseudoTerminal, ALineWrittenInPiecesCostsAboutItsLength) {
  testing_support::InteractiveOptions options;
  options.rows = 24;
  options.columns = 80;
  options.environment = {{"STANDIN_TRICKLE", "500,6,4"},
                         {"STANDIN_RECORD", testing_support::processTempPath("pty-calls")}};
  testing_support::InteractiveRun run(kHost, {"+d", kStandin}, options);
  ASSERT_TRUE(run.started());
  const size_t end = run.awaitOutput("trickle done", 30s);
  ASSERT_NE(end, std::string::npos) << run.output();
  const size_t begin = run.output().find("trickle:");
  const size_t line = trickled(500, 6).size();
  EXPECT_LT(end - begin, 2 * line) << end - begin << " bytes written for a line of " << line;
  EXPECT_TRUE(run.awaitEnd(30s).ended);
}

// A line of 3,000 characters, taller than the window, waits unentered
// while short output lines arrive: each is written above it once, and no
// row of the line is left above the window; entered, the line is written
// once, whole.
const std::string kTallLine = [] {
  std::string line = "typed:";
  while (line.size() < 3000) line += static_cast<char>('a' + line.size() % 26);
  return line;
}();
constexpr int kTicks = 40;

size_t rowsThatAre(const std::string& rows, const std::string& text) {
  size_t count = 0;
  for (size_t at = 0; at < rows.size();) {
    const size_t end = std::min(rows.find('\n', at), rows.size());
    std::string row = rows.substr(at, end - at);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    if (row == text) ++count;
    at = end + 1;
  }
  return count;
}

TEST_F(ConsoleTerminal, OutputAboveAnInputTallerThanTheWindowLeavesNoCopies) {
  const std::string late = testing_support::processTempPath("late-output");
  std::remove(late.c_str());
  start("",
        "STANDIN_LATE_FILE=" + shellWord(late) + " STANDIN_LATE_TICKS=" + std::to_string(kTicks) +
            ",20",
        80, 24);
  awaitScreen("[tray: VXMICON");
  type(kTallLine);
  awaitScreen(kTallLine.substr(kTallLine.size() - 20));
  std::ofstream(late) << "now\n";
  awaitScreen("late output");
  const std::string pending = everything();
  for (int i = 0; i < kTicks; ++i)
    EXPECT_EQ(rowsThatAre(pending, "tick " + std::to_string(i)), 1u) << i << "\n" << pending;
  EXPECT_EQ(rowsBeginningWith(pending, "typed:"), 0u) << pending;
  keys("Enter");
  std::string entered;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    entered = everything();
    if (rowsBeginningWith(entered, "echo: typed:") == 1) break;
  }
  EXPECT_EQ(rowsBeginningWith(entered, "typed:"), 1u) << entered;
  EXPECT_EQ(rowBeginningWith(everything(true), "typed:"), kTallLine);
  EXPECT_EQ(rowsThatAre(entered, "late output"), 1u) << entered;
}

// The same on a pseudo-terminal: each output line costs about itself and a
// drawing of the rows of the input in view, at most, not the whole input.
TEST(ConsolePseudoTerminal, OutputAboveAnInputTallerThanTheWindowCostsTheRowsInView) {
  const std::string late = testing_support::processTempPath("pty-late-output");
  std::remove(late.c_str());
  testing_support::InteractiveOptions options;
  options.rows = 24;
  options.columns = 80;
  options.environment = {{"STANDIN_ECHO", "1"},
                         {"STANDIN_LATE_FILE", late},
                         {"STANDIN_LATE_TICKS", std::to_string(kTicks) + ",20"},
                         {"STANDIN_RECORD", testing_support::processTempPath("pty-calls")}};
  testing_support::InteractiveRun run(kHost, {"+d", kStandin}, options);
  ASSERT_TRUE(run.started());
  ASSERT_NE(run.awaitOutput("[tray: VXMICON", 30s), std::string::npos) << run.output();
  run.type(kTallLine);
  ASSERT_NE(run.awaitOutput(kTallLine.substr(kTallLine.size() - 20), 30s), std::string::npos);
  std::this_thread::sleep_for(100ms);  // the line drawn; nothing more comes until the ticks
  const size_t begin = run.output().size();
  std::ofstream(late) << "now\n";
  const size_t end = run.awaitOutput("late output", 30s, begin);
  ASSERT_NE(end, std::string::npos) << run.output().substr(begin);
  size_t output = 0;
  for (int i = 0; i < kTicks; ++i) output += ("tick " + std::to_string(i) + "\n").size();
  // A render draws the rows in view once, with their controls, whatever
  // number of lines it writes above them.
  const size_t inView = static_cast<size_t>(options.rows - 1) * (options.columns + 8);
  EXPECT_LT(end - begin, 4 * output + (kTicks + 1) * inView)
      << end - begin << " bytes written for " << output << " bytes of output";
  run.type("\r");
  ASSERT_NE(run.awaitOutput("echo: typed:", 30s, end), std::string::npos);
  run.type("\x04");
  EXPECT_TRUE(run.awaitEnd(30s).ended);
}

// Characters of two columns and combining marks: the caret moves, typing
// and Backspace act on whole characters, the screen shows the line the
// Lisp gets, the cursor where the caret is.
TEST_F(ConsoleTerminal, WideCharactersAndMarksTakeTheirColumns) {
  const std::string acute = "\xCC\x81", face = "\xF0\x9F\x98\x80";
  // A family: man, joiner, woman, joiner, girl; one glyph of two columns.
  const std::string joiner = "\xE2\x80\x8D";
  const std::string family =
      "\xF0\x9F\x91\xA8" + joiner + "\xF0\x9F\x91\xA9" + joiner + "\xF0\x9F\x91\xA7";
  struct Case {
    const char* name;
    std::string typed;
    int lefts;
    std::string shown;    // after the lefts and X
    int column;           // the cursor's then
    std::string entered;  // after two Backspaces
    int enteredColumn;
  };
  const Case cases[] = {
      {"ideographs", "日本語ABC中文字", 3, "日本語ABCX中文字", 10, "日本語AB中文字", 8},
      {"emoji", "a" + face + face + "b", 2, "a" + face + "X" + face + "b", 4, "a" + face + "b", 1},
      {"combining marks", "e" + acute + "e" + acute + "z", 2, "e" + acute + "Xe" + acute + "z", 2,
       "e" + acute + "z", 0},
      {"a joined emoji sequence", "a" + family + "bc", 2, "a" + family + "Xbc", 4, "abc", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    awaitScreen("[tray: VXMICON");
    type("first");
    keys("Enter");
    awaitScreen("echo: first");
    type(c.typed);
    for (int i = 0; i < c.lefts; ++i) keys("Left");
    keys("X");
    awaitScreen(c.shown);
    EXPECT_EQ(rowBeginningWith(screen(), c.shown.substr(0, 1)), c.shown);
    EXPECT_EQ(awaitCursorColumn(c.column), c.column);
    keys("BSpace BSpace");
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until &&
         rowBeginningWith(screen(), c.shown.substr(0, 1)) != c.entered;)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rowBeginningWith(screen(), c.shown.substr(0, 1)), c.entered);
    EXPECT_EQ(awaitCursorColumn(c.enteredColumn), c.enteredColumn);
    keys("Enter");
    awaitScreen("echo: " + c.entered);
    TearDown();
    SetUp();
  }
}

// The window narrowed under an unentered line and widened again, with
// output arriving in between: the line is on the screen once. A key typed
// after each change of width is shown only by a render at the new width.
TEST_F(ConsoleTerminal, ANarrowedWindowKeepsOneCopyOfTheLine) {
  struct Case {
    size_t length;
    int narrow;
  };
  for (const Case c : {Case{60, 40}, Case{285, 50}}) {
    SCOPED_TRACE(std::to_string(c.length) + " characters at " + std::to_string(c.narrow));
    const std::string late = testing_support::processTempPath("late-output");
    std::remove(late.c_str());
    start("", "STANDIN_LATE_FILE=" + shellWord(late), 80);
    awaitScreen("[tray: VXMICON");
    std::string line = "typed:";
    while (line.size() < c.length) line += static_cast<char>('a' + line.size() % 26);
    type(line);
    awaitScreen(line.substr(0, 30));
    resizeWindow(c.narrow);
    type("!");
    awaitLine(line + "!");
    std::ofstream(late) << "now\n";
    awaitScreen("late output");
    awaitLine(line + "!");
    EXPECT_EQ(rowsBeginningWith(everything(), "typed:"), 1u) << everything();
    resizeWindow(80);
    type("?");
    awaitLine(line + "!?");
    EXPECT_EQ(rowsBeginningWith(everything(), "typed:"), 1u) << everything();
    TearDown();
    SetUp();
  }
}

// The window narrowed so that the unentered line ends at a row's end (the
// cursor waits there, on the line's last row), to one column, and across a
// wide character's blank at a row's end, then widened again: the line is
// on the screen once and the line above it stays whole.
TEST_F(ConsoleTerminal, ANarrowedWindowLeavesTheLineAboveWhole) {
  struct Case {
    std::string line;
    int narrow;
  };
  const Case cases[] = {{"typed:abcdef", 3},
                        {"typed:abcdef", 6},
                        {"typed:", 1},
                        {"typed:a\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 4},
                        {"typed:\xE6\x97\xA5\xE6\x9C\xAC"
                         "a\xE8\xAA\x9E",
                         5}};
  const std::string above = "[tray: VXMICON, \"Vexmora Common Lisp Console\"]";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " at " + std::to_string(c.narrow));
    start("", "", 40);
    awaitScreen("[tray: VXMICON");
    type(c.line);
    awaitLine(c.line);
    resizeWindow(c.narrow);
    type("!");
    awaitScreen("!");
    resizeWindow(40);
    type("?");
    awaitLine(c.line + "!?");
    EXPECT_EQ(rowsBeginningWith(everything(true), "typed:"), 1u) << everything(true);
    EXPECT_EQ(rowBeginningWith(everything(true), "[tray:"), above) << everything(true);
    TearDown();
    SetUp();
  }
}

// A prompt in colour, one that a carriage return rewrites, and ones behind a
// window title or a character set's choice (as a terminal's colour reset may
// come), show as the finished line will: no escape's remains, the typing
// behind the prompt.
TEST_F(ConsoleTerminal, AColouredOrRewrittenPromptShowsAsItsLineWill) {
  for (const std::string prompt :
       {"\033[1;32mlisp>\033[0m ", "busy\rlisp> ", "\033]0;a title\alisp> ",
        "\033]2;a title\033\\lisp> ", "\033(B\033[mlisp> "}) {
    start("", "STANDIN_PROMPT=" + shellWord(prompt));
    awaitScreen("\nlisp>");
    type("abc");
    awaitScreen("lisp> abc");
    EXPECT_EQ(rowBeginningWith(screen(), "lisp>"), "lisp> abc") << screen();
    EXPECT_EQ(screen().find("[1;32m"), std::string::npos) << screen();
    keys("Enter");
    awaitScreen("echo: abc");
    EXPECT_EQ(rowsBeginningWith(screen(), "lisp> abc"), 1u) << screen();
    TearDown();
    SetUp();
  }
}

// Output that arrives in the middle of an edit puts the caret at the end of
// the line: the next key types there.
TEST_F(ConsoleTerminal, OutputArrivingMidEditMovesTheCaretToTheEnd) {
  const std::string late = testing_support::processTempPath("late-output");
  std::remove(late.c_str());
  start("", "STANDIN_LATE_FILE=" + shellWord(late));
  awaitScreen("[tray: VXMICON");
  type("abc");
  keys("Left Left");
  ASSERT_EQ(awaitCursorColumn(1), 1);
  std::ofstream(late) << "now\n";
  awaitScreen("late output");
  keys("X Enter");
  awaitScreen("echo: abcX");
}

// What a terminal sends unasked, each in one write between typed letters
// (answers to a query of its colours, title or settings, mouse reports,
// focus reports, a pasted text's brackets): none of it reaches the line;
// the letters and the pasted text do.
TEST_F(ConsoleTerminal, AnswersAndReportsATerminalSendsReachNoLine) {
  start();
  awaitScreen("[tray: VXMICON");
  const char* const sent[] = {
      "\033]11;rgb:0000/0000/0000\a",
      "\033]l\xC3\xA9title\033\\",
      "\033P1$r0m\033\\",
      "\033_apc\033\\",
      "\033[M !!",
      "\033[<0;1;2M",
      "\033[I",
      "\033[24;80R",
      "\033[200~pasted\033[201~",
  };
  std::string expected;
  for (const char* bytes : sent) {
    expected += static_cast<char>('A' + expected.size());
    type(expected.substr(expected.size() - 1));
    send(bytes);
  }
  keys("Z Enter");
  awaitScreen("echo: ");
  EXPECT_EQ(rowBeginningWith(screen(), "echo: "),
            "echo: " + expected.substr(0, 8) + "Ipasted" + "Z")
      << screen();
}

// A menu picked from and another opened in one write (its key behind the
// pick): the second shows, and takes the next key alone.
TEST_F(ConsoleTerminal, AMenuOpenedBehindAPickShows) {
  start();
  awaitScreen("[tray: VXMICON");
  keys("C-t");
  awaitScreen("[tray menu:");
  send("5\x14");  // No, do not exit; the menu again
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && rowsBeginningWith(screen(), "[tray menu:") < 2;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rowsBeginningWith(screen(), "[tray menu:"), 2u) << screen();
  keys("x y Enter");  // x closes it
  awaitScreen("echo: y");
}

}  // namespace
