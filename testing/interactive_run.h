// Runs a program as a person would use it: on a pseudo-terminal of its own,
// or with its standard input a pipe that the test holds open. The test types
// into it, watches what it writes (standard output and error together), and
// waits for its end; every wait is bounded, and a program still running when
// the run is dropped is killed, with every process of its group.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct InteractiveOptions {
  bool terminal = true;          // false: a pipe for input, one for output
  std::string workingDirectory;  // empty: the test's own
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
  int rows = 24;  // the terminal's size (terminal runs)
  int columns = 100;
  bool ignoreHangup = false;  // the child starts with SIGHUP ignored (`trap '' HUP`)
};

struct InteractiveEnd {
  bool ended = false;   // false: still running when the wait gave up
  int exitStatus = -1;  // exit code, or -1 when a signal ended it
  int terminatingSignal = 0;
};

class InteractiveRun {
 public:
  InteractiveRun(const std::string& program, const std::vector<std::string>& arguments,
                 const InteractiveOptions& options = {});
  ~InteractiveRun();
  InteractiveRun(const InteractiveRun&) = delete;
  InteractiveRun& operator=(const InteractiveRun&) = delete;

  bool started() const { return pid_ > 0; }
  // Bytes as the keyboard sends them (a terminal in raw mode: "\r" for
  // Enter, "\x03" for Ctrl+C, "\x04" for Ctrl+D).
  void type(const std::string& bytes);
  // The end of input: the pipe's write end is closed (pipe runs only).
  void closeInput();
  // The terminal goes, as when a person closes its window: the master is
  // closed (terminal runs only); the output seen so far is kept.
  void closeTerminal();
  // Waits until the output from `from` on holds `text`; the position just
  // behind it, or npos when it did not come within `limit` or the program
  // ended first.
  size_t awaitOutput(const std::string& text, std::chrono::milliseconds limit, size_t from = 0);
  InteractiveEnd awaitEnd(std::chrono::milliseconds limit);
  // Gives the terminal a new size, which tells the program with SIGWINCH
  // (terminal runs only).
  void resizeTerminal(int rows, int columns);
  // As a shell waits for its job: returns as soon as the program has been
  // reaped (or the limit passed), having called `atReap` right after the
  // reap, before anything else; output that came is kept. awaitEnd then
  // waits for the output's end (every holder of the terminal gone).
  InteractiveEnd awaitReap(std::chrono::milliseconds limit, void (*atReap)(InteractiveRun&));
  // Waits until the program has stopped (a stop signal); false when it did
  // not within `limit` or it ended.
  bool awaitStop(std::chrono::milliseconds limit);
  // Sets the terminal's mode, as a shell does (terminal runs only).
  bool setTerminalMode(const termios& mode) const;
  // Sends `signal` to the program while it runs.
  void sendSignal(int signal);
  // The terminal's mode as the program has set it (terminal runs only, while
  // the input is open); false without it.
  bool terminalMode(termios* mode) const;
  const std::string& output() const { return output_; }
  // The output as the terminal shows it (terminal_screen.h, at the
  // terminal's size and through its resizes): the rows that scrolled away,
  // then the screen's rows, one text per row.
  std::vector<std::string> screenLines() const;

 private:
  bool pump(std::chrono::milliseconds wait);  // false once the output has ended
  void reap(bool wait);

  pid_t pid_ = -1;
  int output_fd_ = -1;
  int input_fd_ = -1;  // the terminal's master again, or the pipe's write end
  bool terminal_ = false;
  std::string output_;
  // The terminal's size at the start, and each later size from where the
  // output had got to.
  struct Size {
    size_t from;
    int rows, columns;
  };
  std::vector<Size> sizes_;
  InteractiveEnd end_;
  void (*saved_pipe_action_)(int) = nullptr;
};

}  // namespace testing_support
