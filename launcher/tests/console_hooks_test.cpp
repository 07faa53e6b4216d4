/*
 * Checks how the launcher's two host record forms, with a console and without one, handle reads,
 * writes, closes and readiness questions, and when they pass a call on to the runtime. The
 * runtime's entries in both forms are replaced by recording functions, so each test can see
 * whether a hook answered itself or forwarded the call, and with which descriptor. The HookTest
 * fixture saves both records and puts them back afterwards. It also resets the launch-time
 * descriptor table and makes console pair 0, whose queues carry console input and output. A table
 * of cases runs each operation through a form and checks the call made, the result and the error;
 * the remaining tests follow longer paths such as script input, the wake message and first use.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <thread>

#include "launcher/console_queues.h"
#include "launcher/host_records.h"
#include "platform/message_queue.h"
#include "platform/threads.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/watchdog.h"
#include "testing/temp_path.h"

namespace {

using namespace std::chrono_literals;
using host::HostRecord;
using launcher::console_host_record;
using launcher::no_console_host_record;
using testing_support::Watchdog;

// ---- recording stand-ins for the runtime's entries ----

enum class Called { None, Read, Write, Close, NoHang, PeekLoop, SingleEvent };

// What the recording functions saw: the last entry that ran with its descriptor and one argument,
// plus peek-loop calls and splash closes counted across calls.
struct Recording {
  Called called = Called::None;
  int32_t descriptor = 0;
  int32_t argument = 0;
  int peekLoopCalls = 0;
  int splashCloses = 0;
};
// The recording functions are plain function pointers with no context, so they report through this
// one global; SetUp clears it.
Recording recorded;

// Any forwarded read, write, close or readiness call returns this, so it stands apart from the
// hooks' own answers such as 1 for ready or the byte count written.
constexpr int32_t kRuntimeResult = 77;

int32_t standInRead(int32_t descriptor, char*, int32_t, int32_t*) {
  recorded.called = Called::Read;
  recorded.descriptor = descriptor;
  return kRuntimeResult;
}
int32_t standInWrite(int32_t descriptor, const char*, int32_t, int32_t*) {
  recorded.called = Called::Write;
  recorded.descriptor = descriptor;
  return kRuntimeResult;
}
int32_t standInClose(int32_t descriptor, int32_t*) {
  recorded.called = Called::Close;
  recorded.descriptor = descriptor;
  return kRuntimeResult;
}
// The descriptor is stored as the hook passed it, so a forwarded write-readiness question still
// shows the complemented form (~5 in the socket case).
int32_t standInNoHang(int32_t descriptor, int32_t*, int32_t wait) {
  recorded.called = Called::NoHang;
  recorded.descriptor = descriptor;
  recorded.argument = wait;
  return kRuntimeResult;
}
// Returns 5 and stores the mode; the call count lets the first-use test see that a second call
// went straight to this entry.
int32_t standInPeekLoop(int32_t mode) {
  recorded.called = Called::PeekLoop;
  recorded.argument = mode;
  ++recorded.peekLoopCalls;
  return 5;
}
int32_t standInSingleEvent() {
  recorded.called = Called::SingleEvent;
  return 6;
}
// Only counts; the script test expects 4 and the first-use test expects 1, then 2.
void standInCloseSplash() {
  ++recorded.splashCloses;
}

// Both forms with stand-ins in words 4-7 and 12-13, the launch-time table,
// pair 0 made; everything put back afterwards.
class HookTest : public ::testing::Test {
 protected:
  // The records are copied before they are overwritten. The table is reset under the console form,
  // and the mutex exists before the pair that uses it. Recording is cleared last, so every test
  // starts at None with zero counts.
  void SetUp() override {
    savedConsole_ = console_host_record;
    savedNoConsole_ = no_console_host_record;
    for (HostRecord* form : {&console_host_record, &no_console_host_record}) {
      form->win_read = standInRead;
      form->win_write = standInWrite;
      form->win_close = standInClose;
      form->win_no_hang = standInNoHang;
      form->peekLoopHook = standInPeekLoop;
      form->singleEventHook = standInSingleEvent;
    }
    launcher::current_host_record = &console_host_record;
    // Back to the launch layout (0-2 console, 3 null device, the rest free), undoing kinds set by
    // table cases or entries freed by closes in earlier tests.
    launcher::setup_pseudo_descriptor_table();
    mutex_ = platform::createMutex(false);
    // ASSERT in SetUp stops the test when pair 0 cannot be made, so no test runs without its
    // queues.
    ASSERT_TRUE(console::makePair(pair(), mutex_));
    recorded = Recording{};
  }
  void TearDown() override {
    // Freed even when the test already freed it through a close or the table's pairPresent false.
    console::freePair(pair());
    // The pair's mutex field is cleared before the mutex handle is closed, so pair 0 is not left
    // naming a closed handle.
    pair()->mutex = platform::kNoHandle;
    platform::closeHandle(mutex_);
    // Restoring whole records also removes entries a test installed, such as the runtime entries
    // from the first-use test.
    console_host_record = savedConsole_;
    no_console_host_record = savedNoConsole_;
    launcher::current_host_record = &console_host_record;
    launcher::close_splash_early = nullptr;
    launcher::runtime_message_peek_loop = nullptr;
    launcher::runtime_process_single_event = nullptr;
    // A script test can leave the script open; closing it and storing -1 makes later console reads
    // use pair 0's input queue.
    if (launcher::script_descriptor >= 0) ::close(launcher::script_descriptor);
    launcher::script_descriptor = -1;
  }
  static console::QueuePair* pair() { return console::consolePair(0); }
  // Reads 256 bytes at a time until readOutput gives 0 (empty) or -1 (no pair), so a freed pair
  // drains to "".
  static std::string drainOutput() {
    std::string out;
    char chunk[256];
    for (int32_t got; (got = console::readOutput(pair(), chunk, sizeof chunk)) > 0;)
      out.append(chunk, got);
    return out;
  }

  HostRecord savedConsole_{};
  HostRecord savedNoConsole_{};
  platform::Handle mutex_ = platform::kNoHandle;
};

// NoHangWrite passes ~descriptor: the readiness question marks writing by the complement, as
// decodeReadinessQuestion's rows show.
enum class Operation { Read, Write, Close, NoHangRead, NoHangWrite };

struct HookCase {
  const char* name;
  HostRecord* form;
  Operation operation;
  int32_t descriptor;
  // Only values of 0 or more are written into the table before the call.
  int kind;          // -1: as set up at launch
  bool pairPresent;  // false: pair 0 freed before the call
  const char* input;  // typed before the call, so a read does not wait
  Called expectedCall;
  int32_t expectedDescriptor;  // as the stand-in saw it
  int32_t expectedResult;
  int32_t expectedError;
};

// The write cases expect kLength back when the hook drops the bytes itself, and kRuntimeResult
// when it forwards them.
constexpr int32_t kLength = 6;  // every write sends "hello\n"

// Trace of "negative write lands on 4095": -7 is out of range, so the forwarded write reaches the
// recording function as 4095, and the hook returns its 77 with error 0. Readiness cases the hook
// answers itself return 1 (ready) or 0.
const HookCase kHookCases[] = {
    {"out of range read lands on 4095", &console_host_record, Operation::Read, 5000, -1, true,
     nullptr, Called::Read, 4095, kRuntimeResult, 0},
    {"negative write lands on 4095", &console_host_record, Operation::Write, -7, -1, true, nullptr,
     Called::Write, 4095, kRuntimeResult, 0},
    {"socket close goes to the runtime", &console_host_record, Operation::Close, 9,
     host::kKindSocket, true, nullptr, Called::Close, 9, kRuntimeResult, 0},
    {"runtime descriptor is ready at once", &console_host_record, Operation::NoHangRead, 4,
     host::kKindRuntimeDescriptor, true, nullptr, Called::None, 0, 1, 0},
    {"socket readiness forwarded unchanged", &console_host_record, Operation::NoHangWrite, 5,
     host::kKindSocket, true, nullptr, Called::NoHang, ~5, kRuntimeResult, 0},
    {"console writing is ready", &console_host_record, Operation::NoHangWrite, 2, -1, true,
     nullptr, Called::None, 0, 1, 0},
    {"console reading without input", &console_host_record, Operation::NoHangRead, 0, -1, true,
     nullptr, Called::None, 0, 0, 0},
    {"console reading with input", &console_host_record, Operation::NoHangRead, 0, -1, true, "x",
     Called::None, 0, 1, 0},
    {"console readiness without queues", &console_host_record, Operation::NoHangWrite, 2, -1,
     false, nullptr, Called::None, 0, -1, 9},
    {"console read takes typed input", &console_host_record, Operation::Read, 0, -1, true,
     "typed\n", Called::PeekLoop, 0, 6, 0},
    {"console read of a negative length", &console_host_record, Operation::Read, 0, -1, true,
     nullptr, Called::None, 0, -1, 22},
    {"console read without queues", &console_host_record, Operation::Read, 0, -1, false, nullptr,
     Called::None, 0, -1, 36},
    {"console write without queues", &console_host_record, Operation::Write, 2, -1, false,
     nullptr, Called::None, 0, -1, 9},
    {"descriptor 1 without queues is dropped", &console_host_record, Operation::Write, 1, -1,
     false, nullptr, Called::None, 0, kLength, 0},
    {"descriptor 1 goes to the console whatever it holds", &console_host_record,
     Operation::Write, 1, host::kKindSocket, true, nullptr, Called::None, 0, kLength, 0},
    {"no console: descriptor 2 dropped", &no_console_host_record, Operation::Write, 2, -1, true,
     nullptr, Called::None, 0, kLength, 0},
    {"no console: null device goes to the runtime", &no_console_host_record, Operation::Write, 3,
     -1, true, nullptr, Called::Write, 3, kRuntimeResult, 0},
    {"no console: another console stream reads as ended", &no_console_host_record,
     Operation::Read, 2, -1, true, "typed\n", Called::None, 0, 0, 0},
    {"no console: another console stream is ready to read", &no_console_host_record,
     Operation::NoHangRead, 2, -1, true, nullptr, Called::None, 0, 1, 0},
    {"no console: a read of a negative length", &no_console_host_record, Operation::Read, 0, -1,
     true, nullptr, Called::None, 0, -1, 22},
    {"no console: a socket read goes to the runtime", &no_console_host_record, Operation::Read, 9,
     host::kKindSocket, true, nullptr, Called::Read, 9, kRuntimeResult, 0},
};

class HookTable : public HookTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(HookTable, CallsTheRightHandler) {
  const HookCase& c = GetParam();
  launcher::current_host_record = c.form;
  // The kind goes into the clamped entry, the same one the hook looks up for that descriptor.
  if (c.kind >= 0) launcher::pseudo_descriptor_table[host::clampDescriptor(c.descriptor)].kind =
      static_cast<uint16_t>(c.kind);
  // Typed before the call so a console read finds bytes and returns at once. It happens before the
  // pair may be freed, though every case with input keeps its pair.
  if (c.input) console::writeInput(pair(), c.input);
  if (!c.pairPresent) console::freePair(pair());

  // A hook that never wrote error would leave -5, so an expected 0 shows the hook cleared it.
  int32_t error = -5;  // every hook clears it first
  char buffer[64];
  int32_t result = 0;
  switch (c.operation) {
    case Operation::Read:
      // Only the case expecting error 22 passes length -1; every other read offers the whole
      // 64-byte buffer.
      result = c.form->readHook(c.descriptor, buffer, c.expectedError == 22 ? -1 : sizeof buffer,
                                &error);
      break;
    case Operation::Write:
      result = c.form->writeHook(c.descriptor, "hello\n", kLength, &error);
      break;
    case Operation::Close:
      result = c.form->closeHook(c.descriptor, &error);
      break;
    case Operation::NoHangRead:
      result = c.form->noHangHook(c.descriptor, &error, 1);
      break;
    case Operation::NoHangWrite:
      result = c.form->noHangHook(~c.descriptor, &error, 1);
      break;
  }
  EXPECT_EQ(recorded.called, c.expectedCall);
  // Only forwarded runtime entries store a descriptor; the peek loop stores its mode instead.
  if (c.expectedCall != Called::None && c.expectedCall != Called::PeekLoop) {
    EXPECT_EQ(recorded.descriptor, c.expectedDescriptor);
  }
  EXPECT_EQ(result, c.expectedResult);
  EXPECT_EQ(error, c.expectedError);
  // For "console read takes typed input", the read returns 6 and the buffer holds "typed\n"
  // exactly.
  if (c.operation == Operation::Read && c.input && result > 0) {
    EXPECT_EQ(std::string(buffer, result), c.input);
  }
  // Only console form writes of descriptors 1 and 2 reach the output queue.
  if (c.operation == Operation::Write && c.form == &no_console_host_record) {
    EXPECT_EQ(drainOutput(), "");
  }
}

// gtest parameter names allow only letters, digits and underscores: "no console: descriptor 2
// dropped" becomes "no_console__descriptor_2_dropped".
INSTANTIATE_TEST_SUITE_P(Hooks, HookTable, ::testing::ValuesIn(kHookCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Descriptor 1 of the process pointed at a pipe, or closed, for one test;
// the process's own descriptor 1 comes back afterwards.
class ProcessOutput {
 public:
  // The real descriptor 1 is duplicated first, and stdio output is flushed so that buffered text
  // is not written into the pipe later.
  ProcessOutput() : saved_(dup(STDOUT_FILENO)) { std::fflush(stdout); }
  // Restores descriptor 1 after toPipe or closeIt alike, and closes the read end unless readerGone
  // already did.
  ~ProcessOutput() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    if (ends_[0] >= 0) close(ends_[0]);
  }
  bool toPipe() {
    if (pipe(ends_) != 0) return false;
    // Once the pipe's write end is on descriptor 1, its own descriptor is closed, leaving
    // descriptor 1 as the only writer.
    const bool moved = dup2(ends_[1], STDOUT_FILENO) == STDOUT_FILENO;
    close(ends_[1]);
    return moved;
  }
  void closeIt() { close(STDOUT_FILENO); }
  // The pipe's reader goes: writes fail with EPIPE and raise SIGPIPE.
  void readerGone() {
    close(ends_[0]);
    ends_[0] = -1;
  }
  std::string taken() {
    // With no writer left, the read loop below ends at end of file instead of blocking.
    dup2(saved_, STDOUT_FILENO);  // the pipe's last writer goes
    std::string bytes;
    char chunk[256];
    for (ssize_t got; (got = read(ends_[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, got);
    return bytes;
  }

 private:
  int saved_;
  int ends_[2] = {-1, -1};
};

// In the no-console form, descriptor 1 writes to the process's own descriptor 1. When that is
// closed, the write still reports all 5 bytes with error 0.
TEST_F(HookTest, NoConsoleDescriptorOneGoesToTheProcessOutputWhileItIsOpen) {
  launcher::current_host_record = &no_console_host_record;
  int32_t error = -5;
  {
    ProcessOutput output;
    ASSERT_TRUE(output.toPipe());
    EXPECT_EQ(no_console_host_record.writeHook(1, "Could not start\n", 16, &error), 16);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(output.taken(), "Could not start\n");
  }
  {
    ProcessOutput output;
    // The destructor's dup2 reopens descriptor 1 from the saved copy.
    output.closeIt();
    error = -5;
    EXPECT_EQ(no_console_host_record.writeHook(1, "lost\n", 5, &error), 5);
    EXPECT_EQ(error, 0);
  }
  EXPECT_EQ(drainOutput(), "");  // never the unread output queue
}

// A reader that has gone: the write is an error for the Lisp (EPIPE), and
// the SIGPIPE that came with it, at its default action, does not end the
// process.
TEST_F(HookTest, NoConsoleWriteToAPipeWithoutReaderIsAnError) {
  launcher::current_host_record = &no_console_host_record;
  // Default action, so a SIGPIPE actually delivered would end the test process; the earlier
  // handler comes back at the end.
  void (*before)(int) = std::signal(SIGPIPE, SIG_DFL);
  {
    ProcessOutput output;
    ASSERT_TRUE(output.toPipe());
    output.readerGone();
    int32_t error = 0;
    EXPECT_EQ(no_console_host_record.writeHook(1, "lost\n", 5, &error), -1);
    EXPECT_EQ(error, EPIPE);
  }
  // No SIGPIPE may be left pending either, for example blocked and never taken.
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  std::signal(SIGPIPE, before);
}

TEST_F(HookTest, ConsoleWritesQueueOutputAndWakeTheConsoleThread) {
  // The wake target is this thread, with its message queue made, so the message posted by a
  // console write can be peeked here.
  console_host_record.consoleWakeThreadId = platform::currentThreadId();
  platform::ensureMessageQueue();
  int32_t error = -5;
  EXPECT_EQ(console_host_record.writeHook(2, "err ", 4, &error), 4);
  EXPECT_EQ(console_host_record.writeHook(1, "out\n", 4, &error), 4);
  EXPECT_EQ(error, 0);
  // Both writes land in one output queue in call order: 4 + 4 bytes as "err out\n".
  EXPECT_EQ(drainOutput(), "err out\n");
  platform::Message message;
  // Exactly one user message arrives for the two writes.
  ASSERT_TRUE(platform::peekMessage(&message, true));
  EXPECT_EQ(message.message, platform::kUserMessage);
  // Descriptor 1 alone does not post.
  EXPECT_FALSE(platform::peekMessage(&message, true));
}

TEST_F(HookTest, ClosingOneConsoleStreamTakesTheQueuesOfAll) {
  int32_t error = -5;
  // Closing 1 frees its entry and pair 0 as well. Afterwards reads of 0 fail with 36 and writes of
  // 2 with 9, while writes of 1 still report their count.
  EXPECT_EQ(console_host_record.closeHook(1, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(launcher::pseudo_descriptor_table[1].kind, host::kKindFree);
  EXPECT_FALSE(console::pairExists(pair()));

  char buffer[8];
  EXPECT_EQ(console_host_record.readHook(0, buffer, 8, &error), -1);
  EXPECT_EQ(error, 36);
  EXPECT_EQ(console_host_record.writeHook(2, "lost", 4, &error), -1);
  EXPECT_EQ(error, 9);
  EXPECT_EQ(console_host_record.writeHook(1, "gone", 4, &error), 4);
  EXPECT_EQ(error, 0);
  // A console entry closed after its queues went still becomes free.
  EXPECT_EQ(console_host_record.closeHook(2, &error), 0);
  EXPECT_EQ(launcher::pseudo_descriptor_table[2].kind, host::kKindFree);
}

// The buffers of console reads and writes are ones Lisp code passes, which
// may run into a hole: the call fails with error 14 without a fault, a write
// puts nothing and a read leaves the typed bytes for the next read.
TEST_F(HookTest, ConsoleBuffersRunningIntoAHoleFailAndKeepTheBytes) {
  Watchdog watchdog("console buffers with holes", 5s);
  // Three readable bytes, then a hole. The 100-byte write reaches the hole, fails with
  // kErrorBadAddress and queues nothing.
  testing_support::BufferBeforeAHole data(3);
  ASSERT_NE(data.data(), nullptr);
  std::memcpy(data.data(), "abc", 3);
  int32_t error = 0;
  EXPECT_EQ(console_host_record.writeHook(1, data.chars(), 100, &error), -1);
  EXPECT_EQ(error, host::kErrorBadAddress);
  EXPECT_EQ(drainOutput(), "");
  console::writeInput(console::consolePair(0), "typed\n");
  // Two bytes of room for six typed bytes: the read would have to write past the hole, so it
  // fails, and the next read into whole room gets all six.
  testing_support::BufferBeforeAHole room(2);
  ASSERT_NE(room.data(), nullptr);
  error = 0;
  EXPECT_EQ(console_host_record.readHook(0, room.chars(), 64, &error), -1);
  EXPECT_EQ(error, host::kErrorBadAddress);
  char whole[64];
  const int32_t n = console_host_record.readHook(0, whole, sizeof whole, &error);
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(whole, static_cast<size_t>(n)), "typed\n");
}

TEST_F(HookTest, OutputTooLargeForTheQueueIsRefused) {
  int32_t error = -5;
  // Refused before a byte is read.
  EXPECT_EQ(console_host_record.writeHook(2, "x", INT32_MAX, &error), -1);
  EXPECT_EQ(error, 12);
  EXPECT_EQ(console_host_record.writeHook(1, "x", INT32_MAX, &error), -1);
  EXPECT_EQ(error, 12);
  EXPECT_EQ(console_host_record.writeHook(2, "x", -1, &error), -1);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(drainOutput(), "");
}

TEST_F(HookTest, AMessageInterruptsAConsoleRead) {
  Watchdog watchdog("console read interrupted by a message", 5s);
  std::atomic<uint32_t> readerId{0};
  int32_t result = 0, error = -5;
  // The reader makes its own message queue before publishing its id, so the post below has a queue
  // to land in.
  std::thread reader([&] {
    platform::ensureMessageQueue();
    readerId = platform::currentThreadId();
    char buffer[8];
    result = console_host_record.readHook(0, buffer, 8, &error);
  });
  while (readerId == 0) std::this_thread::yield();
  // Gives the reader time to reach its wait before the message is posted.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(platform::postThreadMessage(readerId, platform::kUserMessage, 0, 0));
  reader.join();
  EXPECT_EQ(result, -1);
  // The read ended with error 4, and the peek loop had run with mode 0.
  EXPECT_EQ(error, 4);
  EXPECT_EQ(recorded.called, Called::PeekLoop);
  EXPECT_EQ(recorded.argument, 0);
}

TEST_F(HookTest, ScriptLinesThenTypedInput) {
  Watchdog watchdog("script then typed input", 5s);
  const std::string path = testing_support::processTempPath("script");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // "first\nsecond" is 12 bytes with no final newline.
  ASSERT_EQ(::write(file, "first\nsecond", 12), 12);
  ::close(file);
  launcher::script_descriptor = ::open(path.c_str(), O_RDONLY);
  ::unlink(path.c_str());
  ASSERT_GE(launcher::script_descriptor, 0);
  launcher::close_splash_early = standInCloseSplash;

  char buffer[64];
  int32_t error = -5;
  // Script reads come a line at a time: "first\n", then "second" without a newline. Both are
  // echoed to the output queue.
  int32_t n = console_host_record.readHook(0, buffer, sizeof buffer, &error);
  EXPECT_EQ(std::string(buffer, n), "first\n");
  int32_t ready = console_host_record.noHangHook(0, &error, 0);
  EXPECT_EQ(ready, 1);  // the script answers for descriptor 0
  n = console_host_record.readHook(0, buffer, sizeof buffer, &error);
  EXPECT_EQ(std::string(buffer, n), "second");
  EXPECT_EQ(drainOutput(), "first\nsecond");  // echoed to the console
  // The script is still open after "second", because its end has not been read yet.
  EXPECT_GE(launcher::script_descriptor, 0);

  std::thread typist([] {
    std::this_thread::sleep_for(30ms);
    console::writeInput(pair(), "typed\n");
  });
  // This read finds the script's end, closes it (-1), and then waits for the line typed 30 ms
  // later, which is not echoed.
  n = console_host_record.readHook(0, buffer, sizeof buffer, &error);
  typist.join();
  EXPECT_EQ(launcher::script_descriptor, -1);
  EXPECT_EQ(std::string(buffer, n), "typed\n");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(drainOutput(), "");  // typed input is not echoed here
  EXPECT_EQ(recorded.splashCloses, 4);
}

TEST_F(HookTest, ScriptLineLongerThanTheBufferComesInTwoReads) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // The write end is closed, so the script reader sees end of file after these 8 bytes.
  ASSERT_EQ(::write(pipeEnds[1], "abcdefg\n", 8), 8);
  ::close(pipeEnds[1]);
  launcher::script_descriptor = pipeEnds[0];
  launcher::console_wanted = 0;
  char buffer[5];
  int32_t error = -5;
  // With a 5-byte buffer the line "abcdefg\n" arrives as 5 bytes, then the remaining 3 ("fg\n").
  EXPECT_EQ(console_host_record.readHook(0, buffer, 5, &error), 5);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  EXPECT_EQ(console_host_record.readHook(0, buffer, 5, &error), 3);
  EXPECT_EQ(std::string(buffer, 3), "fg\n");
  EXPECT_EQ(drainOutput(), "");  // no console wanted: no echo
  // console_wanted is set back by hand; TearDown does not touch it.
  launcher::console_wanted = 1;
}

// A script read into a buffer that is a hole fails with error 14 and leaves
// the script open with its line unread.
TEST_F(HookTest, ScriptReadIntoAHoleFailsAndKeepsTheScript) {
  Watchdog watchdog("script read into a hole", 5s);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_EQ(::write(pipeEnds[1], "abc\n", 4), 4);
  ::close(pipeEnds[1]);
  launcher::script_descriptor = pipeEnds[0];
  // Typed input is also waiting, so the later read shows the script line still comes before it.
  console::writeInput(pair(), "typed\n");
  // No readable room at all: the read into it fails, and the script keeps its unread line "abc\n".
  testing_support::BufferBeforeAHole hole(0);
  ASSERT_NE(hole.data(), nullptr);
  int32_t error = 0;
  EXPECT_EQ(console_host_record.readHook(0, hole.chars(), 64, &error), -1);
  EXPECT_EQ(error, host::kErrorBadAddress);
  EXPECT_GE(launcher::script_descriptor, 0) << "the script was closed";
  char buffer[64];
  const int32_t n = console_host_record.readHook(0, buffer, sizeof buffer, &error);
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "abc\n");
}

TEST_F(HookTest, FirstUseInstallsTheRuntimeEntriesInBothForms) {
  for (HostRecord* form : {&console_host_record, &no_console_host_record}) {
    form->peekLoopHook = launcher::first_peek_loop_hook;
    form->singleEventHook = launcher::first_single_event_hook;
  }
  // Before binding there is nothing to install.
  EXPECT_EQ(no_console_host_record.peekLoopHook(3), 0);
  EXPECT_EQ(console_host_record.peekLoopHook, launcher::first_peek_loop_hook);

  launcher::runtime_message_peek_loop = standInPeekLoop;
  launcher::runtime_process_single_event = standInSingleEvent;
  launcher::close_splash_early = standInCloseSplash;
  // Once bound, the call through the no-console form closes the splash, forwards mode 9 (result 5)
  // and installs the runtime entry in both forms.
  EXPECT_EQ(no_console_host_record.peekLoopHook(9), 5);
  EXPECT_EQ(recorded.argument, 9);
  EXPECT_EQ(recorded.splashCloses, 1);
  EXPECT_EQ(console_host_record.peekLoopHook, standInPeekLoop);
  EXPECT_EQ(no_console_host_record.peekLoopHook, standInPeekLoop);
  // Now direct: the splash count stays 1, and the runtime has run twice.
  EXPECT_EQ(console_host_record.peekLoopHook(0), 5);
  EXPECT_EQ(recorded.splashCloses, 1);  // straight to the runtime
  EXPECT_EQ(recorded.peekLoopCalls, 2);

  // The single-event hook works the same way: it returns 6, installs the entry in both forms and
  // closes the splash a second time.
  EXPECT_EQ(console_host_record.singleEventHook(), 6);
  EXPECT_EQ(console_host_record.singleEventHook, standInSingleEvent);
  EXPECT_EQ(no_console_host_record.singleEventHook, standInSingleEvent);
  EXPECT_EQ(recorded.splashCloses, 2);
}

// A plain TEST without the fixture, so it sees the records as TearDown last restored them.
TEST(HostRecordForms, StartAsTheLaunchFindsThem) {
  launcher::setup_pseudo_descriptor_table();
  // Descriptors 0-2 start as console entries with handle 0; 3 is the null device, and 4 through
  // 4095 are free.
  for (int32_t descriptor : {0, 1, 2}) {
    EXPECT_EQ(launcher::pseudo_descriptor_table[descriptor].kind, host::kKindConsole);
    EXPECT_EQ(launcher::pseudo_descriptor_table[descriptor].handle, 0u);
  }
  EXPECT_EQ(launcher::pseudo_descriptor_table[3].kind, host::kKindNullDevice);
  EXPECT_EQ(launcher::pseudo_descriptor_table[4].kind, host::kKindFree);
  EXPECT_EQ(launcher::pseudo_descriptor_table[4095].kind, host::kKindFree);
  EXPECT_EQ(console_host_record.descriptorTable, launcher::pseudo_descriptor_table);
  EXPECT_EQ(no_console_host_record.descriptorTable, launcher::pseudo_descriptor_table);
  EXPECT_EQ(console_host_record.peekWindows[0], 0u);
  EXPECT_EQ(no_console_host_record.peekWindows, nullptr);
  EXPECT_NE(console_host_record.writeHook, no_console_host_record.writeHook);
  EXPECT_NE(console_host_record.exitHook, no_console_host_record.exitHook);
  EXPECT_EQ(launcher::current_host_record, &console_host_record);
}

// Negative arguments are complemented first and then clamped. ~7 gives 7 for writing; ~5000 gives
// 5000, clamped to 4095 for writing; INT32_MIN complements to INT32_MAX, also 4095 for writing; a
// plain 5000 clamps to 4095 for reading.
TEST(ReadinessQuestion, ComplementIsUndoneBeforeTheClamp) {
  struct Row {
    int32_t argument;
    int32_t descriptor;
    bool writing;
  };
  constexpr Row rows[] = {{0, 0, false}, {~0, 0, true},       {~7, 7, true},
                          {4095, 4095, false}, {5000, 4095, false}, {~5000, 4095, true},
                          {INT32_MIN, 4095, true}};
  for (const Row& row : rows) {
    const host::ReadinessQuestion q = host::decodeReadinessQuestion(row.argument);
    EXPECT_EQ(q.descriptor, row.descriptor) << row.argument;
    EXPECT_EQ(q.writing, row.writing) << row.argument;
  }
}

}  // namespace
