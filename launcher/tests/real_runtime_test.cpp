// lunvarra_host over the real runtime library, used as a person uses it: on
// a terminal of its own (keys typed, the screen read back) or with input
// piped in and closed later. Every run is bounded: a program that hangs
// fails its test instead of stopping the suite.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launcher/tests/real_runtime_runs.h"
#include "testing/fasl_writer.h"
#include "testing/terminal_screen.h"
#include "testing/watchdog.h"

namespace {

using namespace real_runtime_runs;

// In front of the real runtime: holds the Lisp's start and end, reads a
// typed line as the Lisp exits (tests/runtime_relay.cpp).
const std::string kRelay = RELAY_PATH;

constexpr char kInterrupt[] = "\x03";
// The console handles keys in order: once it shows the window minimised,
// the keys typed before Ctrl+Z have been handled.
constexpr char kMinimise[] = "\x1a";
constexpr char kMinimised[] = "[console: minimised";
constexpr auto kTestLimit = 240s;

class RealRuntime : public RealRuntimeRun {
 protected:
  RealRuntime() : RealRuntimeRun("lunvarra_real") {}

  fs::path missingImage() const { return root_ / "images" / "nothere.vxi"; }
  fs::path garbageImage() const { return root_ / "garbage.vxi"; }

  // A file that is no image: bytes of a simple generator, none of them the
  // image magic at the front.
  void writeGarbageImage() const {
    std::ofstream file(garbageImage(), std::ios::binary);
    uint32_t state = 12345;
    for (int i = 0; i < 3000; ++i) {
      state = state * 1103515245u + 12345u;
      file.put(static_cast<char>(i == 0 ? 0x55 : state >> 24));
    }
  }

  // A start-up bundle whose fasl is cut in half: the build says so and the
  // Lisp ends with status 1 after its heaps were laid out.
  fs::path writeCutStartupBundle() const {
    std::vector<uint8_t> fasl = startup_image::startupFasl(false);
    fasl.resize(fasl.size() / 2);
    const fs::path bundle = home() / "files.vxb";
    EXPECT_TRUE(testing_support::writeFileBytes(
        bundle.string(), testing_support::faslBundle({{startup_image::kStartupFaslName,
                                                       startup_image::kTimestamp, fasl}})));
    return bundle;
  }

  void twoTrayClicks(bool secondOnceUp);

  testing_support::Watchdog watchdog_{"a run of lunvarra_host over the real runtime", kTestLimit};
};

// ---- a start that fails, then the input closes ----

struct FailedStartCase {
  const char* name;
  bool garbage;  // a file that is no image, else no file at all
  const char* runtimeSays;
};

void PrintTo(const FailedStartCase& c, std::ostream* out) {
  *out << c.name;
}

class FailedStart : public RealRuntime, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStart, EndsWhenItsPipedInputCloses) {
  const FailedStartCase& c = GetParam();
  if (c.garbage) writeGarbageImage();
  const fs::path image = c.garbage ? garbageImage() : missingImage();
  InteractiveRun run(kHost, {"-I", image.string()}, options(false));
  ASSERT_TRUE(run.started());
  const size_t said = expectOutput(run, c.runtimeSays);
  expectOutput(run, kFailedStatusLine, said == std::string::npos ? 0 : said);
  // The console pauses on the error status; the input's end closes it.
  run.closeInput();
  expectCleanEnd(run, kImageFailure);
}

TEST_P(FailedStart, EndsWhenTheTerminalClosesTheConsole) {
  const FailedStartCase& c = GetParam();
  if (c.garbage) writeGarbageImage();
  const fs::path image = c.garbage ? garbageImage() : missingImage();
  InteractiveRun run(kHost, {"-I", image.string()}, options(true));
  ASSERT_TRUE(run.started());
  expectOutput(run, kFailedStatusLine);
  run.type(kClose);
  expectCleanEnd(run, kImageFailure);
}

INSTANTIATE_TEST_SUITE_P(
    Images, FailedStart,
    ::testing::Values(FailedStartCase{"Missing", false, "Could not find image file"},
                      FailedStartCase{"Garbage", true, "Could not restore the image file"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the image-name prompt on a terminal ----

TEST_F(RealRuntime, InterruptsAtThePromptAreIgnoredAndATypedNameIsTakenWhole) {
  const std::string name = missingImage().string();
  // What the row shows: a tab in the name as the spaces to its stop.
  const std::string shown = testing_support::TerminalScreen::rowShowing(kPrompt + name);
  InteractiveOptions wide = options(true);
  wide.columns = std::max(wide.columns, static_cast<int>(shown.size()) + 20);  // on one row
  InteractiveRun run(kHost, {}, wide);
  ASSERT_TRUE(run.started());
  expectOutput(run, kPrompt);
  // No Lisp exists yet to take them.
  run.type(kInterrupt);
  run.type(kInterrupt);
  run.type(name + kEnter);
  const size_t told = expectOutput(run, "Could not restore the image file:");
  expectOutput(run, "    " + name + ".", told == std::string::npos ? 0 : told);
  expectOutput(run, kFailedStatusLine);
  run.type(kClose);
  expectCleanEnd(run, kImageFailure);

  // The prompt stayed on the screen, with the name typed behind it, once.
  const std::vector<std::string> screen = run.screenLines();
  EXPECT_EQ(std::count(screen.begin(), screen.end(), shown), 1) << run.output();
}

// Typed ahead, before the prompt is up (as the launcher starts, maybe still
// in the terminal's line mode): the name and its Enter are the prompt's
// answer, whole.
TEST_F(RealRuntime, ANameTypedBeforeThePromptShowsIsItsAnswer) {
  InteractiveRun run(kHost, {}, options(true));
  ASSERT_TRUE(run.started());
  const std::string name = missingImage().string();
  run.type(name + kEnter);
  const size_t told = expectOutput(run, "Could not restore the image file:");
  expectOutput(run, "    " + name + ".", told == std::string::npos ? 0 : told);
  expectOutput(run, kFailedStatusLine);
  run.type(kClose);
  expectCleanEnd(run, kImageFailure);
}

TEST_F(RealRuntime, ANameTypedAtThePromptStartsThatImage) {
  const fs::path image = root_ / "images" / "typed.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;

  InteractiveRun run(kHost, {}, options(true));
  ASSERT_TRUE(run.started());
  expectOutput(run, kPrompt);
  run.type(image.string() + kEnter);
  expectOutput(run, statusLine(startup_image::kRebornStatus));
  run.type(kClose);
  expectCleanEnd(run, startup_image::kRebornStatus);
}

// ---- the end of input at the image-name prompt ----

// Piped input that ends, at once or after the prompt is up: nobody will
// type a name, so there is no image to load.
TEST_F(RealRuntime, EndOfPipedInputAtThePromptMeansNoImage) {
  for (const bool promptFirst : {false, true}) {
    SCOPED_TRACE(promptFirst ? "input ends at the prompt" : "input ends at the start");
    InteractiveRun run(kHost, {}, options(false));
    ASSERT_TRUE(run.started());
    if (promptFirst) expectOutput(run, kPrompt);
    run.closeInput();
    const size_t said = expectOutput(run, "No lisp image to load.");
    expectOutput(run, statusLine(1), said == std::string::npos ? 0 : said);
    expectCleanEnd(run, 1);
  }
}

// Ctrl+D at the prompt on a terminal ends the typed input the same way;
// the console then pauses on the error status until it is closed.
TEST_F(RealRuntime, CtrlDAtThePromptMeansNoImage) {
  InteractiveRun run(kHost, {}, options(true));
  ASSERT_TRUE(run.started());
  expectOutput(run, kPrompt);
  run.type(kClose);
  const size_t said = expectOutput(run, "No lisp image to load.");
  expectOutput(run, statusLine(1), said == std::string::npos ? 0 : said);
  run.type(kClose);
  expectCleanEnd(run, 1);
}

// ---- the close button ----

// With +Cx the close button (Ctrl+D) is disabled while the Lisp's start
// runs: the prompt stays and takes a typed name. When the Lisp has ended
// the Close item is enabled again and Ctrl+D closes the pause.
TEST_F(RealRuntime, WithCloseDisabledCtrlDDoesNotCloseUntilTheLispHasEnded) {
  InteractiveRun run(kHost, {"+Cx"}, options(true));
  ASSERT_TRUE(run.started());
  expectOutput(run, "Close greyed");
  const size_t prompt = expectOutput(run, kPrompt);
  run.type(std::string(kClose) + kClose);
  // Time for a close that did act to end the prompt before a name comes.
  std::this_thread::sleep_for(1s);
  const std::string name = missingImage().string();
  run.type(name + kEnter);
  const size_t told = expectOutput(
      run, "Could not restore the image file:", prompt == std::string::npos ? 0 : prompt);
  expectOutput(run, "    " + name + ".", told == std::string::npos ? 0 : told);
  expectOutput(run, kFailedStatusLine);
  run.type(kClose);
  expectCleanEnd(run, kImageFailure);
  EXPECT_EQ(run.output().find("No lisp image to load."), std::string::npos) << run.output();
}

// ---- a script is the Lisp's input, not the answer to the prompt ----

TEST_F(RealRuntime, WithAScriptThePromptTakesTheTypedName) {
  const fs::path script = root_ / "script.lisp";
  std::ofstream(script) << "(print \"hello\")\n";
  InteractiveRun run(kHost, {"+s", script.string()}, options(true));
  ASSERT_TRUE(run.started());
  expectOutput(run, kPrompt);
  const std::string name = missingImage().string();
  run.type(name + kEnter);
  const size_t told = expectOutput(run, "Could not restore the image file:");
  expectOutput(run, "    " + name + ".", told == std::string::npos ? 0 : told);
  expectOutput(run, kFailedStatusLine);
  run.type(kClose);
  expectCleanEnd(run, kImageFailure);
  EXPECT_EQ(run.output().find("hello"), std::string::npos) << run.output();
}

// ---- the tray menu ----

// Two Ctrl+T in a row open one menu, whether the second click is queued
// before the menu took the keys (both in one write) or comes once the menu
// is up: either way it leaves the one menu open. After the pick the console
// loop runs again (Ctrl+A, which only it handles, selects all), and a typed
// name reaches the runtime.
TEST_F(RealRuntime, TwoTrayClicksInARowOpenOneMenu) {
  for (const bool secondOnceUp : {false, true}) {
    SCOPED_TRACE(secondOnceUp ? "the second click once the menu is up" : "both in one write");
    twoTrayClicks(secondOnceUp);
  }
}

void RealRuntime::twoTrayClicks(bool secondOnceUp) {
  InteractiveRun run(kHost, {}, options(true));
  ASSERT_TRUE(run.started());
  const size_t prompt = expectOutput(run, kPrompt);
  run.type(secondOnceUp ? "\x14" : "\x14\x14");
  const size_t menu =
      expectOutput(run, "No, do not exit Lisp", prompt == std::string::npos ? 0 : prompt);
  if (secondOnceUp) run.type("\x14");
  run.type("2");  // Hide: the pick shows that the menu was still open
  const size_t from = expectOutput(run, "[console: hidden", menu == std::string::npos ? 0 : menu);
  ASSERT_NE(from, std::string::npos);
  // A key typed while a menu is still open closes it with no pick; given
  // time to close, the pick's menu is gone before the first Ctrl+A, so a
  // second menu behind it would be left open. Then Ctrl+A until the console
  // shows everything selected.
  std::this_thread::sleep_for(500ms);
  bool selected = false;
  for (int i = 0; i < 30 && !selected; ++i) {
    run.type("\x01");
    selected = run.awaitOutput("all selected", 1s, from) != std::string::npos;
  }
  EXPECT_TRUE(selected) << "the console loop did not come back:\n" << run.output();
  run.type(missingImage().string() + kEnter);
  expectOutput(run, kFailedStatusLine, from);
  run.type(kClose);
  expectCleanEnd(run, kImageFailure);
}

// ---- Ctrl+C once the Lisp has ended ----

struct AfterTheEndCase {
  const char* name;
  bool throughTheTray;  // the tray menu's Interrupt item, else Ctrl+C
};

void PrintTo(const AfterTheEndCase& c, std::ostream* out) {
  *out << c.name;
}

class InterruptAfterTheEnd : public RealRuntime,
                             public ::testing::WithParamInterface<AfterTheEndCase> {};

// The Lisp has ended and its heaps are given back while the console
// pauses: an interrupt has nobody to reach and changes nothing.
TEST_P(InterruptAfterTheEnd, DoesNothingAndThePauseEndsWithTheLispsStatus) {
  const fs::path bundle = writeCutStartupBundle();
  InteractiveRun run(kHost, {"+p", "-build", "-H", home().string(), "-B", bundle.string()},
                     options(true));
  ASSERT_TRUE(run.started());
  const size_t ended = expectOutput(run, statusLine(1));
  if (GetParam().throughTheTray) {
    run.type("\x14");  // Ctrl+T: the tray menu
    expectOutput(run, "Interrupt Lisp", ended == std::string::npos ? 0 : ended);
    run.type("3");
    // Keys typed while the menu is still open pick nothing: Ctrl+D until
    // the menu has gone and the console closes.
    for (int i = 0; i < 30 && !run.awaitEnd(1s).ended; ++i) run.type(kClose);
  } else {
    run.type(std::string(kInterrupt) + kInterrupt + kInterrupt);
    run.type(kClose);
  }
  expectCleanEnd(run, 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, InterruptAfterTheEnd,
                         ::testing::Values(AfterTheEndCase{"CtrlC", false},
                                           AfterTheEndCase{"TrayMenu", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Ctrl+C while an image is read ----

// Interrupts typed while the image is read in (-Im) are dropped until its
// heap is in place; later ones reach the Lisp. Every run ends with the
// restored Lisp's status, also with Ctrl+C in the pause behind it. The Lisp
// thread reads the image while the console comes up, so bursts of three
// start once the terminal takes keys (the console is shown) and at
// different moments of the restore behind that. Bursts of five and ten
// would force a break once the restored Lisp runs, which this small world
// (it has no condition function) cannot answer; they come while the start
// is held, before any Lisp exists, and must leave the start unharmed. Such
// bursts once the Lisp has asked to exit are the next test's.
TEST_F(RealRuntime, InterruptsWhileAnImageIsReadDoNoHarm) {
  const fs::path image = root_ / "images" / "read.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  const fs::path gate = root_ / "read-gate";
  struct Case {
    int presses;
    std::chrono::milliseconds delay;
    bool startHeld;
  };
  const Case cases[] = {{3, 0ms, false},   {3, 20ms, false}, {3, 50ms, false},
                        {3, 150ms, false}, {5, 0ms, true},   {10, 0ms, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.presses) + " presses after " + std::to_string(c.delay.count()) +
                 " ms" + (c.startHeld ? ", the start held" : ""));
    fs::remove(gate);
    InteractiveOptions start = options(true);
    if (c.startHeld) start.environment.emplace_back("RELAY_HOLD_START", gate.string());
    InteractiveRun run(kHost, {"+d", kRelay, "-Im", image.string()}, start);
    ASSERT_TRUE(run.started());
    const size_t shown = expectOutput(run, "[console: shown");
    std::this_thread::sleep_for(c.delay);
    if (c.startHeld) {
      run.type(std::string(c.presses, kInterrupt[0]) + kMinimise);
      expectOutput(run, kMinimised, shown == std::string::npos ? 0 : shown);
      std::ofstream(gate) << "go\n";
    } else {
      run.type(std::string(c.presses, kInterrupt[0]));
    }
    expectOutput(run, statusLine(startup_image::kRebornStatus));
    run.type(kInterrupt);
    run.type(kClose);
    expectCleanEnd(run, startup_image::kRebornStatus);
  }
}

// ---- a Lisp that has asked to exit ----

// Once the Lisp has asked to exit, Ctrl+C does nothing to it however often
// it is pressed (the fifth would otherwise force a break): its thread is
// held in its end while the keys come, then ends with the Lisp's status.
TEST_F(RealRuntime, InterruptsAfterTheLispAskedToExitDoNothing) {
  const fs::path image = root_ / "images" / "exit.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  const fs::path gate = root_ / "exit-gate";
  for (const int presses : {5, 10}) {
    SCOPED_TRACE(std::to_string(presses) + " presses");
    fs::remove(gate);
    InteractiveOptions start = options(true);
    start.environment.emplace_back("RELAY_HOLD_EXIT", gate.string());
    InteractiveRun run(kHost, {"+d", kRelay, "-Im", image.string()}, start);
    ASSERT_TRUE(run.started());
    const size_t exiting = expectOutput(run, "relay: exiting");
    run.type(std::string(presses, kInterrupt[0]) + kMinimise);
    expectOutput(run, kMinimised, exiting == std::string::npos ? 0 : exiting);
    std::ofstream(gate) << "go\n";
    expectOutput(run, statusLine(startup_image::kRebornStatus));
    run.type(kClose);
    expectCleanEnd(run, startup_image::kRebornStatus);
  }
}

// ---- a close before the Lisp exists ----

// Ctrl+D while the Lisp is on its way (its start held, the console just
// up, the image being read) waits for the Lisp like any queued command:
// the line typed afterwards still reaches it. Only at the image-name prompt
// does a close mean "no image".
TEST_F(RealRuntime, ACloseBeforeTheLispExistsLeavesItsInputOpen) {
  const fs::path image = root_ / "images" / "close.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  const fs::path gate = root_ / "start-gate";
  struct Case {
    const char* name;
    bool startHeld;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"start held", true, 0ms},
      {"as the console appears", false, 0ms},
      {"while the image is read", false, 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(gate);
    InteractiveOptions start = options(true);
    start.environment.emplace_back("RELAY_READ", "1");
    if (c.startHeld) start.environment.emplace_back("RELAY_HOLD_START", gate.string());
    InteractiveRun run(kHost, {"+d", kRelay, "-Im", image.string()}, start);
    ASSERT_TRUE(run.started());
    const size_t shown = expectOutput(run, "[console: shown");
    std::this_thread::sleep_for(c.delay);
    run.type(std::string(kClose) + kMinimise);
    expectOutput(run, kMinimised, shown == std::string::npos ? 0 : shown);
    std::ofstream(gate) << "go\n";
    const size_t reading = expectOutput(run, "relay: reading");
    run.type(std::string("typed") + kEnter);
    expectOutput(run, "relay: read [typed]", reading == std::string::npos ? 0 : reading);
    expectOutput(run, statusLine(startup_image::kRebornStatus));
    run.type(kClose);
    expectCleanEnd(run, startup_image::kRebornStatus);
  }
}

// ---- piped input that ends right behind its lines ----

// Every line piped in reaches the Lisp, in order, and the end of input right
// behind them ends its input: whether the input has ended before the Lisp's
// start (held), while the image is read, or as the Lisp starts reading.
TEST_F(RealRuntime, PipedLinesReachTheLispInOrderAndTheirEndEndsItsInput) {
  const fs::path image = root_ / "images" / "piped.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  const fs::path gate = root_ / "piped-gate";
  struct Case {
    const char* name;
    const char* restore;
    bool startHeld;
  };
  const Case cases[] = {
      {"the start held", "-Im", true},
      {"the image read", "-Im", false},
      {"the image mapped", "-I", false},
  };
  const std::vector<std::string> lines = {"one", "two", "three", "four"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(gate);
    InteractiveOptions start = options(false);
    start.environment.emplace_back("RELAY_READ", std::to_string(lines.size() + 1));
    if (c.startHeld) start.environment.emplace_back("RELAY_HOLD_START", gate.string());
    InteractiveRun run(kHost, {"+d", kRelay, c.restore, image.string()}, start);
    ASSERT_TRUE(run.started());
    std::string piped;
    for (const std::string& line : lines) piped += line + "\n";
    run.type(piped);
    run.closeInput();
    if (c.startHeld) {
      // The console shows the end of input as its close being kept for the
      // Lisp; give the reader time to have seen it before the start goes on.
      std::this_thread::sleep_for(300ms);
      std::ofstream(gate) << "go\n";
    }
    size_t at = expectOutput(run, "relay: reading");
    for (const std::string& line : lines)
      at = expectOutput(run, "relay: read [" + line + "]\n", at == std::string::npos ? 0 : at);
    at = expectOutput(run, "relay: input ended", at == std::string::npos ? 0 : at);
    expectOutput(run, statusLine(startup_image::kRebornStatus), at == std::string::npos ? 0 : at);
    expectCleanEnd(run, startup_image::kRebornStatus);
  }
}

// Two quick Ctrl+D at the prompt: the first means "no image", the second,
// which comes while the start ends, closes the console's pause.
TEST_F(RealRuntime, TwoQuickClosesAtThePromptEndTheConsole) {
  InteractiveRun run(kHost, {}, options(true));
  ASSERT_TRUE(run.started());
  expectOutput(run, kPrompt);
  run.type(std::string(kClose) + kClose);
  expectOutput(run, "No lisp image to load.");
  expectCleanEnd(run, 1);
}

// ---- the terminal after any end ----

// A process killed by a signal while the console holds the terminal (keys
// one by one, no echo, no signal keys) leaves the terminal's mode as the
// terminal had it: the guard puts it back once it sees the process gone, so
// the mode is waited for (bounded), not read at the reap.
TEST_F(RealRuntime, AKilledProcessLeavesTheTerminalsModeAsItFoundIt) {
  // A new terminal's line editing, echo, signal keys and input mapping.
  constexpr tcflag_t kCookedLocal = ICANON | ECHO | ISIG | IEXTEN;
  constexpr tcflag_t kCookedInput = ICRNL | IXON;
  for (const int signal : {SIGKILL, SIGTERM, SIGABRT}) {
    SCOPED_TRACE(std::string("killed by ") + strsignal(signal));
    InteractiveRun run(kHost, {}, options(true));
    ASSERT_TRUE(run.started());
    expectOutput(run, kPrompt);
    termios held{};
    ASSERT_TRUE(run.terminalMode(&held));
    EXPECT_EQ(held.c_lflag & kCookedLocal, 0u);
    run.sendSignal(signal);
    const InteractiveEnd end = run.awaitEnd(kLimit);
    EXPECT_TRUE(end.ended && end.terminatingSignal == signal) << endOf(end);
    termios left{};
    const auto until = std::chrono::steady_clock::now() + kLimit;
    do {
      ASSERT_TRUE(run.terminalMode(&left));
      if ((left.c_lflag & kCookedLocal) == kCookedLocal) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(left.c_lflag & kCookedLocal, kCookedLocal);
    EXPECT_EQ(left.c_iflag & kCookedInput, kCookedInput);
  }
}

// A shell's own mode, set as soon as it has reaped the launcher: line
// editing without echo, unlike both the launcher's raw mode and the mode
// the terminal had when the launcher started.
termios shellMode(const termios& cooked) {
  termios mode = cooked;
  mode.c_lflag &= ~ECHO;
  return mode;
}

struct ReaperView {
  termios atReap{};
  bool read = false;
  termios cooked{};
};
ReaperView reaper_view;

// The reaper reads the mode the launcher left at its end, then sets its own.
void readThenSetShellMode(InteractiveRun& run) {
  reaper_view.read = run.terminalMode(&reaper_view.atReap);
  const termios own = shellMode(reaper_view.cooked);
  run.setTerminalMode(own);
}

bool rawMode(const termios& mode) {
  return (mode.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

// Every end the process can see puts the terminal back before the process
// ends: at the reap the mode is the one it found, and a shell that sets its
// own mode at the reap keeps it.
TEST_F(RealRuntime, TheTerminalIsBackAtTheReapAndTheShellsModeStays) {
  for (const int signal : {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGUSR1}) {
    SCOPED_TRACE(std::string("killed by ") + strsignal(signal));
    InteractiveRun run(kHost, {}, options(true));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.terminalMode(&reaper_view.cooked));
    expectOutput(run, kPrompt);
    termios held{};
    ASSERT_TRUE(run.terminalMode(&held));
    ASSERT_TRUE(rawMode(held));
    // The mode the launcher found: the terminal's before it started.
    reaper_view.read = false;
    run.sendSignal(signal);
    const InteractiveEnd end = run.awaitReap(kLimit, readThenSetShellMode);
    EXPECT_TRUE(end.ended && end.terminatingSignal == signal) << endOf(end);
    ASSERT_TRUE(reaper_view.read);
    EXPECT_EQ(reaper_view.atReap.c_lflag, reaper_view.cooked.c_lflag);
    EXPECT_EQ(reaper_view.atReap.c_iflag, reaper_view.cooked.c_iflag);
    // Every holder of the terminal (the guard too) has gone.
    run.awaitEnd(kLimit);
    termios left{};
    ASSERT_TRUE(run.terminalMode(&left));
    const termios own = shellMode(reaper_view.cooked);
    EXPECT_EQ(left.c_lflag, own.c_lflag);
    EXPECT_EQ(left.c_iflag, own.c_iflag);
  }
}

// SIGKILL gives no last words: the guard puts the mode back once it sees
// the process gone (the killed-process test above), but never over a mode
// that is no longer the launcher's raw mode. Killed while stopped, after the
// shell has set its own mode, the shell's mode stays.
TEST_F(RealRuntime, AKillLeavesAModeTheShellSetAlone) {
  InteractiveRun run(kHost, {}, options(true));
  ASSERT_TRUE(run.started());
  termios cooked{};
  ASSERT_TRUE(run.terminalMode(&cooked));
  expectOutput(run, kPrompt);
  run.sendSignal(SIGSTOP);
  ASSERT_TRUE(run.awaitStop(kLimit));
  const termios own = shellMode(cooked);
  ASSERT_TRUE(run.setTerminalMode(own));
  run.sendSignal(SIGKILL);
  const InteractiveEnd end = run.awaitEnd(kLimit);  // the guard gone too
  EXPECT_TRUE(end.ended && end.terminatingSignal == SIGKILL) << endOf(end);
  termios left{};
  ASSERT_TRUE(run.terminalMode(&left));
  EXPECT_EQ(left.c_lflag, own.c_lflag);
  EXPECT_EQ(left.c_iflag, own.c_iflag);
}

// A stop (SIGTSTP, or SIGSTOP, which cannot be caught) and a continue:
// while stopped the shell has the terminal in its own mode; once the
// process goes on the console takes the keys again (Ctrl+Z minimises, a
// key the terminal's line mode would take as a stop).
TEST_F(RealRuntime, AfterAStopAndAContinueTheConsoleTakesTheKeysAgain) {
  for (const int signal : {SIGSTOP, SIGTSTP}) {
    SCOPED_TRACE(strsignal(signal));
    InteractiveRun run(kHost, {}, options(true));
    ASSERT_TRUE(run.started());
    termios cooked{};
    ASSERT_TRUE(run.terminalMode(&cooked));
    const size_t prompt = expectOutput(run, kPrompt);
    run.sendSignal(signal);
    ASSERT_TRUE(run.awaitStop(kLimit)) << endOf(run.awaitEnd(0ms));
    termios stopped{};
    ASSERT_TRUE(run.terminalMode(&stopped));
    if (signal == SIGTSTP) {
      EXPECT_FALSE(rawMode(stopped));
    }
    run.setTerminalMode(shellMode(cooked));  // the shell's line editing meanwhile
    run.sendSignal(SIGCONT);
    termios again{};
    const auto until = std::chrono::steady_clock::now() + kLimit;
    do {
      ASSERT_TRUE(run.terminalMode(&again));
      if (rawMode(again)) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_TRUE(rawMode(again));
    run.type(kMinimise);
    expectOutput(run, kMinimised, prompt == std::string::npos ? 0 : prompt);
    run.type(kClose);
    expectOutput(run, "No lisp image to load.");
    run.type(kClose);
    expectCleanEnd(run, 1);
  }
}

// ---- Ctrl+C at a person's speed while the restored Lisp runs ----

// Presses from the moment the console is up until the pause: the image is
// read, the Lisp restored, and the Lisp runs (it reads a line as it exits)
// while they come. Key repeat presses about 30 times a second the whole
// time; bursts of 5-10 come at moments drawn from a fixed seed, one of them
// while the Lisp reads. However many reach the Lisp, its line is read, it
// ends with its own status, and at the reap the terminal is in the mode it
// was found in.
TEST_F(RealRuntime, CtrlCAtAPersonsSpeedWhileTheRestoredLispRunsDoesNoHarm) {
  const fs::path image = root_ / "images" / "pressed.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    bool keyRepeat;  // else bursts
    unsigned seed;
  };
  const Case cases[] = {{"key repeat", true, 0},
                        {"bursts", false, 20261212},
                        {"bursts", false, 7},
                        {"bursts", false, 90210}};
  constexpr auto kRepeatPeriod = 33ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (seed " + std::to_string(c.seed) + ")");
    std::mt19937 draw(c.seed);
    const auto moment = [&](int upToMs) {
      return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, upToMs)(draw));
    };
    const auto burst = [&] {
      return std::string(std::uniform_int_distribution<int>(5, 10)(draw), kInterrupt[0]);
    };
    const fs::path signals = root_ / "signals.txt";
    fs::remove(signals);
    InteractiveOptions start = options(true);
    start.environment.emplace_back("RELAY_READ", "1");
    start.environment.emplace_back("RELAY_SIGNALS", signals.string());
    InteractiveRun run(kHost, {"+d", kRelay, "-Im", image.string()}, start);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.terminalMode(&reaper_view.cooked));
    const size_t shown = expectOutput(run, "[console: shown");
    ASSERT_NE(shown, std::string::npos);
    const std::string status = statusLine(startup_image::kRebornStatus);
    size_t reading = std::string::npos;
    if (c.keyRepeat) {
      // Until the Lisp reads, then 20 more while it reads, the line, and on
      // until the pause shows the status; every wait bounded.
      int whileReading = 0;
      bool typed = false;
      const auto until = std::chrono::steady_clock::now() + kLimit;
      while (run.awaitOutput(status, kRepeatPeriod, shown) == std::string::npos &&
             std::chrono::steady_clock::now() < until) {
        run.type(kInterrupt);
        if (reading == std::string::npos) reading = run.awaitOutput("relay: reading", 0ms, shown);
        if (reading != std::string::npos && !typed && ++whileReading == 20) {
          run.type(std::string("typed") + kEnter);
          typed = true;
        }
      }
    } else {
      std::this_thread::sleep_for(moment(400));
      run.type(burst());
      reading = expectOutput(run, "relay: reading", shown);
      std::this_thread::sleep_for(moment(300));
      run.type(burst());
      std::this_thread::sleep_for(moment(200));
      run.type(std::string("typed") + kEnter);
    }
    ASSERT_NE(reading, std::string::npos) << run.output();
    expectOutput(run, "relay: read [typed]", reading);
    expectOutput(run, status, reading);
    run.type(std::string(3, kInterrupt[0]) + kClose);
    reaper_view.read = false;
    const InteractiveEnd end = run.awaitReap(kLimit, readThenSetShellMode);
    EXPECT_TRUE(end.ended && end.terminatingSignal == 0 &&
                end.exitStatus == startup_image::kRebornStatus)
        << endOf(end) << "; output:\n"
        << run.output();
    ASSERT_TRUE(reaper_view.read);
    EXPECT_EQ(reaper_view.atReap.c_lflag, reaper_view.cooked.c_lflag);
    EXPECT_EQ(reaper_view.atReap.c_iflag, reaper_view.cooked.c_iflag);
    run.awaitEnd(kLimit);
    // The presses while it read reached the running Lisp (at least a burst's).
    std::ifstream recorded(signals);
    const std::string calls((std::istreambuf_iterator<char>(recorded)),
                            std::istreambuf_iterator<char>());
    EXPECT_GE(std::count(calls.begin(), calls.end(), '\n'), 5) << calls;
  }
}

// ---- a close typed right behind the image name ----

// The name, Enter and Ctrl+D in one write, as a paste gives them: the name
// means a Lisp is coming, so the close is that Lisp's and its input stays
// open (a line typed later reaches it) and its interrupts reach it.
TEST_F(RealRuntime, ACloseTypedBehindTheImageNameIsTheComingLisps) {
  const fs::path image = root_ / "images" / "behind.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  const fs::path signals = root_ / "signals.txt";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(signals);
    InteractiveOptions start = options(true);
    start.environment.emplace_back("RELAY_READ", "1");
    start.environment.emplace_back("RELAY_SIGNALS", signals.string());
    InteractiveRun run(kHost, {"+d", kRelay}, start);
    ASSERT_TRUE(run.started());
    const size_t prompt = expectOutput(run, kPrompt);
    run.type(image.string() + kEnter + kClose);
    const size_t reading =
        expectOutput(run, "relay: reading", prompt == std::string::npos ? 0 : prompt);
    run.type(std::string(3, kInterrupt[0]));
    run.type(std::string("typed") + kEnter);
    expectOutput(run, "relay: read [typed]", reading == std::string::npos ? 0 : reading);
    expectOutput(run, statusLine(startup_image::kRebornStatus));
    run.type(kClose);
    expectCleanEnd(run, startup_image::kRebornStatus);
    std::ifstream recorded(signals);
    std::string calls((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
    EXPECT_EQ(calls, "signal 2\nsignal 2\nsignal 2\n");
  }
}

// ---- standard input a terminal, standard output elsewhere ----

// The terminal keeps its line mode; its interrupt key is the console's
// interrupt (it reaches the Lisp, which ends with its own status), and
// Ctrl+D at a line's start ends the input.
TEST_F(RealRuntime, WithOutputRedirectedCtrlCInterruptsTheLispAndCtrlDEndsTheInput) {
  const fs::path image = root_ / "images" / "redirected.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  const fs::path signals = root_ / "signals.txt";
  const fs::path out = root_ / "out.txt";
  InteractiveOptions start = options(true);
  start.environment.emplace_back("RELAY_READ", "1");
  start.environment.emplace_back("RELAY_SIGNALS", signals.string());
  start.environment.emplace_back("OUT", out.string());
  InteractiveRun run(
      "/bin/sh",
      {"-c", "exec \"$0\" \"$@\" > \"$OUT\"", kHost, "+d", kRelay, "-Im", image.string()}, start);
  ASSERT_TRUE(run.started());
  const auto written = [&](const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      std::ifstream file(out);
      const std::string now((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
      if (now.find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "no \"" << text << "\" in:\n" << now;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  termios mode{};
  written("relay: reading");
  ASSERT_TRUE(run.terminalMode(&mode));
  EXPECT_FALSE(rawMode(mode));
  run.type(kInterrupt);
  // The interrupt is told to the Lisp before the line is typed.
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!fs::exists(signals) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  run.type("typed\n");
  written("relay: read [typed]");
  written(statusLine(startup_image::kRebornStatus));
  run.type(kClose);  // at a line's start: the end of input closes the pause
  expectCleanEnd(run, startup_image::kRebornStatus);
  std::ifstream recorded(signals);
  std::string calls((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
  EXPECT_EQ(calls, "signal 2\n");
}

// Output to a pipe that closes early: the console's writes fail, the Lisp
// goes on and the process ends with its status, not by SIGPIPE. The Lisp's
// end is held until the reader has gone; then the status line is written
// into the closed pipe.
TEST_F(RealRuntime, OutputToAPipeThatClosesEarlyLeavesTheLispsStatus) {
  const fs::path image = root_ / "images" / "piped-out.vxi";
  buildImage(image);
  if (HasFatalFailure()) return;
  const fs::path gate = root_ / "gate";
  struct Case {
    const char* name;
    const char* console;
    const char* holdVariable;
    const char* reader;
  };
  const Case cases[] = {
      {"console", "+M", "RELAY_HOLD_EXIT", "head -c 10 > /dev/null"},
  };
  const char* given = std::getenv(kRuntimeVariable);
  const std::string saved = given ? given : "";
  setenv(kRuntimeVariable, kRuntime.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(gate);
    setenv(c.holdVariable, gate.string().c_str(), 1);
    testing_support::ProgramOptions start;
    start.workingDirectory = root_.string();
    const testing_support::ProgramRun r = testing_support::runProgram(
        "/bin/bash",
        {"-c",
         "\"$0\" $1 +d \"$2\" -Im \"$3\" | { " + std::string(c.reader) +
             "; exec 0<&-; : > \"$4\"; }; echo \"status ${PIPESTATUS[0]}\"",
         kHost, c.console, kRelay, image.string(), gate.string()},
        start);
    unsetenv(c.holdVariable);
    EXPECT_EQ(r.standardOutput, "status " + std::to_string(startup_image::kRebornStatus) + "\n")
        << r.standardError;
  }
  if (given)
    setenv(kRuntimeVariable, saved.c_str(), 1);
  else
    unsetenv(kRuntimeVariable);
}

// ---- where a start-up failure is told ----

// With a console the reason comes in the console, ahead of the status line;
// without one it stays on standard error, where scripts read it.
TEST_F(RealRuntime, AnImageNotFoundIsToldInTheConsoleOrWithoutOneOnStandardError) {
  const char* given = std::getenv(kRuntimeVariable);
  const std::string saved = given ? given : "";
  setenv(kRuntimeVariable, kRuntime.c_str(), 1);
  testing_support::ProgramOptions start;
  start.workingDirectory = root_.string();
  const std::string told = "Could not find image file " + missingImage().string() + ".";
  const testing_support::ProgramRun console =
      testing_support::runProgram(kHost, {"+M", "-I", missingImage().string()}, start);
  const testing_support::ProgramRun plain =
      testing_support::runProgram(kHost, {"+c", "-I", missingImage().string()}, start);
  if (given)
    setenv(kRuntimeVariable, saved.c_str(), 1);
  else
    unsetenv(kRuntimeVariable);

  EXPECT_EQ(console.exitStatus, kImageFailure);
  const size_t inConsole = console.standardOutput.find(told);
  EXPECT_NE(inConsole, std::string::npos) << console.standardOutput;
  EXPECT_LT(inConsole, console.standardOutput.find(kFailedStatusLine)) << console.standardOutput;
  EXPECT_EQ(console.standardError.find(told), std::string::npos) << console.standardError;

  EXPECT_EQ(plain.exitStatus, kImageFailure);
  EXPECT_NE(plain.standardError.find(told), std::string::npos) << plain.standardError;
}

// A build option refused with a console up is told in the console, ahead of
// the status line, as without one it is told on standard error; so is an
// option only warned about.
TEST_F(RealRuntime, RefusedBuildOptionsAreToldInTheConsole) {
  const std::string longName(600, 'n');
  const std::string missingBundle = (root_ / "nothere.vxb").string();
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string told;
  } cases[] = {
      {"a size that is no number", {"-n", "abc"}, "illegal multiplier for size: c\n"},
      {"a size missing", {"-n"}, "missing size after -n\n"},
      {"a reserve too large", {"-r", "3000000"}, "illegal size: 3000000\n"},
      {"a bundle name too long", {"-B", longName}, "File name too long: " + longName},
      {"a pure library name too long", {"-c", longName}, "File name too long: " + longName},
      {"a sample file name too long",
       {"-Ps", longName, "sizes"},
       "File name too long: " + longName},
      {"a size below nothing", {"-n", "-5"}, "illegal size: -5\n"},
      {"an option only warned about", {"-Fz", "-B", missingBundle}, "ignoring -Fz\n"},
  };
  const char* given = std::getenv(kRuntimeVariable);
  const std::string saved = given ? given : "";
  setenv(kRuntimeVariable, kRuntime.c_str(), 1);
  testing_support::ProgramOptions start;
  start.workingDirectory = root_.string();
  std::vector<testing_support::ProgramRun> runs;
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"+M", "-build", "-H", home().string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    runs.push_back(testing_support::runProgram(kHost, arguments, start));
  }
  if (given)
    setenv(kRuntimeVariable, saved.c_str(), 1);
  else
    unsetenv(kRuntimeVariable);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const testing_support::ProgramRun& run = runs[i];
    EXPECT_EQ(run.exitStatus, 1);
    const size_t inConsole = run.standardOutput.find(cases[i].told);
    EXPECT_NE(inConsole, std::string::npos) << run.standardOutput;
    EXPECT_LT(inConsole, run.standardOutput.find(statusLine(1))) << run.standardOutput;
    EXPECT_EQ(run.standardError.find(cases[i].told), std::string::npos) << run.standardError;
  }
}

// ---- without a console ----
// ---- without a console ----

// The build's messages come from the runtime's console printer (descriptor
// 1) and from the C library's standard output alike: without a console both
// reach the process's standard output. The failure that ends the build goes
// to standard error.
TEST_F(RealRuntime, ABuildWithACutStartupFaslSaysWhyOnStandardError) {
  std::vector<uint8_t> fasl = startup_image::startupFasl(false);
  fasl.resize(fasl.size() / 2);
  const fs::path bundle = home() / "files.vxb";
  ASSERT_TRUE(testing_support::writeFileBytes(
      bundle.string(), testing_support::faslBundle(
                           {{startup_image::kStartupFaslName, startup_image::kTimestamp, fasl}})));
  const char* given = std::getenv(kRuntimeVariable);
  const std::string saved = given ? given : "";
  setenv(kRuntimeVariable, kRuntime.c_str(), 1);
  testing_support::ProgramOptions start;
  start.workingDirectory = root_.string();
  const testing_support::ProgramRun run = testing_support::runProgram(
      kHost, {"+c", "-build", "-H", home().string(), "-B", bundle.string()}, start);
  if (given)
    setenv(kRuntimeVariable, saved.c_str(), 1);
  else
    unsetenv(kRuntimeVariable);

  const std::string& out = run.standardOutput;
  EXPECT_EQ(run.exitStatus, 1) << "stdout:\n" << out << "stderr:\n" << run.standardError;
  const size_t read = out.find("; fasl from bundle: sys/startup.fasl\n");
  ASSERT_NE(read, std::string::npos) << out;
  EXPECT_EQ(run.standardError, "Could not start lisp build!\n");
  EXPECT_EQ(out.find("Could not start lisp build!"), std::string::npos) << out;
}

// A start-up fasl that makes the symbol "a" and then evaluates, calls or
// builds with it before anything defines it: the error comes before the
// Lisp's error functions exist. The build ends as a failed start-up load
// does, with its report and status 1, instead of faulting through the empty
// error-function word until the stack runs out.
TEST_F(RealRuntime, AnErrorInTheStartupFaslBeforeTheErrorFunctionsExistEndsTheBuild) {
  const uint8_t kItems[] = {15, 34, 36, 54};  // evalit, evallispobj, array header, funcallit
  const char* given = std::getenv(kRuntimeVariable);
  const std::string saved = given ? given : "";
  setenv(kRuntimeVariable, kRuntime.c_str(), 1);
  for (const uint8_t item : kItems) {
    SCOPED_TRACE(testing::Message() << "item " << +item);
    testing_support::FaslWriter fasl;
    fasl.commentLine("start-up fasl that errs at once").segment(startup_image::kTimestamp);
    fasl.machineId(0, 61, 31, 0x405);
    fasl.symbol(u"a", 0).code(item).done();
    const fs::path bundle = home() / "b.vxb";
    ASSERT_TRUE(testing_support::writeFileBytes(
        bundle.string(), testing_support::faslBundle({{startup_image::kStartupFaslName,
                                                       startup_image::kTimestamp, fasl.bytes()}})));
    testing_support::ProgramOptions start;
    start.workingDirectory = root_.string();
    const testing_support::ProgramRun run = testing_support::runProgram(
        kHost, {"+c", "-build", "-H", home().string(), "-B", bundle.string()}, start);
    const std::string& out = run.standardOutput;
    EXPECT_EQ(run.terminatingSignal, 0);
    EXPECT_EQ(run.exitStatus, 1) << "stdout:\n" << out << "stderr:\n" << run.standardError;
    EXPECT_NE(out.find("; fasl from bundle: sys/startup.fasl\n"), std::string::npos) << out;
    EXPECT_NE(run.standardError.find("Could not start lisp build!\n"), std::string::npos)
        << "what ends the process goes to standard error: " << run.standardError;
  }
  if (given)
    setenv(kRuntimeVariable, saved.c_str(), 1);
  else
    unsetenv(kRuntimeVariable);
}

}  // namespace
