// The profiler for real: a registered thread runs hand-assembled code in
// three heap functions, each calling the next, the innermost spinning; the
// timer thread samples it and the files are read back. Also space samples
// of the calling thread's allocations, the timer's start and stop, and the
// pcs the profiler refuses.

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "runtime/gc/allocation.h"
#include "runtime/gc/profiler.h"
#include "runtime/gc/tests/object_heap_fixture.h"
#include "runtime/gc/tests/profile_file_reader.h"
#include "runtime/os/exception_filter.h"
#include "runtime/os/heap_ownership.h"
#include "runtime/os/mp_log.h"
#include "runtime/os/profiler_timer.h"
#include "runtime/os/tests/thread_record_fixture.h"
#include "runtime/os/thread_registry.h"
#include "runtime/rs/lisp_presence.h"
#include "runtime/rs/thread_record.h"
#include "testing/captured_output.h"
#include "testing/lisp_call_harness.h"
#include "testing/temp_path.h"
#include "testing/watchdog.h"

namespace {

using namespace std::chrono_literals;
using lisp::lispval;
using namespace profile_reader;
namespace tr = lisp::thread_record;
namespace pt = lisp::profiler_timer;

// One number per function, outer to inner; buildFunctions stores each in the function's lispSlot1,
// and expectSpinnerStack matches the frames read back from the profile against them by index.
constexpr uint32_t kNumbers[3] = {0x000101, 0x020202, 0x030303};  // outer to inner

// The emitted code takes 32-bit absolute operands, so pointers are narrowed to their low 32 bits;
// that only keeps the full address in a 32-bit address space.
uint32_t address(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}
// Appends the word least significant byte first, so 0x030303 becomes the bytes 03 03 03 00.
void put32(std::vector<uint8_t>& code, uint32_t word) {
  for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

// Waits until the condition holds or the time is up.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
  // The condition is tested before the clock, so false is returned only when the condition still
  // fails after the deadline has passed; the poll interval is 1 ms.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each thread of the process appears as a numeric entry under /proc/self/task, so skipping names
// that start with '.' drops only "." and "..". If the directory cannot be opened, the count is 0.
int threadsOfProcess() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

class Profiling : public gc_test::ObjectHeap {
 protected:
  // Builds a one-entry registry around record_: running, not excluded, with an empty clink chain
  // and registry index 0. heapOwnerIndex -2 leaves the heap without an owner, as the ThreadChoice
  // fixture does; the space tests set it to 0 themselves.
  void SetUp() override {
    ObjectHeap::SetUp();
    lisp::registry::forgetRegistry();
    lisp::mp_log::setUp();
    dataPath_ = testing_support::processTempPath("profile.data");
    indexPath_ = testing_support::processTempPath("profile.index");
    record_.words[0] = tr::kHeader;
    record_.at(tr::kClinkHead) = tr::kEmptyClinkChain;
    record_.at(tr::kProfilingExclusion) = lisp::makeFixnum(0);
    record_.at(tr::kRegistryIndex) = 0;
    record_.at(tr::kState) = tr::kStateRunning;
    vxm_thread_control.registryTable[0] = record_.raw();
    vxm_thread_control.registryCount = 1;
    vxm_thread_control.heapOwnerIndex = -2;
  }
  void TearDown() override {
    // stop_sampling is called only while a time or space profile is still on, because the
    // sample-limit tests may already have switched profiler_type to off. Sampling and the profiler
    // are shut down before the spinner is released and the registry is forgotten.
    if (profiler_type == lisp::profiler::kTime || profiler_type == lisp::profiler::kSpace)
      stop_sampling();
    stop_profiler();
    stopSpinning();
    lisp::registry::forgetRegistry();
    ObjectHeap::TearDown();
  }

  // Three functions: the outer two call the next, the innermost notes that
  // it runs, then counts in a loop until `stop_` is set.
  void buildFunctions() {
    for (int i = 0; i < 3; ++i) {
      // lispSlot1 carries the number that the profile reader reports for a frame of this function.
      functions_[i] = function(32);
      lisp::objectOf<lisp::FunctionObject>(functions_[i])->lispSlot1 = kNumbers[i];
    }
    // Both outer functions: build the frame, call the next function, return.
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> code;
      code.insert(code.end(), {0x55, 0x89, 0xe5});  // push ebp; mov ebp, esp
      code.push_back(0x56);                         // push esi (the function, at ebp-4)
      // esi is loaded with the callee so that the call below can find its start word through it,
      // and so that the callee's frame holds it at ebp-4.
      code.push_back(0xbe);                         // mov esi, the next function
      put32(code, functions_[i + 1]);
      code.insert(code.end(), {0xff, 0x56, 0xf2});  // call [esi-0xe] (its start word)
      // The offset just past the call is the return address relative to the function's start,
      // which is the offset a sampled caller frame reports. It is 3 + 1 + 5 + 3 = 12 for both
      // outer functions.
      returnOffsets_[i] = static_cast<uint32_t>(code.size());
      code.insert(code.end(), {0x5e, 0x5d, 0xc3});  // pop esi; pop ebp; ret
      install(functions_[i], code);
    }
    // The innermost: build the frame, note that it runs, count until stopped.
    std::vector<uint8_t> code;
    code.insert(code.end(), {0x55, 0x89, 0xe5});  // push ebp; mov ebp, esp
    code.push_back(0x56);                         // push esi
    // The write to running_ tells startSpinning that control has reached the innermost function,
    // so samples taken after that point land in the loop.
    code.insert(code.end(), {0xc7, 0x05});        // mov dword [running], 1
    put32(code, address(&running_));
    put32(code, 1);
    // The loop starts after 3 + 1 + 10 bytes, at offset 14. The loop itself is inc (6 bytes), cmp
    // (7 bytes) and je (2 bytes), 15 in all. That is why je jumps back -15 from its own end, and
    // why loopEnd_ comes out at 29.
    loopStart_ = static_cast<uint32_t>(code.size());
    code.insert(code.end(), {0xff, 0x05});  // loop: inc dword [counter]
    put32(code, address(&counter_));
    code.insert(code.end(), {0x83, 0x3d});  // cmp dword [stop], 0
    put32(code, address(&stop_));
    code.push_back(0x00);
    code.insert(code.end(), {0x74, static_cast<uint8_t>(-15)});  // je loop
    loopEnd_ = static_cast<uint32_t>(code.size());
    code.insert(code.end(), {0x5e, 0x5d, 0xc3});  // pop esi; pop ebp; ret
    install(functions_[2], code);
  }
  // Copies the bytes to the function's start address with no length check; the innermost code is
  // 32 bytes and each outer function is 15.
  static void install(lispval f, const std::vector<uint8_t>& code) {
    std::memcpy(reinterpret_cast<void*>(lisp::objectOf<lisp::FunctionObject>(f)->start),
                code.data(), code.size());
  }

  // Runs on the spinner thread. It puts a clink record on this stack and links it from record_,
  // marks this frame as the stack base, and enters the outer function with the Lisp registers set:
  // esi is the function, edi is nil, ebx is the tagged record. The call returns only after stop_
  // is set. The clink head is then reset before `clink` goes out of scope with this frame.
  static uint32_t spin(void* argument) {
    auto* self = static_cast<Profiling*>(argument);
    uint32_t clink[tr::kClinkRecordWords] = {tr::kEmptyClinkChain, 1, 0, 0, 0, 0};
    self->record_.at(tr::kClinkHead) = address(clink);
    self->record_.at(tr::kStackBase) = address(__builtin_frame_address(0));
    testing_support::LispCallSetup setup;
    setup.target = lisp::objectOf<lisp::FunctionObject>(self->functions_[0])->start;
    setup.esi = self->functions_[0];
    setup.edi = self->nil();
    setup.ebx = self->record_.tagged();
    setup.frame[0] = lisp::makeFixnum(0);
    testing_support::callWithLispConventions(setup);
    self->record_.at(tr::kClinkHead) = tr::kEmptyClinkChain;
    return 0;
  }

  void startSpinning() {
    buildFunctions();
    uint32_t id = 0;
    // The handle and id go into record_ so that the profiler can find and suspend this thread
    // through the registry.
    spinner_ = platform::createThread(spin, this, 0, &id);
    ASSERT_NE(spinner_, platform::kNoHandle);
    record_.at(tr::kOsThreadHandle) = spinner_;
    record_.at(tr::kOsThreadId) = id;
    // An ASSERT here returns only from this helper, so the calling test keeps running even if the
    // spinner never started.
    ASSERT_TRUE(eventually([&] { return running_.load() != 0; }));
  }
  void stopSpinning() {
    if (spinner_ == platform::kNoHandle) return;
    // The innermost loop's cmp sees this store, falls through, and the three frames return in
    // turn.
    stop_ = 1;
    // The wait must report index 0, the only handle given; the spinner cannot exit while it is
    // still left suspended.
    EXPECT_EQ(platform::waitForAny({&spinner_, 1}, 20000), 0);
    platform::closeHandle(spinner_);
    spinner_ = platform::kNoHandle;
  }
  bool spinnerRuns() {
    // The counter moving again shows that the thread is executing and is not held suspended.
    const uint32_t before = counter_.load();
    return eventually([&] { return counter_.load() != before; }, 5s);
  }

  // The spinner's three frames, innermost first, at the top of the stack.
  void expectSpinnerStack(const Sample& sample) {
    ASSERT_GE(sample.stack.size(), 3u);
    const Frame& inner = sample.stack[0];
    EXPECT_TRUE(inner.found);
    EXPECT_EQ(inner.number, kNumbers[2]);
    // The inner frame was interrupted somewhere in the loop, so its offset falls within [14, 29].
    EXPECT_GE(inner.offset, loopStart_);
    EXPECT_LE(inner.offset, loopEnd_);
    // Each outer frame is expected at its call's return offset, 12.
    EXPECT_EQ(sample.stack[1], lispFrame(kNumbers[1], returnOffsets_[1]));
    EXPECT_EQ(sample.stack[2], lispFrame(kNumbers[0], returnOffsets_[0]));
  }

  // Counters the watchdog prints if a test hangs, and that failed assertions print alongside their
  // message.
  std::string describe() {
    return "samples " + std::to_string(profiler_samples_collected) + " trys " +
           std::to_string(pf_trys) + " got " + std::to_string(pf_gotthread) + " did " +
           std::to_string(pf_didthread) + " failures " +
           std::to_string(pf_getthreadcontext_failures) + " parked " +
           std::to_string(pt::timerThreadParked()) + " freeze " +
           std::to_string(vxm_thread_control.freezeCount);
  }

  os_test::RecordInMemory record_;
  lispval functions_[3] = {};
  uint32_t returnOffsets_[2] = {};
  uint32_t loopStart_ = 0, loopEnd_ = 0;
  // The emitted code reads and writes these three by absolute address as dwords, so the fixture
  // has to outlive the spinner.
  std::atomic<uint32_t> running_{0}, counter_{0}, stop_{0};
  platform::Handle spinner_ = platform::kNoHandle;
  std::string dataPath_, indexPath_;
};

TEST_F(Profiling, ATimeProfileOfASpinningThreadReadsBackItsStack) {
  testing_support::Watchdog watchdog("time profile", 60s, [&] { return describe(); });
  startSpinning();
  // As these tests use them, the arguments are: the profiler type (returned on success, 1 here and
  // 2 in the space tests), the sample limit, and a value that ends up in pf_sleeptime.
  ASSERT_EQ(start_profiler(1, 1000, 2, 0, dataPath_.c_str(), indexPath_.c_str()), 1);
  ASSERT_EQ(start_sampling(), 0);
  ASSERT_TRUE(eventually([] { return profiler_samples_collected >= 12; })) << describe();
  EXPECT_EQ(stop_sampling(), 0);
  const int32_t samples = stop_profiler();
  EXPECT_GE(samples, 12);
  EXPECT_EQ(pf_sleeptime, 2u);
  // Every sample written needed a thread the round handled, so pf_didthread is at least the sample
  // count.
  EXPECT_GE(pf_didthread, static_cast<uint32_t>(samples));
  EXPECT_TRUE(spinnerRuns());

  const auto read = readProfile(dataPath_, indexPath_);
  ASSERT_TRUE(read.has_value());
  // Every sample collected was written, and each one holds the spinner's three frames.
  ASSERT_EQ(read->size(), static_cast<size_t>(samples));
  for (const Sample& sample : *read) expectSpinnerStack(sample);
  // A freeze count of 0 shows that no round left the threads frozen.
  EXPECT_EQ(vxm_thread_control.freezeCount, 0);
}

// The timer thread's rounds read the heaps and the records: once the heaps
// are given back, no round starts, though the timer goes on waking.
TEST_F(Profiling, NoRoundStartsOnceTheHeapsAreGivenBack) {
  testing_support::Watchdog watchdog("rounds after the heaps went", 60s, [&] { return describe(); });
  ASSERT_EQ(start_profiler(1, 1000, 2, 0, dataPath_.c_str(), indexPath_.c_str()), 1);
  ASSERT_EQ(start_sampling(), 0);
  const uint32_t before = pf_trys;
  ASSERT_TRUE(eventually([&] { return pf_trys > before + 3; })) << describe();
  // After the heaps are given back, at most one more try may be counted, because it could already
  // have begun.
  free_heaps(0);
  const uint32_t atTheEnd = pf_trys;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(pf_trys, atTheEnd + 1) << "rounds went on after the heaps went";
  EXPECT_EQ(stop_sampling(), 0);
  stop_profiler();
  // Resets the heaps-gone state so that later tests see heaps again.
  lisp::presence::forgetHeapsGone();
}

TEST_F(Profiling, TheSampleLimitStopsSamplingWhileTheTimerGoesOnWaking) {
  testing_support::Watchdog watchdog("sample limit", 60s, [&] { return describe(); });
  startSpinning();
  ASSERT_EQ(start_profiler(1, 5, 2, 0, dataPath_.c_str(), indexPath_.c_str()), 1);
  start_sampling();
  // With a limit of 5, the profiler switches itself off; pf_trys still rising afterwards shows
  // that the timer keeps waking.
  ASSERT_TRUE(eventually([] { return profiler_type == lisp::profiler::kOff; })) << describe();
  const uint32_t trys = pf_trys;
  ASSERT_TRUE(eventually([&] { return pf_trys > trys + 3; })) << describe();
  EXPECT_EQ(profiler_samples_collected, 5);
  // stop_sampling still returns 0 after the profiler has switched itself off, and stop_profiler
  // reports the 5 samples taken.
  EXPECT_EQ(stop_sampling(), 0);
  EXPECT_TRUE(pt::timerThreadParked());
  EXPECT_EQ(stop_profiler(), 5);
  const auto read = readProfile(dataPath_, indexPath_);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 5u);
  for (const Sample& sample : *read) expectSpinnerStack(sample);
}

TEST_F(Profiling, StartingAndStoppingWhileSamplingNeverHangsNorLeavesTheThreadSuspended) {
  testing_support::Watchdog watchdog("start and stop", 120s, [&] { return describe(); });
  startSpinning();
  // A limit of 1 << 30 is never reached, so only the start and stop calls end the sampling.
  ASSERT_EQ(start_profiler(1, 1 << 30, 2, 0, dataPath_.c_str(), indexPath_.c_str()), 1);
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(start_sampling(), 0);
    // The pause between start and stop cycles through 0 to 3000 microseconds in 500 steps, so
    // stops land at different points of a round.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 7)));
    ASSERT_EQ(stop_sampling(), 0);
    ASSERT_TRUE(pt::timerThreadParked());
  }
  EXPECT_EQ(vxm_thread_control.freezeCount, 0);
  // resumeThread returns the earlier suspend count, so 0 means nothing had left the spinner
  // suspended.
  EXPECT_EQ(platform::resumeThread(spinner_), 0);  // not suspended
  EXPECT_TRUE(spinnerRuns());
  const int32_t samples = stop_profiler();
  const auto read = readProfile(dataPath_, indexPath_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), static_cast<size_t>(samples));
}

TEST_F(Profiling, ASecondTimerOnMakesNoSecondThread) {
  ASSERT_EQ(timer_on(0), 0);
  // The thread count is taken once the timer thread exists, and the repeated calls below must not
  // change it.
  const int threads = threadsOfProcess();
  EXPECT_TRUE(pt::timerThreadExists());
  EXPECT_EQ(timer_on(0), 0);
  EXPECT_EQ(timer_on(1), 0);  // a non-zero flag does nothing
  EXPECT_EQ(threadsOfProcess(), threads);
  EXPECT_EQ(timer_off(), 0);
  EXPECT_TRUE(pt::timerThreadParked());
}

TEST(ProfilerTimer, TimerOffBeforeAnyTimerOnFails) {
  // The threadsafe style re-executes the test binary for the child, so timer_off runs where no
  // timer_on ever has.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, where no timer thread was ever made.
  EXPECT_EXIT(std::exit(timer_off() == -1 && !pt::timerThreadExists() ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

TEST(ProfilerTimer, IntervalIsTheRateInMillisecondsAboveTheMinimumPeriod) {
  const struct {
    uint32_t rate, milliseconds;
  } cases[] = {{0, 2}, {500, 2}, {1000, 2}, {1999, 2}, {2000, 2}, {3000, 3}, {10000, 10}};
  for (const auto& c : cases) EXPECT_EQ(pt::intervalMilliseconds(c.rate), c.milliseconds) << c.rate;
}

// ---- choosing the thread to sample ----

// Three registered threads spinning in plain native loops; none owns the
// heap unless a case says so.
class ThreadChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    lisp::registry::forgetRegistry();
    lisp::mp_log::setUp();
    // mp_logging is set so that thread_to_profile logs its choices, which newestEvent then reads.
    mp_logging = static_cast<int>(lisp::makeFixnum(1));
    start_check = 0;
    for (int i = 0; i < 3; ++i) {
      os_test::RecordInMemory& r = records_[i];
      r.words[0] = tr::kHeader;
      r.at(tr::kProfilingExclusion) = lisp::makeFixnum(0);
      r.at(tr::kRegistryIndex) = static_cast<uint32_t>(i);
      r.at(tr::kState) = tr::kStateRunning;
      uint32_t id = 0;
      // A lambda with no captures converts to the plain function pointer that createThread takes;
      // each thread spins on done_ until TearDown.
      handles_[i] = platform::createThread(
          [](void* done) -> uint32_t {
            while (!static_cast<std::atomic<bool>*>(done)->load()) {
            }
            return 0;
          },
          &done_, 0, &id);
      ASSERT_NE(handles_[i], platform::kNoHandle);
      r.at(tr::kOsThreadHandle) = handles_[i];
      vxm_thread_control.registryTable[i] = r.raw();
    }
    vxm_thread_control.registryCount = 3;
    vxm_thread_control.heapOwnerIndex = -2;
  }
  void TearDown() override {
    // done_ is set before the waits, and each wait succeeds only if the tests left no thread
    // suspended.
    done_ = true;
    for (platform::Handle h : handles_) {
      EXPECT_EQ(platform::waitForAny({&h, 1}, 20000), 0);
      platform::closeHandle(h);
    }
    mp_logging = 0;
    lisp::registry::forgetRegistry();
  }
  // The thread's suspend count, left as it was.
  int32_t suspendCount(int i) {
    // suspendThread returns the previous count, and the resume undoes this extra suspension, so a
    // result of 1 means one suspension is still held by the code under test.
    const int32_t count = platform::suspendThread(handles_[i]);
    platform::resumeThread(handles_[i]);
    return count;
  }
  static std::pair<uint32_t, uint32_t> newestEvent() {
    // In these tests, a thread found by the search logs code 15 with its index, while the
    // heap-owner path logs 14 with the owner index, or -2 when nothing is chosen.
    return {vxm_mplog_last_entry->code, vxm_mplog_last_entry->value};
  }
  struct Choice {
    uint32_t thread, resumeBoth, other;
    uint32_t* record;
  };
  Choice choose() {
    Choice c{};
    // Returns the chosen handle, or 0 if none is chosen, and fills the resume flag, the other
    // handle and the record pointer.
    c.thread = thread_to_profile(0, &c.resumeBoth, &c.other, &c.record);
    return c;
  }

  std::atomic<bool> done_{false};
  os_test::RecordInMemory records_[3];
  platform::Handle handles_[3] = {};
};

TEST_F(ThreadChoice, TheSearchGoesRoundTheRegistryFromWhereItStopped) {
  testing_support::Watchdog watchdog("thread choice", 60s);
  // Each call resumes the search after the thread chosen last, so the choices go 0, 1, 2 and wrap
  // back to 0. Each chosen thread is suspended once and freezes the registry until
  // finish_thread_to_profile.
  for (int expected : {0, 1, 2, 0}) {
    const Choice c = choose();
    ASSERT_EQ(c.thread, handles_[expected]);
    EXPECT_EQ(c.record, records_[expected].raw());
    EXPECT_EQ(c.resumeBoth, 0u);
    EXPECT_EQ(newestEvent(), std::make_pair(uint32_t{15}, uint32_t(expected)));
    EXPECT_EQ(suspendCount(expected), 1);
    EXPECT_EQ(vxm_thread_control.freezeCount, 1);
    finish_thread_to_profile(c.thread, c.resumeBoth, c.other);
    EXPECT_EQ(suspendCount(expected), 0);
    EXPECT_EQ(vxm_thread_control.freezeCount, 0);
  }
}

TEST_F(ThreadChoice, AProfiledHeapOwnerIsChosenFirst) {
  testing_support::Watchdog watchdog("thread choice", 60s);
  vxm_thread_control.heapOwnerIndex = 1;
  const Choice c = choose();
  EXPECT_EQ(c.thread, handles_[1]);
  // An owner that is not excluded is itself the thread chosen; with resumeBoth 0, finish resumes
  // it only once.
  EXPECT_EQ(c.other, handles_[1]);
  EXPECT_EQ(c.resumeBoth, 0u);
  EXPECT_EQ(newestEvent(), std::make_pair(uint32_t{14}, uint32_t{1}));
  finish_thread_to_profile(c.thread, c.resumeBoth, c.other);
  EXPECT_EQ(suspendCount(1), 0);
  EXPECT_EQ(vxm_thread_control.freezeCount, 0);
}

TEST_F(ThreadChoice, AnExcludedHeapOwnerStaysSuspendedBesideTheChosenThreadAndBothAreResumed) {
  testing_support::Watchdog watchdog("thread choice", 60s);
  vxm_thread_control.heapOwnerIndex = 0;
  records_[0].at(tr::kProfilingExclusion) = lisp::makeFixnum(1);
  const Choice c = choose();
  // The excluded owner 0 is skipped, so the search picks 1. The owner is reported as the other
  // thread and stays suspended until finish.
  ASSERT_EQ(c.thread, handles_[1]);
  EXPECT_EQ(c.other, handles_[0]);
  EXPECT_EQ(c.resumeBoth, 1u);  // the flag as stored: 1
  EXPECT_EQ(suspendCount(0), 1);
  EXPECT_EQ(suspendCount(1), 1);
  finish_thread_to_profile(c.thread, c.resumeBoth, c.other);
  EXPECT_EQ(suspendCount(0), 0);  // resumed although bit 1 of the flag is clear
  EXPECT_EQ(suspendCount(1), 0);
}

TEST_F(ThreadChoice, NoneEligibleOrACallbackInProgressChoosesNothing) {
  testing_support::Watchdog watchdog("thread choice", 60s);
  vxm_thread_control.heapOwnerIndex = 0;
  for (auto& r : records_) r.at(tr::kProfilingExclusion) = lisp::makeFixnum(1);
  records_[2].at(tr::kProfilingExclusion) = lisp::makeFixnum(0);
  // Thread 2 is not excluded but has state 3, so no thread qualifies. The suspended owner is
  // resumed before the empty result is returned.
  records_[2].at(tr::kState) = 3;  // not running, waiting or ready
  EXPECT_EQ(choose().thread, 0u);
  EXPECT_EQ(newestEvent(), std::make_pair(uint32_t{14}, uint32_t(-2)));
  EXPECT_EQ(suspendCount(0), 0);  // the owner was resumed
  EXPECT_EQ(vxm_thread_control.freezeCount, 0);

  records_[2].at(tr::kState) = tr::kStateRunning;
  // With the environment's thread in the callback-done state, the call returns before trying
  // anything, so the log sequence stays unchanged.
  vxm_thread_control.environmentIndex = 1;
  records_[1].at(tr::kState) = tr::kStateCallbackDone;
  const uint32_t sequence = mplog_sequence;
  EXPECT_EQ(choose().thread, 0u);
  EXPECT_EQ(mplog_sequence, sequence);  // nothing tried, nothing logged
  EXPECT_EQ(vxm_thread_control.freezeCount, 0);
}

// ---- space samples ----

__attribute__((noinline)) uint32_t allocateThrough(int levels, uint32_t bytes) {
  // Each level is one more frame of this function below the allocation, so five levels give the
  // space sample at least five frames.
  if (levels == 0) return other_from_new_xsmp(bytes);
  const uint32_t object = allocateThrough(levels - 1, bytes);
  asm volatile("" ::: "memory");  // no tail call: each level keeps its frame
  return object;
}

TEST_F(Profiling, ALargeAllocationGivesOneSampleAndAnEmptyOneForEachFurtherPage) {
  // With heapOwnerIndex 0, record_ is the heap owner, and the calling thread's stack is walked for
  // its space samples.
  vxm_thread_control.heapOwnerIndex = 0;  // the calling thread owns the heap
  ASSERT_EQ(start_profiler(2, 100, 10, 0, dataPath_.c_str(), indexPath_.c_str()), 2);
  // The stack base is set to this frame, so each walk stops at the test body.
  record_.at(tr::kStackBase) = address(__builtin_frame_address(0));
  start_sampling();
  EXPECT_EQ(pageallochook, space_record_stack);
  allocateThrough(5, 20000);
  EXPECT_EQ(pageallochook, space_record_stack);  // put back after the sample
  stop_sampling();
  EXPECT_EQ(pageallochook, nullptr);
  // One 20000-byte allocation produces three samples: the first carries the stack, and the two
  // that follow add no frames but repeat the same depth and stack.
  EXPECT_EQ(stop_profiler(), 3);
  const auto read = readProfile(dataPath_, indexPath_);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3u);
  const Sample& first = (*read)[0];
  EXPECT_GE(first.depth, 5u);
  EXPECT_EQ(first.added, first.depth);
  EXPECT_EQ(first.tag, 3);
  for (const Sample& empty : {(*read)[1], (*read)[2]}) {
    EXPECT_EQ(empty.added, 0u);
    EXPECT_EQ(empty.depth, first.depth);
    EXPECT_EQ(empty.tag, 3);
    EXPECT_EQ(empty.stack, first.stack);
  }
}

TEST_F(Profiling, SpaceSamplesStopAtTheLimitAndSkipExcludedThreads) {
  vxm_thread_control.heapOwnerIndex = 0;
  record_.at(tr::kStackBase) = address(__builtin_frame_address(0));
  ASSERT_EQ(start_profiler(2, 2, 10, 0, dataPath_.c_str(), indexPath_.c_str()), 2);
  // While the owner is excluded, its allocations are not sampled; the first allocateThrough
  // therefore adds nothing.
  record_.at(tr::kProfilingExclusion) = lisp::makeFixnum(1);
  start_sampling();
  allocateThrough(5, 20000);
  EXPECT_EQ(profiler_samples_collected, 0);
  record_.at(tr::kProfilingExclusion) = lisp::makeFixnum(0);
  // This allocation would give three samples, but the limit of 2 turns the profiler off after the
  // second and also removes the hook.
  allocateThrough(5, 20000);  // the limit of 2 comes first
  EXPECT_EQ(profiler_samples_collected, 2);
  EXPECT_EQ(profiler_type, lisp::profiler::kOff);
  EXPECT_EQ(pageallochook, nullptr);
  const auto read = readProfile(dataPath_, indexPath_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), 2u);
}

// ---- pcs the profiler refuses ----

TEST_F(Profiling, PcsInsideOtherSharedObjectsAreNotSampled) {
  buildFunctions();
  // The loaded objects are read first, so that ok_addr_to_profile can tell which shared object a
  // pc falls in.
  lisp::profiler::readLoadedObjects();
  const struct {
    const char* what;
    uint32_t pc;
    int expected;
  } cases[] = {
      {"heap code", lisp::objectOf<lisp::FunctionObject>(functions_[2])->start + 4, 1},
      {"the runtime", address(reinterpret_cast<const void*>(&ok_addr_to_profile)), 1},
      {"the exception filter's first bytes",
       address(reinterpret_cast<const void*>(&lisp_exception_filter)) + 99, 0},
      {"past them", address(reinterpret_cast<const void*>(&lisp_exception_filter)) + 100, 1},
      {"the test program", address(reinterpret_cast<const void*>(&allocateThrough)), 1},
      {"the C library", address(dlsym(RTLD_DEFAULT, "write")), 0},
      {"the C++ library", address(dlsym(RTLD_DEFAULT, "_ZNSt6chrono3_V212steady_clock3nowEv")), 0},
  };
  for (const auto& c : cases) {
    // A zero pc would mean dlsym failed to find the symbol, and the case would prove nothing.
    ASSERT_NE(c.pc, 0u) << c.what;
    platform::ThreadContext context{};
    context.eip = c.pc;
    EXPECT_EQ(ok_addr_to_profile(&context), c.expected) << c.what;
  }
}

// ---- process time ----

TEST(ProcessTime, VirtualSleepCountsProcessorTimeOfTheProcess) {
  virtual_sleep(0);  // at once, with the process idle
  // A negative time also returns at once.
  virtual_sleep(-5);
  std::atomic<bool> done{false};
  // The busy thread makes the process use processor time, so the 60 ms of virtual sleep can pass.
  std::thread busy([&] {
    while (!done.load()) {
    }
  });
  uint64_t before = 0, after = 0;
  get_total_process_time(&before);
  virtual_sleep(60);
  get_total_process_time(&after);
  done = true;
  busy.join();
  // 60 ms in 100-ns units is 600000.
  EXPECT_GE(after - before, 60u * 10000);  // 100 ns units
}

// ---- the host system ----

int failingUname(void*) {
  // Stands in for readHostName to make the version read fail.
  return -1;
}
// Stands in for processorIdentifies to report a processor that cannot identify itself.
bool noCpuid() {
  return false;
}

TEST(HostSystem, TheNtFamilyWithItsChosenVersion) {
  determine_host_os();
  // The normal path sets host_os to 1, the version to 6.1, and the 9x question to 1.
  EXPECT_EQ(host_os, 1);
  EXPECT_EQ(sy_win_major_version(), 6);
  EXPECT_EQ(sy_win_minor_version(), 1);
  EXPECT_EQ(sy_win95p(), 1);
}

// The words assume the 9x family, but the 9x question answers 1: only a
// system that reports the 9x family gets 0.
TEST(HostSystem, AFailingVersionReadAssumesThe9xFamily) {
  // The hook is saved and restored, and the failure sleep is set to 0 so the test does not wait.
  // After restoring, the real read again gives 1 for the 9x question.
  const auto saved = pt::readHostName;
  pt::readHostName = failingUname;
  pt::versionFailureSleepSeconds = 0;
  testing_support::captureStdout();
  determine_host_os();
  EXPECT_EQ(testing_support::capturedStdout(), "GetVersionEx failed; assuming win95\n");
  EXPECT_EQ(host_os, 2);
  EXPECT_EQ(sy_win_major_version(), 4);
  EXPECT_EQ(sy_win_minor_version(), 0);
  EXPECT_EQ(sy_win95p(), 1);
  pt::readHostName = saved;
  determine_host_os();
  EXPECT_EQ(sy_win95p(), 1);
}

TEST(HostSystem, AProcessorWithoutIdentificationEndsTheLisp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The replacement hook exists only in the child process. The child must exit with status 1 and
  // write the message to stderr.
  EXPECT_EXIT(
      {
        pt::processorIdentifies = noCpuid;
        determine_host_os();
      },
      testing::ExitedWithCode(1),
      "Vexmora CL: CPU is identified as an i386; at least an i486 is required.");
}

}  // namespace
