// Exit scopes closed by every way out of their blocks: the normal return, a
// C++ exception, a fault's landing in its region, and a thread's exit. (A
// Lisp throw past native frames is tested with the runtime's throws.)
#include "platform/exit_scopes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/threads.h"
#include "platform/waitable.h"
#include "testing/watchdog.h"

namespace {

using namespace std::chrono_literals;

// The words the scopes link, as a nesting guard and a registry would.
struct Record {
  int value;
};
Record* g_outer = nullptr;
Record* g_inner = nullptr;

// Opens one scope on each word, the inner inside the outer, then leaves by
// `leave`.
void linkBothThen(const std::function<void()>& leave) {
  Record outer{1};
  const platform::ScopedPointer<Record> outerLink(g_outer, &outer);
  Record inner{2};
  const platform::ScopedPointer<Record> innerLink(g_inner, &inner);
  leave();
}

int32_t executeHandler(uint32_t, platform::ExceptionPointers*) {
  return platform::kExecuteHandler;
}

uint32_t faultInsideBoth(void*) {
  // A store to address 0 written as the instruction itself: the processor
  // faults, and no compiler or sanitizer check stands before it.
  linkBothThen([] { asm volatile("movl $0, 0" ::: "memory"); });
  return 1;
}

uint32_t exitInsideBoth(void*) {
  linkBothThen([] { platform::exitThread(7); });
  return 0;
}

// Runs `body` on a thread of its own and waits for its end.
void onItsOwnThread(platform::ThreadStart body) {
  uint32_t id = 0;
  const platform::Handle thread = platform::createThread(body, nullptr, 0, &id);
  ASSERT_NE(thread, platform::kNoHandle);
  const platform::Handle handles[] = {thread};
  EXPECT_EQ(platform::waitForAny(handles, 10000), 0);
  platform::closeHandle(thread);
}

TEST(ExitScopes, EveryWayOutOfTheirBlocksPutsTheWordsBack) {
  testing_support::Watchdog watchdog("exit scopes", 30s);
  Record kept{0};
  const struct {
    const char* way;
    std::function<void()> run;
  } cases[] = {
      {"normal return", [] { linkBothThen([] {}); }},
      {"C++ exception",
       [] {
         EXPECT_THROW(linkBothThen([] { throw std::runtime_error("out"); }), std::runtime_error);
       }},
      {"a fault's landing in its region",
       [] { EXPECT_EQ(platform::runGuarded(executeHandler, faultInsideBoth, nullptr), 0u); }},
      {"the thread's exit",
       [] {
         onItsOwnThread([](void*) -> uint32_t {
           // A thread's words start as the test left them.
           return exitInsideBoth(nullptr);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    g_outer = g_inner = &kept;
    c.run();
    EXPECT_EQ(g_outer, &kept);
    EXPECT_EQ(g_inner, &kept);
    EXPECT_EQ(platform::innermostExitScope(), nullptr);
    EXPECT_FALSE(platform::insideExceptionFrame());
  }
  g_outer = g_inner = nullptr;
}

// Scopes are per thread: another thread's scopes neither close nor see the
// calling thread's.
TEST(ExitScopes, EachThreadHasItsOwnChain) {
  testing_support::Watchdog watchdog("exit scopes per thread", 30s);
  Record mine{1};
  const platform::ScopedPointer<Record> link(g_outer, &mine);
  const platform::ExitScope* const innermost = platform::innermostExitScope();
  ASSERT_NE(innermost, nullptr);
  static const platform::ExitScope* s_seen;
  s_seen = innermost;
  onItsOwnThread([](void*) -> uint32_t {
    s_seen = platform::innermostExitScope();
    platform::closeAllExitScopes();
    return 0;
  });
  EXPECT_EQ(s_seen, nullptr);
  EXPECT_EQ(platform::innermostExitScope(), innermost);
  EXPECT_EQ(g_outer, &mine);
}

}  // namespace
