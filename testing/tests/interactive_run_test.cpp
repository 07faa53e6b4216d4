// A run dropped while its program still runs leaves nothing running: the
// processes the program started go with it, on a terminal and with pipes,
// even those that ignore the terminal's hang-up.
#include "testing/interactive_run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "testing/run_program.h"

namespace {

using namespace std::chrono_literals;
using testing_support::InteractiveOptions;
using testing_support::InteractiveRun;

// Whether process `pid` still runs `program` (a zombie has ended).
bool stillRuns(pid_t pid, const std::string& program) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string fields{std::istreambuf_iterator<char>(stat), {}};
  const size_t nameEnd = fields.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 >= fields.size()) return false;
  const bool zombie = fields[nameEnd + 2] == 'Z' || fields[nameEnd + 2] == 'X';
  return !zombie && fields.find("(" + program + ")") != std::string::npos;
}

TEST(InteractiveRun, ADroppedRunEndsTheProcessesItsProgramStarted) {
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "with pipes");
    InteractiveOptions options;
    options.terminal = terminal;
    options.ignoreHangup = true;  // the started one outlives a hang-up
    pid_t started = 0;
    {
      InteractiveRun run("/bin/sh", {"-c", "sleep 300 & echo \"started $!.\"; wait"}, options);
      ASSERT_TRUE(run.started());
      const size_t behind = run.awaitOutput(".", 30s, run.awaitOutput("started ", 30s));
      ASSERT_NE(behind, std::string::npos) << run.output();
      started =
          static_cast<pid_t>(std::atoi(run.output().c_str() + run.output().find("started ") + 8));
      ASSERT_GT(started, 0) << run.output();
      for (auto until = std::chrono::steady_clock::now() + 30s;
           !stillRuns(started, "sleep") && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);  // the forked shell has yet to become the sleep
      ASSERT_TRUE(stillRuns(started, "sleep"));
    }
    // Killed at once; its reaping by whoever adopted it may take a moment.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (stillRuns(started, "sleep") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(stillRuns(started, "sleep")) << "process " << started << " was left running";
    if (stillRuns(started, "sleep")) kill(started, SIGKILL);  // this test leaves nothing either
  }
}

// The dispositions a program starts with, as /proc shows them: the masks of
// the ignored and the blocked signals, in hex. The signals the C library
// keeps for its threads (32 up to SIGRTMIN) are left out: no program can
// change them, so one that an environment ignores stays ignored.
std::string ignoredAndBlocked(const std::string& status) {
  uint64_t reserved = 0;
  for (int signal = 32; signal < SIGRTMIN; ++signal) reserved |= uint64_t{1} << (signal - 1);
  std::string masks;
  for (const char* field : {"SigIgn:", "SigBlk:"}) {
    const size_t at = status.find(field);
    if (at == std::string::npos) return "no " + std::string(field) + " in " + status;
    const uint64_t mask = std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
    char shown[17];
    std::snprintf(shown, sizeof shown, "%016llx",
                  static_cast<unsigned long long>(mask & ~reserved));
    masks += std::string(field) + shown + " ";
  }
  return masks;
}

// A program starts as a shell starts it, every signal at its default and
// none blocked, whatever the test process ignores or blocks (a script's
// background job ignores SIGINT and SIGQUIT; nohup, SIGHUP): a test that
// sends it one sees what a person's shell would.
TEST(InteractiveRun, AProgramStartsWithEverySignalAtItsDefaultAndNoneBlocked) {
  const int ignored[] = {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTERM};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved[std::size(ignored)];
  for (size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &ignore, &saved[i]);
  sigset_t blocked, savedMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &savedMask);

  const std::string expected = "SigIgn:0000000000000000 SigBlk:0000000000000000 ";
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "with pipes");
    InteractiveOptions options;
    options.terminal = terminal;
    InteractiveRun run("/bin/cat", {"/proc/self/status"}, options);
    ASSERT_TRUE(run.started());
    run.awaitEnd(std::chrono::milliseconds(30000));
    EXPECT_EQ(ignoredAndBlocked(run.output()), expected);
  }
  const testing_support::ProgramRun piped =
      testing_support::runProgram("/bin/cat", {"/proc/self/status"});
  EXPECT_EQ(ignoredAndBlocked(piped.standardOutput), expected) << "runProgram";

  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  for (size_t i = 0; i < std::size(ignored); ++i) sigaction(ignored[i], &saved[i], nullptr);
}

}  // namespace
