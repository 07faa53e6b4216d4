// The console controls over a test console window, the splash copies and the
// running marker.

#include "runtime/os/host_record_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/message_queue.h"
#include "platform/window_look.h"
#include "runtime/load/startup.h"
#include "runtime/os/host_allocator.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/temp_path.h"

namespace {

uint32_t addressWord(const void* address) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

uint32_t ignoreMessages(platform::Handle, uint32_t, uint32_t, uint32_t) {
  return 0;
}

// The launcher's side: a host record with a console window owned by this
// thread, and the launcher words the options record points at.
class ConsoleControls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so TearDown can put the host record pointer back once setup_redir has pointed the
    // services at record_.
    savedRecord_ = redir;
    // The message queue must exist before the window is created, and paintMessages reads from it
    // later.
    platform::ensureMessageQueue();
    window_ = platform::createWindow(ignoreMessages);
    // The window gets a system menu so that the close item and the min/max bits have a menu and
    // style to change.
    platform::setWindowStyle(window_, platform::kStyleSystemMenu);
    record_.consoleWindow = window_;
    setup_redir(&record_);
    // Each launcher word holds the address of a fixture field. The services write through it, and
    // the tests read the field.
    lisp_disable_close_button = addressWord(&closeButtonMode_);
    lisp_minimize_state = addressWord(&minimiseState_);
    lisp_console_max = addressWord(&consoleMax_);
    lisp_console_shrink_slop = addressWord(&shrinkSlop_);
    lisp_running_on_win9x = addressWord(&windows9x_);
    // TitleAndTrayIcon expects this value back as 4194304 in the tray start call.
    lisp_ourhInstance = 0x400000;
    start_lisp_tray_icon = addressWord(reinterpret_cast<void*>(&startTray));
    kill_lisp_tray_icon = addressWord(reinterpret_cast<void*>(&killTray));
    // The call log is a static that outlives each test, so it is emptied here.
    trayCalls().clear();
    // Messages queued while the window was created are thrown away, so that paint counts start at
    // zero.
    drainMessages();
  }
  void TearDown() override {
    // Every launcher word is zeroed so that no later code writes through a pointer into this ended
    // fixture.
    for (uint32_t* word : {&lisp_disable_close_button, &lisp_minimize_state, &lisp_console_max,
                           &lisp_console_shrink_slop, &lisp_running_on_win9x, &lisp_ourhInstance,
                           &start_lisp_tray_icon, &kill_lisp_tray_icon})
      *word = 0;
    platform::closeHandle(window_);
    redir = savedRecord_;
  }

  // This is a function-local static because startTray and killTray are plain functions stored by
  // address. They cannot reach a fixture instance.
  static std::string& trayCalls() {
    static std::string calls;
    return calls;
  }
  static void startTray(uint32_t instance, uint32_t window) {
    trayCalls() += "start " + std::to_string(instance) + " " + std::to_string(window) + ";";
  }
  static void killTray(uint32_t window) { trayCalls() += "kill " + std::to_string(window) + ";"; }

  platform::WindowLook look() {
    platform::WindowLook look;
    EXPECT_TRUE(platform::readWindowLook(window_, &look));
    return look;
  }
  // Empties the whole queue and counts only the non-client paints whose wParam is 1. Every other
  // message is discarded, so each call starts the count again.
  int paintMessages() {
    int paints = 0;
    platform::Message message;
    while (platform::peekMessage(&message, true))
      if (message.message == platform::kNonClientPaint && message.wParam == 1) ++paints;
    return paints;
  }
  void drainMessages() { paintMessages(); }

  host::HostRecord record_{};
  uint32_t* savedRecord_ = nullptr;
  platform::Handle window_ = platform::kNoHandle;
  // None of the services writes -7, so a field still at -7 shows that its launcher word was
  // untouched. windows9x_ starts at 0, so the size tests take the non-9x path.
  int32_t closeButtonMode_ = -7, minimiseState_ = -7, consoleMax_ = -7, shrinkSlop_ = -7,
          windows9x_ = 0;
};

TEST_F(ConsoleControls, ShowHidesOrShowsAndBringsToTheFront) {
  EXPECT_EQ(sy_maybe_show_console(platform::kShow), 0);
  EXPECT_EQ(look().show, platform::ShowState::Shown);
  EXPECT_TRUE(look().foreground);
  platform::Handle other = platform::createWindow(ignoreMessages);
  // Another window takes the foreground, so the test can check that hiding does not bring the
  // console back to the front.
  platform::bringToForeground(other);
  EXPECT_EQ(sy_maybe_show_console(platform::kShowHide), 1);
  EXPECT_EQ(look().show, platform::ShowState::Hidden);
  EXPECT_FALSE(look().foreground);
  platform::closeHandle(other);
}

TEST_F(ConsoleControls, CloseButtonModesGreyTheCloseItemAndTellTheLauncher) {
  sy_maybe_disable_close_button(1);
  // Mode 1 makes the close item both greyed and disabled, and writes the mode through
  // lisp_disable_close_button.
  EXPECT_EQ(look().closeItemState, platform::kMenuGreyed | platform::kMenuDisabled);
  EXPECT_EQ(closeButtonMode_, 1);
  sy_maybe_disable_close_button(0);
  EXPECT_EQ(look().closeItemState, 0u);
  EXPECT_EQ(closeButtonMode_, 0);
  sy_maybe_disable_close_button(1);
  // Enabling undoes an earlier disable in the same way as mode 0, in both the menu and the
  // launcher word.
  sy_maybe_enable_close_button();
  EXPECT_EQ(look().closeItemState, 0u);
  EXPECT_EQ(closeButtonMode_, 0);
}

TEST_F(ConsoleControls, MinMaxStateSetsStyleBitsAndAsksForOneFramePaint) {
  // As traced here, (1, 1) adds the minimise box and writes 1 to the launcher. Later, (2, 0)
  // clears the maximise box and leaves the launcher word alone.
  sy_maybe_set_minmax_state(1, 1);
  EXPECT_EQ(look().style, platform::kStyleSystemMenu | platform::kStyleMinimiseBox);
  EXPECT_EQ(minimiseState_, 1);
  // Each change posts exactly one non-client paint with wParam 1.
  EXPECT_EQ(paintMessages(), 1);
  // The maximise box is set directly, so the next call has a bit to clear.
  platform::setWindowStyle(window_, platform::kStyleSystemMenu | platform::kStyleMaximiseBox);
  sy_maybe_set_minmax_state(2, 0);
  EXPECT_EQ(look().style, platform::kStyleSystemMenu);
  EXPECT_EQ(minimiseState_, 1);  // only the minimise box goes to the launcher
  EXPECT_EQ(paintMessages(), 1);
  // Without a system menu nothing changes.
  platform::setWindowStyle(window_, 0);
  sy_maybe_set_minmax_state(1, 0);
  EXPECT_EQ(look().style, 0u);
  EXPECT_EQ(paintMessages(), 0);
}

TEST_F(ConsoleControls, ConsoleSizeIsAtLeast2000WithSlopOfFifteenPercent) {
  struct Case {
    int32_t asked, limit, slop;
  };
  // Worked cases: 100 is raised to 2000, with slop 300 (15% of 2000). 10001 is kept, with slop
  // 1500 (15% of 10001 is 1500.15, truncated). -5 is raised to 2000, like any request under the
  // floor.
  for (const Case& c : {Case{100, 2000, 300}, Case{10001, 10001, 1500}, Case{-5, 2000, 300}}) {
    sy_maybe_set_console_size(c.asked);
    EXPECT_EQ(consoleMax_, c.limit) << c.asked;
    EXPECT_EQ(shrinkSlop_, c.slop) << c.asked;
  }
  // Not on the 9x family.
  windows9x_ = 1;
  // The 2000 checked here is the value left by the last case above; the 9x call did not write
  // 50000.
  sy_maybe_set_console_size(50000);
  EXPECT_EQ(consoleMax_, 2000);
}

TEST_F(ConsoleControls, TitleAndTrayIcon) {
  sy_maybe_set_console_title("Lisp");
  EXPECT_EQ(look().text, "Lisp");
  sy_tray_icon_control(1);
  sy_tray_icon_control(0);
  // 4194304 is the 0x400000 set in lisp_ourhInstance. The console window handle follows it: a 1
  // starts the tray icon and a 0 kills it.
  EXPECT_EQ(trayCalls(), "start 4194304 " + std::to_string(window_) + ";kill " +
                             std::to_string(window_) + ";");
}

TEST_F(ConsoleControls, WithoutAConsoleWindowNothingChanges) {
  // Only the record loses its window. The window itself stays, so look() can still compare its
  // state before and after.
  record_.consoleWindow = 0;
  const platform::WindowLook before = look();
  EXPECT_EQ(sy_maybe_show_console(platform::kShow), 0);
  sy_maybe_disable_close_button(1);
  sy_maybe_enable_close_button();
  sy_tray_icon_control(1);
  sy_maybe_set_minmax_state(1, 1);
  sy_maybe_set_console_size(100);
  sy_maybe_set_console_title("x");
  const platform::WindowLook after = look();
  EXPECT_EQ(after.show, before.show);
  EXPECT_EQ(after.foreground, before.foreground);
  EXPECT_EQ(after.text, before.text);
  EXPECT_EQ(after.style, before.style);
  EXPECT_EQ(after.closeItemState, before.closeItemState);
  EXPECT_EQ(trayCalls(), "");
  EXPECT_EQ(paintMessages(), 0);
  // Every launcher word is still -7, so no service wrote through one.
  for (int32_t word : {closeButtonMode_, minimiseState_, consoleMax_, shrinkSlop_})
    EXPECT_EQ(word, -7);
}

// ---- splash copies ----

// Counts the blocks it hands out that are still live, and keeps what it was
// given back.
struct CountingAllocator {
  // These are statics because the allocator is installed as two plain function pointers, which
  // cannot carry state.
  static std::set<void*>& live() {
    static std::set<void*> blocks;
    return blocks;
  }
  static std::vector<const void*>& released() {
    static std::vector<const void*> blocks;
    return blocks;
  }
  static bool& failing() {
    static bool fail = false;
    return fail;
  }
  static void* allocate(size_t bytes) {
    // While failing is set, every allocation returns null without touching the live set.
    if (failing()) return nullptr;
    void* block = std::malloc(bytes);
    live().insert(block);
    return block;
  }
  static void release(void* block) {
    // ASSERT_EQ returns from this function on failure, so a block that was never handed out is
    // reported and never passed to free.
    ASSERT_EQ(live().erase(block), 1u) << "freed a block it did not hand out";
    released().push_back(block);
    std::free(block);
  }
};

class SplashCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRecord_ = redir;
    setup_redir(&record_);
    CountingAllocator::live().clear();
    CountingAllocator::released().clear();
    CountingAllocator::failing() = false;
    // Installed so that every copy sy_set_splash makes or frees goes through the counter.
    lisp::os::setHostAllocator({CountingAllocator::allocate, CountingAllocator::release});
  }
  void TearDown() override {
    // Leaves no copy behind for the next test.
    record_.splashBlock = reinterpret_cast<void*>(1);
    sy_set_splash(nullptr, 0, nullptr, 0);
    // The host allocator is cleared so that later tests do not call into the counter.
    lisp::os::setHostAllocator({nullptr, nullptr});
    redir = savedRecord_;
  }
  host::HostRecord record_{};
  uint32_t* savedRecord_ = nullptr;
};

TEST_F(SplashCopies, TheLaunchersBlockIsKeptAndEarlierCopiesAreFreed) {
  static const char launcherBlock[] = "launcher's bitmap";
  // This block is static and did not come from the allocator. Releasing it would trip the check in
  // CountingAllocator::release.
  record_.splashBlock = launcherBlock;
  record_.splashBlockLength = sizeof launcherBlock;
  // The call returns the length of the second block: 7 here, and 1 in the second call below.
  EXPECT_EQ(sy_set_splash("first", 5, "second!", 7), 7);
  EXPECT_EQ(CountingAllocator::live().size(), 2u);  // the launcher's block was not released
  EXPECT_EQ(std::string(static_cast<const char*>(record_.splashBlock), 5), "first");
  EXPECT_EQ(record_.splashBlockLength, 5u);
  EXPECT_EQ(std::string(static_cast<const char*>(record_.secondSplashBlock), 7), "second!");
  EXPECT_EQ(record_.secondSplashBlockLength, 7u);

  const std::vector<const void*> firstCopies = {record_.splashBlock, record_.secondSplashBlock};
  EXPECT_EQ(sy_set_splash("again", 5, "x", 1), 1);
  EXPECT_EQ(CountingAllocator::live().size(), 2u);
  // The second call releases exactly the two earlier copies, the first splash before the second.
  EXPECT_EQ(CountingAllocator::released(), firstCopies);
}

TEST_F(SplashCopies, FailuresAndBadArgumentsReturnZero) {
  CountingAllocator::failing() = true;
  // An allocation failure returns 0 and leaves splashBlock at the null the zeroed record started
  // with.
  EXPECT_EQ(sy_set_splash("first", 5, "second", 6), 0);
  EXPECT_EQ(record_.splashBlock, nullptr);
  CountingAllocator::failing() = false;
  // A negative length or a null source returns 0. The empty live set then shows that none of the
  // three failed calls kept a block.
  EXPECT_EQ(sy_set_splash("first", -1, "second", 6), 0);
  EXPECT_EQ(sy_set_splash(nullptr, 5, "second", 6), 0);
  EXPECT_TRUE(CountingAllocator::live().empty());
  // With no host record at all, the call returns 0.
  redir = nullptr;
  EXPECT_EQ(sy_set_splash("first", 5, "second", 6), 0);
}

// A source that runs into a hole fails the call and leaves the splash and
// its copies as they were, with no new copy behind.
TEST_F(SplashCopies, ASourceRunningIntoAHoleKeepsTheSplash) {
  ASSERT_EQ(sy_set_splash("first", 5, "second", 6), 6);
  const void* firstBefore = record_.splashBlock;
  const void* secondBefore = record_.secondSplashBlock;
  // Reading 100 bytes from this source runs past its readable bytes into the unmapped page behind
  // them.
  testing_support::BufferBeforeAHole source(3);
  ASSERT_NE(source.data(), nullptr);
  EXPECT_EQ(sy_set_splash("again", 5, source.data(), 100), 0);
  EXPECT_EQ(sy_set_splash(source.data(), 100, "x", 1), 0);
  EXPECT_EQ(record_.splashBlock, firstBefore);
  EXPECT_EQ(record_.secondSplashBlock, secondBefore);
  EXPECT_EQ(std::string(static_cast<const char*>(record_.splashBlock), 5), "first");
  EXPECT_EQ(record_.secondSplashBlockLength, 6u);
  // Still only two live blocks: the failed calls freed any copy they had made.
  EXPECT_EQ(CountingAllocator::live().size(), 2u);
}

// ---- the running marker ----

TEST(RunningMarker, AnotherProcessSeesItHeldWhileAnyLispLives) {
  const std::string directory = testing_support::processTempPath("marker");
  // The result of mkdir is not checked, so an existing directory is reused.
  mkdir(directory.c_str(), 0700);
  const std::string path = directory + "/Global_VexmoraCommonLispMutex.lock";
  // The pipe lets the child report whether it took the marker before the parent probes the lock.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    const int32_t marker = lisp::os::takeRunningMarker(directory.c_str());
    const char answer = marker > 0 ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    // pause keeps the child, and the lock it holds, alive until the SIGKILL below.
    pause();
    _exit(0);
  }
  // With its write end closed, the parent's read sees end-of-file if the child dies without
  // writing, rather than blocking.
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  const int probe = open(path.c_str(), O_RDWR);
  ASSERT_GE(probe, 0);
  // The parent takes the marker too while the child holds it, so the holds can be shared. Only the
  // exclusive, non-blocking probe is refused.
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // A second Lisp takes it too, and keeps it held after the first has ended.
  const int32_t second = lisp::os::takeRunningMarker(directory.c_str());
  EXPECT_GT(second, 0);

  // SIGKILL ends the child without cleanup. The kernel drops the child's hold when its descriptor
  // closes.
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1) << "the second Lisp still runs";
  // The positive result is a descriptor. Closing it gives up the last hold, so the probe's
  // exclusive lock then succeeds.
  close(second);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);
  close(ready[0]);
  unlink(path.c_str());
  rmdir(directory.c_str());
}

// A link under the marker's name is never followed: no marker, and
// nothing is created or opened where it leads.
TEST(RunningMarker, ALinkUnderItsNameIsNotFollowed) {
  const std::string directory = testing_support::processTempPath("linked-marker");
  mkdir(directory.c_str(), 0700);
  const std::string path = directory + "/Global_VexmoraCommonLispMutex.lock";
  const std::string target = directory + "/elsewhere";
  // The link points at a path that does not exist yet.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(lisp::os::takeRunningMarker(directory.c_str()), 0);
  struct stat status {};
  // A failing stat shows that the target was never created through the link.
  EXPECT_NE(stat(target.c_str(), &status), 0) << "no file made through the link";
  unlink(path.c_str());
  rmdir(directory.c_str());
}

}  // namespace
