// The terminal front end: a reader thread and a renderer thread over the
// console model. Both stop touching the model once the front end is stopped,
// so that the launcher may end while they run.

#include "launcher/terminal_front_end.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "launcher/console_tray.h"
#include "launcher/console_window.h"
#include "launcher/popup_menu.h"
#include "launcher/quiet_write.h"
#include "launcher/splash_screen.h"
#include "launcher/terminal_guard.h"
#include "launcher/terminal_keys.h"
#include "launcher/terminal_renderer.h"
#include "launcher/window_messages.h"
#include "platform/faults.h"
#include "platform/message_queue.h"
#include "platform/threads.h"
#include "platform/window_look.h"

namespace launcher {

namespace {

constexpr int kRenderPeriodMs = 20;
// How long the rest of an escape sequence may take to come; a lone ESC is
// told from the start of a sequence by this wait.
constexpr int kSequenceWaitMs = 500;
// The piece of a wait for input that a stop can use up (see inputWithin).
constexpr int kWaitSliceMs = 50;

std::atomic<bool> stopped{true};
std::atomic<bool> input_ended{false};
bool interactive = false;  // raw mode on a terminal
termios saved_mode;
termios raw_mode;
// The terminal is the console's, in raw mode, with saved_mode to go back to.
std::atomic<bool> mode_saved{false};
int interrupt_key_pipe[2] = {-1, -1};  // SIGINT in line mode, to its thread
std::mutex& renderLock() {
  static auto* const lock = new std::mutex;
  return *lock;
}

// Async-signal-safe: from the exit, and as the last words of a signal or a
// fault that ends the process.
void restoreTerminal() {
  if (!mode_saved.exchange(false)) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  dismissTerminalGuard();
}

// A stop asked for (SIGTSTP): the shell gets the terminal as it gave it,
// then the process stops. The guard stays: the mode is no longer raw, so a
// kill while stopped leaves the shell's mode alone.
void onStopRequest(int) {
  if (mode_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  kill(getpid(), SIGSTOP);
}

// The process goes on after any stop: the console takes the keys again.
void onContinue(int) {
  if (mode_saved) tcsetattr(STDIN_FILENO, TCSANOW, &raw_mode);
}

// The terminal's interrupt key in line mode: the console's interrupt, on
// the thread that reads the pipe.
void onInterruptKey(int) {
  const char word = 0;
  if (write(interrupt_key_pipe[1], &word, 1) < 0) return;  // full: one is on its way
}

uint32_t interruptKeyThread(void*) {
  for (;;) {
    char word = 0;
    const ssize_t got = ::read(interrupt_key_pipe[0], &word, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    if (!stopped && console_window.edit)
      platform::postWindowMessage(console_window.edit, wm::kKeyDown, wm::kKeyPause, 0);
  }
}

// Decision: with standard input a terminal and standard output elsewhere,
// the terminal keeps its own line mode (it echoes and edits the line), and
// its interrupt key (SIGINT) is the console's interrupt instead of an end.
void takeInterruptKey() {
  if (pipe2(interrupt_key_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  fcntl(interrupt_key_pipe[0], F_SETFL, 0);  // the thread waits on its end
  uint32_t id = 0;
  platform::createThread(interruptKeyThread, nullptr, 0, &id);
  platform::takeKeyboardInterrupt(onInterruptKey);
}

// Raw input: no line editing, echo or signal keys; output keeps its line
// ends.
void enterRawMode() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
  // Decision: raw mode only when both ends are the terminal; output to a
  // file or pipe gets no cursor controls.
  if (!isatty(STDOUT_FILENO)) {
    takeInterruptKey();
    return;
  }
  raw_mode = saved_mode;
  raw_mode.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  raw_mode.c_iflag &= ~(IXON | ICRNL | INLCR);
  raw_mode.c_cc[VMIN] = 1;
  raw_mode.c_cc[VTIME] = 0;
  // However the process ends, the terminal gets its mode back: before the
  // end wherever the process sees it coming (an exit, a signal or fault
  // that ends it), else (SIGKILL) from the guard. Decision: should no guard
  // start (no process to spare), the console still runs raw.
  startTerminalGuard(STDIN_FILENO, saved_mode, raw_mode);
  platform::setLastWords(restoreTerminal);
  platform::sayLastWordsBeforeEndingSignals();
  platform::handleKeepingSegments(SIGTSTP, onStopRequest);
  platform::handleKeepingSegments(SIGCONT, onContinue);
  mode_saved = true;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw_mode) != 0) {
    mode_saved = false;
    dismissTerminalGuard();
    return;
  }
  interactive = true;
  std::atexit(restoreTerminal);
}

// A reader that has gone (a pipe closed early): the rest is dropped.
void writeAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote =
        writeWithoutPipeSignal(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

// The reader's own: the menu its keys were last decided against, and the
// one a key of its has closed. The console thread closes a menu after the
// reader has read on, so the menu a key closed counts as closed for the
// keys behind it (a paste), not as open.
uint32_t menu_seen = 0;
uint32_t menu_closed = 0;

void post(const KeyMessage& key) {
  if (key.to == KeyMessage::To::Menu) menu_closed = menu_seen;
  platform::Handle target = platform::kNoHandle;
  switch (key.to) {
    case KeyMessage::To::Edit:
      target = console_window.edit;
      break;
    case KeyMessage::To::Frame:
    case KeyMessage::To::Menu:
      target = console_window.frame;
      break;
    case KeyMessage::To::Splash:
      target = splashWindow();
      break;
    case KeyMessage::To::None:
      return;
  }
  if (target) platform::postWindowMessage(target, key.message, key.wParam, key.lParam);
}

void postEndOfInput() {
  if (console_window.frame) platform::postWindowMessage(console_window.frame, wm::kClose, 0, 0);
}

std::vector<uint32_t> openMenu() {
  std::lock_guard<std::mutex> hold(consoleViewLock());
  menu_seen = openMenuNumber();
  if (menu_seen == menu_closed) return {};
  return openMenuCommands();
}

// True when a byte can be read within `milliseconds` of the process's own
// running (or the input has ended, which the read then tells). The wait
// goes in slices, each counting no longer than itself: a stop (SIGTSTP,
// SIGSTOP) or a stretch without the processor inside a slice uses up one
// slice, not the wait (a kernel's restarted wait counts the stopped time),
// so a sequence whose bytes a stop splits still makes one key.
bool inputWithin(int milliseconds) {
  using Clock = std::chrono::steady_clock;
  int waited = 0;
  do {
    const int slice = std::min(kWaitSliceMs, milliseconds - waited);
    const Clock::time_point start = Clock::now();
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, slice);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    if (ready == 0) {
      waited += slice;
    } else {  // a signal's handler ran on this thread: what went by counts
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      waited += static_cast<int>(std::min<long long>(took, slice));
    }
  } while (waited < milliseconds);
  return false;
}

// A terminal sends a key with Alt as ESC and the key in one write. A key
// that came only after ESC stood alone (nothing behind it when it was
// read), other than a sequence's '[' or 'O', is a key of its own: the lone
// ESC is dropped first. With a menu open, ESC and the key close it once.
void dropEscapeThatStoodAlone(KeyDecoder& decoder, unsigned char next) {
  if (next == '[' || next == 'O' || !decoder.afterEscape() || !openMenu().empty()) return;
  decoder.abandonSequence(0);
}

uint32_t readerThread(void*) {
  KeyDecoder decoder;
  bool escapeStoodAlone = false;
  for (;;) {
    if (decoder.midSequence() && !inputWithin(kSequenceWaitMs)) {
      if (stopped) return 0;
      post(decoder.abandonSequence(openMenu().size()));
      continue;
    }
    unsigned char byte = 0;
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (stopped) return 0;
    if (got <= 0) {
      // The Lisp's input ends, and the console closes (a close that the
      // Lisp may take, or that answers the image prompt). Piped input ends
      // behind what was typed; in raw mode a person's Ctrl+D is a key, so
      // an end here is a lost terminal, which enters nothing.
      input_ended = true;
      if (console_window.edit)
        platform::postWindowMessage(console_window.edit, wm::kInputEnded,
                                    interactive ? wm::kInputLost : 0, 0);
      postEndOfInput();
      return 0;
    }
    if (escapeStoodAlone) dropEscapeThatStoodAlone(decoder, byte);
    const std::vector<uint32_t> commands = openMenu();
    post(decoder.feed(byte, commands.data(), commands.size()));
    escapeStoodAlone = decoder.afterEscape() && !inputWithin(0);
  }
}

// ---- the renderer ----

const char* showWord(platform::ShowState state) {
  switch (state) {
    case platform::ShowState::Hidden:
      return "hidden";
    case platform::ShowState::Shown:
      return "shown";
    case platform::ShowState::Minimised:
      return "minimised";
    case platform::ShowState::Maximised:
      return "maximised";
  }
  return "";
}

std::string describeConsole() {
  platform::WindowLook look;
  if (!console_window.frame || !platform::readWindowLook(console_window.frame, &look)) return "";
  std::string line = std::string("console: ") + showWord(look.show);
  if (look.foreground) line += ", in front";
  if (look.closeItemState) line += ", Close greyed";
  if (!(look.style & platform::kStyleMinimiseBox)) line += ", no minimise box";
  if (!(look.style & platform::kStyleMaximiseBox)) line += ", no maximise box";
  if (console_text.selectionEnd > console_text.selectionStart) line += ", all selected";
  return line + ", \"" + look.text + "\"";
}

std::string withoutCarriageReturns(const std::string& text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  return plain;
}

struct Screen {
  std::map<int, std::string> lines;  // the last bracketed line of each kind
  uint32_t menuShown = 0;            // the number of the menu whose line was written last
  bool atLineStart = true;           // on a pipe or a file
  TerminalRenderer terminal;         // on a terminal
} screen;

TerminalSize terminalSize() {
  winsize size{};
  TerminalSize known;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return known;
  if (size.ws_col != 0) known.columns = size.ws_col;
  if (size.ws_row != 0) known.rows = size.ws_row;
  return known;
}

// Output and bracketed lines as they come, on a pipe or a file.
void renderPlain(const std::string& unseen, const std::vector<std::string>& changed) {
  if (unseen.empty() && changed.empty()) return;
  std::string out;
  for (const std::string& line : changed) {
    if (!screen.atLineStart) out += "\n";
    out += "[" + line + "]\n";
    screen.atLineStart = true;
  }
  out += unseen;
  if (!unseen.empty()) screen.atLineStart = unseen.back() == '\n';
  writeAll(out);
}

void render() {
  std::string unseen, input;
  size_t caret = 0;
  std::vector<std::string> changed;
  {
    std::lock_guard<std::mutex> hold(consoleViewLock());
    unseen = withoutCarriageReturns(console_text.unseen);
    console_text.unseen.clear();
    const size_t end = console_text.text.size();
    const size_t mark = std::min<size_t>(static_cast<size_t>(console_text.mark), end);
    const size_t at =
        std::clamp<size_t>(static_cast<size_t>(std::max(console_text.caret, 0)), mark, end);
    input = withoutCarriageReturns(console_text.text.substr(mark));
    caret = withoutCarriageReturns(console_text.text.substr(mark, at - mark)).size();
    const std::string descriptions[] = {describeConsole(), describeTray(), describeSplash(),
                                        describeOpenMenu()};
    // A menu that opens behind one just closed, both since the last
    // render, is shown again though its line is the same: it takes the
    // next key.
    constexpr int kMenuKind = 3;
    const bool menuReopened =
        !descriptions[kMenuKind].empty() && openMenuNumber() != screen.menuShown;
    if (!descriptions[kMenuKind].empty()) screen.menuShown = openMenuNumber();
    for (int kind = 0; kind < 4; ++kind) {
      if (screen.lines[kind] == descriptions[kind] && !(kind == kMenuKind && menuReopened))
        continue;
      screen.lines[kind] = descriptions[kind];
      if (!descriptions[kind].empty()) changed.push_back(descriptions[kind]);
    }
  }
  if (interactive) {
    const std::string out = screen.terminal.render(unseen, changed, input, caret, terminalSize());
    if (!out.empty()) writeAll(out);
  } else
    renderPlain(unseen, changed);
}

uint32_t rendererThread(void*) {
  for (;;) {
    usleep(kRenderPeriodMs * 1000);
    std::lock_guard<std::mutex> hold(renderLock());
    if (stopped) return 0;
    render();
  }
}

}  // namespace

void startTerminalFrontEnd() {
  enterRawMode();
  stopped = false;
  renderConsoleNow();  // the window, the tray and a splash that is up
  uint32_t id = 0;
  platform::createThread(readerThread, nullptr, 0, &id);
  platform::createThread(rendererThread, nullptr, 0, &id);
}

void renderConsoleNow() {
  std::lock_guard<std::mutex> hold(renderLock());
  if (!stopped) render();
}

void consolePauseStarting() {
  if (input_ended) postEndOfInput();
}

void stopTerminalFrontEnd() {
  std::lock_guard<std::mutex> hold(renderLock());
  if (stopped) return;
  render();
  if (interactive) writeAll(screen.terminal.leave());
  stopped = true;
  restoreTerminal();
}

}  // namespace launcher
