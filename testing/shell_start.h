// What a child of the test helpers does before it runs its program: it starts
// as a shell starts a command, with every signal at its default action and
// none blocked, whatever the test process (or whoever started it: a script's
// background job ignores SIGINT and SIGQUIT, nohup SIGHUP) ignores or blocks.
// Only async-signal-safe calls: it runs between fork and exec.
#pragma once

#include <signal.h>

namespace testing_support {

inline void startSignalsAsAShellDoes() {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal)
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace testing_support
