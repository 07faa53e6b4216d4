// The child runs in a session of its own: on a terminal, the terminal is its
// controlling one (forkpty); with pipes, its standard input is one pipe and
// its standard output and error share another.
#include "testing/interactive_run.h"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "testing/shell_start.h"
#include "testing/terminal_screen.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void execChild(const std::string& program, const std::vector<std::string>& arguments,
                            const InteractiveOptions& options) {
  // Runs only in the forked child; failures end it with _exit, 126 for chdir and 127 for exec, so
  // the parent's exit handlers and buffered output are not run a second time.
  if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
  for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
  startSignalsAsAShellDoes();
  if (options.ignoreHangup) signal(SIGHUP, SIG_IGN);  // kept across the exec
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

InteractiveRun::InteractiveRun(const std::string& program,
                               const std::vector<std::string>& arguments,
                               const InteractiveOptions& options) {
  // A write to a program that has gone must fail, not end the test.
  saved_pipe_action_ = std::signal(SIGPIPE, SIG_IGN);
  // The first entry records the starting size at output offset 0; screenLines replays the output
  // from it.
  sizes_.push_back({0, options.rows, options.columns});
  if (options.terminal) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(options.rows);
    size.ws_col = static_cast<unsigned short>(options.columns);
    int master = -1;
    // The master serves both directions; input_fd_ is a dup of it so closeInput can close one
    // descriptor while output still reads from the other.
    pid_ = forkpty(&master, nullptr, nullptr, &size);
    if (pid_ == 0) execChild(program, arguments, options);
    if (pid_ < 0) return;
    output_fd_ = master;
    input_fd_ = dup(master);
    terminal_ = true;
    return;
  }
  int in[2], out[2];
  if (pipe(in) != 0) return;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Makes the child lead its own session and process group, which the destructor's kill(-pid_)
    // depends on.
    setsid();
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    execChild(program, arguments, options);
  }
  close(in[0]);
  close(out[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  input_fd_ = in[1];
  output_fd_ = out[0];
}

InteractiveRun::~InteractiveRun() {
  if (pid_ > 0 && !end_.ended) {
    // The program leads a session and process group of its own: whatever it
    // started goes with it (a test that fails must leave nothing running).
    // Before the reap, so the group's id cannot yet be another's.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);  // not yet its own group's leader
    reap(true);
  }
  if (input_fd_ >= 0) close(input_fd_);
  if (output_fd_ >= 0) close(output_fd_);
  std::signal(SIGPIPE, saved_pipe_action_);
}

void InteractiveRun::type(const std::string& bytes) {
  size_t done = 0;
  while (input_fd_ >= 0 && done < bytes.size()) {
    const ssize_t wrote = write(input_fd_, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried; any other failure, such as EPIPE once the
    // program has gone (SIGPIPE being ignored), ends the typing silently.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

void InteractiveRun::closeInput() {
  if (input_fd_ >= 0) close(input_fd_);
  input_fd_ = -1;
}

void InteractiveRun::closeTerminal() {
  if (!terminal_) return;
  closeInput();
  if (output_fd_ >= 0) close(output_fd_);
  output_fd_ = -1;
}

bool InteractiveRun::pump(std::chrono::milliseconds wait) {
  if (output_fd_ < 0) return false;
  pollfd watched{output_fd_, POLLIN, 0};
  const int ready = poll(&watched, 1, static_cast<int>(wait.count()));
  // A timeout or a poll error still counts as open; only a read of end or error closes the output.
  if (ready <= 0) return true;
  char chunk[4096];
  const ssize_t got = read(output_fd_, chunk, sizeof chunk);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {  // end of output (EIO on a terminal whose program has gone)
    close(output_fd_);
    output_fd_ = -1;
    return false;
  }
  output_.append(chunk, static_cast<size_t>(got));
  return true;
}

void InteractiveRun::reap(bool wait) {
  if (pid_ <= 0 || end_.ended) return;
  int status = 0;
  pid_t done;
  do {
    // With wait false, WNOHANG returns 0 while the child runs, so done differs from pid_ and
    // nothing is recorded.
    done = waitpid(pid_, &status, wait ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return;
  end_.ended = true;
  if (WIFEXITED(status)) end_.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end_.terminatingSignal = WTERMSIG(status);
}

size_t InteractiveRun::awaitOutput(const std::string& text, std::chrono::milliseconds limit,
                                   size_t from) {
  const auto until = Clock::now() + limit;
  for (;;) {
    // A `from` past the output yields npos instead of searching; a match returns the offset just
    // past it, which a caller can pass as `from` for the next wait.
    const size_t at = from <= output_.size() ? output_.find(text, from) : std::string::npos;
    if (at != std::string::npos) return at + text.size();
    if (Clock::now() >= until) return std::string::npos;
    if (!pump(std::chrono::milliseconds(50))) {
      // Once output has ended, one last search covers text that arrived in the final read.
      const size_t last = from <= output_.size() ? output_.find(text, from) : std::string::npos;
      return last == std::string::npos ? last : last + text.size();
    }
  }
}

InteractiveEnd InteractiveRun::awaitEnd(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!end_.ended && Clock::now() < until) {
    // Once output is closed, pump returns at once, so the 20 ms sleep keeps the loop from spinning
    // while waiting for the reap.
    if (!pump(std::chrono::milliseconds(50))) usleep(20000);
    reap(false);
  }
  // After the end, output is drained until 100 ms pass with nothing new or the output closes.
  while (end_.ended && pump(std::chrono::milliseconds(100))) {
  }
  return end_;
}

void InteractiveRun::resizeTerminal(int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  if (terminal_ && input_fd_ >= 0) ioctl(input_fd_, TIOCSWINSZ, &size);
  // Recorded even without a terminal, so screenLines replays the later output at the new size from
  // this offset.
  sizes_.push_back({output_.size(), rows, columns});
}

InteractiveEnd InteractiveRun::awaitReap(std::chrono::milliseconds limit,
                                         void (*atReap)(InteractiveRun&)) {
  const auto until = Clock::now() + limit;
  while (!end_.ended && Clock::now() < until) {
    reap(false);
    if (end_.ended) {
      if (atReap) atReap(*this);
      break;
    }
    usleep(1000);
  }
  return end_;
}

bool InteractiveRun::awaitStop(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (pid_ > 0 && !end_.ended && Clock::now() < until) {
    int status = 0;
    // WUNTRACED also reports a stop; a stop leaves ended false, so a later awaitEnd can still reap
    // the child.
    const pid_t done = waitpid(pid_, &status, WNOHANG | WUNTRACED);
    if (done == pid_ && WIFSTOPPED(status)) return true;
    if (done == pid_) {
      end_.ended = true;
      if (WIFEXITED(status)) end_.exitStatus = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) end_.terminatingSignal = WTERMSIG(status);
      return false;
    }
    pump(std::chrono::milliseconds(5));
  }
  return false;
}

bool InteractiveRun::setTerminalMode(const termios& mode) const {
  return terminal_ && input_fd_ >= 0 && tcsetattr(input_fd_, TCSANOW, &mode) == 0;
}

void InteractiveRun::sendSignal(int signal) {
  if (pid_ > 0 && !end_.ended) kill(pid_, signal);
}

bool InteractiveRun::terminalMode(termios* mode) const {
  // The master reads the mode of its terminal.
  return terminal_ && input_fd_ >= 0 && tcgetattr(input_fd_, mode) == 0;
}

std::vector<std::string> InteractiveRun::screenLines() const {
  TerminalScreen screen(sizes_.front().rows, sizes_.front().columns);
  size_t fed = 0;
  for (size_t i = 1; i < sizes_.size(); ++i) {
    // Each entry's offset splits the output: with entries at 0 (24x80) and 100 (30x100), the first
    // 100 bytes are fed at 24x80, then the screen is resized and the rest is fed at 30x100; min
    // keeps an offset past the output in range.
    const size_t to = std::min(sizes_[i].from, output_.size());
    screen.feed(std::string_view(output_).substr(fed, to - fed));
    fed = to;
    screen.resize(sizes_[i].rows, sizes_[i].columns);
  }
  screen.feed(std::string_view(output_).substr(fed));
  return screen.lines();
}

}  // namespace testing_support
