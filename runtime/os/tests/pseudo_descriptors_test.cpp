/*
 * Tests the runtime's table of pseudo-descriptors and the four stream operations (win_read,
 * win_write, win_close, win_no_hang) that Lisp code reaches through it. Most tests use a
 * host-table fixture that installs a host record, so allocate_pseudofd can hand out entries and
 * entry() can inspect or alter them directly. Each entry has a kind: a real file (1), a handle
 * closed with system error codes (6), a socket, or a child pipe. The kind chooses how an operation
 * is served, and each operation reports its failure as -1 plus a number written through the
 * caller's error word. Sockets and child pipes also hold platform events in the entry's words, and
 * the tests set those events to play the part of the watcher or pipe thread that normally sets
 * them.
 */
#include "runtime/os/pseudo_descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/error_numbers.h"

#include "platform/waitable.h"
#include "runtime/os/child_pipe_buffer.h"
#include "runtime/os/tests/host_table_fixture.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/temp_path.h"
#include "testing/watchdog.h"

namespace {

using namespace std::chrono_literals;
using lisp::os::ChildPipeBuffer;
using testing_support::Watchdog;

// Sentinel placed in an error word before a call, so a test can tell whether the call wrote to it.
constexpr int32_t kUntouched = -77;

// Polls with a zero timeout: waitForAny returns the index of the first signalled handle, so 0
// means this single event is set, and the event is not waited on.
bool signalled(uint32_t event) {
  const platform::Handle handles[] = {event};
  return platform::waitForAny(handles, 0) == 0;
}

// ---- the table ----

using DescriptorTable = os_test::HostTableTest;

// The usable range is 4 to 4094, which holds 4094 - 4 + 1 = 4091 entries, so exactly that many
// allocations succeed in order and the next one fails; entry 4095 is never handed out.
TEST_F(DescriptorTable, AllocationTakesFourTo4094AndThenRefuses) {
  std::vector<int32_t> taken;
  for (int32_t i = 0; i < 4091; ++i) taken.push_back(allocate_pseudofd(100 + i, 1));
  EXPECT_EQ(taken.front(), 4);
  EXPECT_EQ(taken.back(), 4094);
  for (int32_t descriptor : taken) ASSERT_TRUE(descriptor >= 4 && descriptor <= 4094);
  EXPECT_EQ(allocate_pseudofd(1, 1), -1);
  EXPECT_EQ(entry(4095).kind, host::kKindFree);

  // A freed entry is found again, flags cleared.
  entry(700).kind = host::kKindFree;
  // A stale flag is left on the freed entry so the test can check that allocation clears it.
  entry(700).flags = host::kFlagPipeEnded;
  // Entry 700 is the only free one below 4095, so the search for a free entry must land on it.
  EXPECT_EQ(allocate_pseudofd(9, 5), 700);
  EXPECT_EQ(entry(700).flags, 0);
}

// Kind 0 in pseudofd_to_fd matches any kind, and any other kind must equal the entry's kind
// exactly.
TEST_F(DescriptorTable, LookupsTreatTheDescriptorAsUnsignedAndCheckTheKind) {
  const int32_t descriptor = allocate_pseudofd(42, 6);
  ASSERT_EQ(descriptor, 4);
  // -1 as unsigned is 4294967295, far past the table, so it is refused by the range check and does
  // not wrap to a valid index; 4096 is the first index past the end.
  EXPECT_EQ(pseudofd_to_fd(static_cast<uint32_t>(-1), 0), -1);
  EXPECT_EQ(pseudofd_to_fd(4096, 0), -1);
  EXPECT_EQ(pseudofd_to_fd(4, 0), 42);
  EXPECT_EQ(pseudofd_to_fd(4, 6), 42);
  EXPECT_EQ(pseudofd_to_fd(4, 1), -1);
  EXPECT_EQ(pseudofd_kind(4), 6);
  EXPECT_EQ(pseudofd_kind(3), host::kKindNullDevice);
  EXPECT_EQ(pseudofd_kind(static_cast<uint32_t>(-1)), -1);
  EXPECT_EQ(fd_to_pseudofd(42, 6), 4);
  EXPECT_EQ(fd_to_pseudofd(42, 1), -1);
  EXPECT_EQ(fd_to_pseudofd(0, host::kKindConsole), -1) << "entries 0 to 3 are not searched";
}

// A socket entry's first three words hold its events, so fd_socket_events returns a pointer into
// the table, not a copy.
TEST_F(DescriptorTable, ASocketGetsThreeUnsignalledEventsFoundByItsHandle) {
  EXPECT_EQ(fd_socket_events(77), nullptr);
  const int32_t descriptor = allocate_pseudofd(77, host::kKindSocket);
  uint32_t* events = fd_socket_events(77);
  ASSERT_EQ(events, entry(descriptor).words);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(events[i], 0u);
    EXPECT_FALSE(signalled(events[i]));
  }
  // No win_close runs here, so the test closes the three events itself.
  for (int i = 0; i < 3; ++i) platform::closeHandle(events[i]);
}

// A plain TEST has no fixture and so no host record: allocation fails, and reads report error 9
// through the error word.
TEST(DescriptorTableAbsent, WithoutAHostRecordNothingIsAllocatedOrServed) {
  int32_t error = kUntouched;
  char byte;
  EXPECT_EQ(allocate_pseudofd(1, 1), -1);
  EXPECT_EQ(pseudofd_to_fd(4, 0), -1);
  EXPECT_EQ(win_read(4, &byte, 1, &error), -1);
  EXPECT_EQ(error, 9);
}

// ---- kinds 1, 4, 6 and the free kinds ----

using RuntimeDescriptors = os_test::HostTableTest;

// Kind 1 wraps a host file descriptor, and reads and writes move that descriptor's shared offset.
TEST_F(RuntimeDescriptors, ReadWriteAndCloseARealFile) {
  const std::string path = testing_support::processTempPath("kind1");
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  const int32_t descriptor = allocate_pseudofd(static_cast<uint32_t>(file), 1);
  int32_t error = kUntouched;
  EXPECT_EQ(win_write(descriptor, "hello", 5, &error), 5);
  EXPECT_EQ(error, 0);
  // The write left the offset at 5, so the test rewinds it before reading the bytes back.
  ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);
  char buffer[16] = {};
  EXPECT_EQ(win_read(descriptor, buffer, sizeof buffer, &error), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(win_read(descriptor, buffer, sizeof buffer, &error), 0) << "end of file";
  // A file reports as ready at once, without waiting.
  EXPECT_EQ(win_no_hang(descriptor, &error, 0), 1);
  EXPECT_EQ(win_close(descriptor, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(entry(descriptor).kind, host::kKindFree);
  // F_GETFD failing shows that win_close closed the host descriptor as well as freeing the entry.
  EXPECT_EQ(::fcntl(file, F_GETFD), -1) << "the descriptor itself is closed";
  ::unlink(path.c_str());
}

// A file's reads and writes go through the system, which checks the buffer
// Lisp code passes: running into a hole, a transfer fails with error 14 or
// stops where the hole begins, and every byte of the file stays in order.
TEST_F(RuntimeDescriptors, TransfersThroughABufferRunningIntoAHoleKeepTheBytes) {
  const std::string path = testing_support::processTempPath("kind1hole");
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  const int32_t descriptor = allocate_pseudofd(static_cast<uint32_t>(file), 1);
  // Three usable bytes come before the hole, and the write below asks for 100.
  testing_support::BufferBeforeAHole data(3);
  ASSERT_NE(data.data(), nullptr);
  std::memcpy(data.data(), "abc", 3);
  int32_t error = kUntouched;
  const int32_t wrote = win_write(descriptor, data.chars(), 100, &error);
  if (wrote < 0) EXPECT_EQ(error, 14);
  else EXPECT_LE(wrote, 3);
  // Only the bytes that reached the file are added to the expected content, so the check holds
  // whether the write failed or was cut short.
  const std::string written = wrote > 0 ? std::string("abc", static_cast<size_t>(wrote)) : "";
  ASSERT_EQ(win_write(descriptor, "hello world", 11, &error), 11);
  ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);
  testing_support::BufferBeforeAHole room(2);
  ASSERT_NE(room.data(), nullptr);
  error = kUntouched;
  const int32_t got = win_read(descriptor, room.chars(), 100, &error);
  if (got < 0) EXPECT_EQ(error, 14);
  else EXPECT_LE(got, 2);
  std::string read = got > 0 ? std::string(room.chars(), static_cast<size_t>(got)) : "";
  char buffer[64];
  // Drains the rest with an ordinary buffer until end of file (0) or an error.
  for (int32_t n; (n = win_read(descriptor, buffer, sizeof buffer, &error)) > 0;)
    read.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(read, written + "hello world");
  EXPECT_EQ(win_close(descriptor, &error), 0);
  ::unlink(path.c_str());
}

// The error word Lisp code passes with a stream operation may lie in a hole,
// run into one, or lie on a page that can only be read: the operation is
// refused (-1, bad address in the runtime's error word) before anything
// moves. The file's bytes stay unread, nothing is written, the descriptor
// stays open.
class ReadOnlyPage {
 public:
  // One anonymous page mapped read-only; page_ stays null if mmap fails, and callers check it
  // before use.
  ReadOnlyPage() {
    void* page = mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    page_ = page == MAP_FAILED ? nullptr : static_cast<uint8_t*>(page);
  }
  ~ReadOnlyPage() {
    if (page_) munmap(page_, kBytes);
  }
  ReadOnlyPage(const ReadOnlyPage&) = delete;
  ReadOnlyPage& operator=(const ReadOnlyPage&) = delete;
  uint8_t* data() const { return page_; }

 private:
  static constexpr size_t kBytes = 4096;
  uint8_t* page_ = nullptr;
};

// The test below runs every operation against every placement of the error word: 4 × 3 = 12 cases.
enum class StreamOperation { Read, Write, Close, NoHang };
enum class ErrorWordAt { InAHole, RunningIntoAHole, OnAReadOnlyPage };

// Each case opens a fresh file holding "kept" so that a moved offset or a changed byte can be
// seen.
TEST_F(RuntimeDescriptors, AnErrorWordThatCannotBeWrittenRefusesTheOperationBeforeAnythingMoves) {
  for (const StreamOperation operation :
       {StreamOperation::Read, StreamOperation::Write, StreamOperation::Close,
        StreamOperation::NoHang}) {
    for (const ErrorWordAt at :
         {ErrorWordAt::InAHole, ErrorWordAt::RunningIntoAHole, ErrorWordAt::OnAReadOnlyPage}) {
      SCOPED_TRACE("operation " + std::to_string(static_cast<int>(operation)) + ", word " +
                   std::to_string(static_cast<int>(at)));
      const std::string path = testing_support::processTempPath("errorword");
      const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(file, 0);
      ASSERT_EQ(::write(file, "kept", 4), 4);
      ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);
      const int32_t descriptor = allocate_pseudofd(static_cast<uint32_t>(file), 1);
      // With 0 usable bytes the error word starts in the hole itself; with 2, its first two bytes
      // are readable and its last two lie in the hole.
      testing_support::BufferBeforeAHole hole(at == ErrorWordAt::RunningIntoAHole ? 2 : 0);
      ReadOnlyPage readOnly;
      ASSERT_NE(hole.data(), nullptr);
      ASSERT_NE(readOnly.data(), nullptr);
      auto* error = reinterpret_cast<int32_t*>(at == ErrorWordAt::OnAReadOnlyPage ? readOnly.data()
                                                                               : hole.data());
      *platform::runtimeErrnoAddress() = 0;
      char buffer[16] = {};
      int32_t answer = 0;
      switch (operation) {
        case StreamOperation::Read: answer = win_read(descriptor, buffer, sizeof buffer, error); break;
        case StreamOperation::Write: answer = win_write(descriptor, "lost", 4, error); break;
        case StreamOperation::Close: answer = win_close(descriptor, error); break;
        case StreamOperation::NoHang: answer = win_no_hang(descriptor, error, 0); break;
      }
      EXPECT_EQ(answer, -1);
      // Since the caller's word could not take the error, the runtime reports 14 in its own error
      // word, which was cleared before the call.
      EXPECT_EQ(*platform::runtimeErrnoAddress(), 14);
      // Close is refused too, so the entry keeps kind 1.
      EXPECT_EQ(entry(descriptor).kind, 1) << "the descriptor stays open";
      // An offset still at 0 proves no read or write reached the file.
      EXPECT_EQ(::lseek(file, 0, SEEK_CUR), 0) << "nothing was read or written";
      int32_t good = kUntouched;
      // A good error word afterwards serves the same descriptor normally, and this read and close
      // also clean up the case.
      EXPECT_EQ(win_read(descriptor, buffer, sizeof buffer, &good), 4);
      EXPECT_EQ(std::string(buffer, 4), "kept");
      EXPECT_EQ(win_close(descriptor, &good), 0);
      ::unlink(path.c_str());
    }
  }
}

// The host descriptor is closed behind the entry's back, so every operation on the entry fails at
// the host.
TEST_F(RuntimeDescriptors, AClosedDescriptorGivesError9AndTheEntryIsFreedAnyway) {
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  const int32_t descriptor = allocate_pseudofd(static_cast<uint32_t>(file), 1);
  ::close(file);
  int32_t error = kUntouched;
  char byte;
  EXPECT_EQ(win_read(descriptor, &byte, 1, &error), -1);
  EXPECT_EQ(error, 9);
  EXPECT_EQ(win_write(descriptor, "x", 1, &error), -1);
  EXPECT_EQ(error, 9);
  EXPECT_EQ(win_close(descriptor, &error), -1);
  EXPECT_EQ(error, 9);
  // Close fails with 9 but still frees the entry, so the slot is not lost.
  EXPECT_EQ(entry(descriptor).kind, host::kKindFree);
  // Now the entry is free: every operation is refused with 9.
  EXPECT_EQ(win_read(descriptor, &byte, 1, &error), -1);
  EXPECT_EQ(error, 9);
}

// Allocated with host descriptor 0 and kind 1; the length check comes first, so descriptor 0 is
// never read.
TEST_F(RuntimeDescriptors, ANegativeLengthIsRefusedWithoutTouchingTheBuffer) {
  const int32_t descriptor = allocate_pseudofd(0, 1);
  int32_t error = kUntouched;
  char byte = 'q';
  EXPECT_EQ(win_read(descriptor, &byte, -1, &error), -1);
  EXPECT_EQ(error, 22);
  // The null device gets the same length check, so -5 is refused with 22 there too.
  EXPECT_EQ(win_write(host::kNullDeviceDescriptor, &byte, -5, &error), -1);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(byte, 'q');
}

// Entry 3 is the null device: reads give end of file (0) and writes take every byte.
TEST_F(RuntimeDescriptors, NullDeviceAndOutOfRangeDescriptors) {
  int32_t error = kUntouched;
  char buffer[4];
  EXPECT_EQ(win_read(3, buffer, 4, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(win_write(3, "abcd", 4, &error), 4);
  // ~3 is -4; the complement form asks whether writing would block.
  EXPECT_EQ(win_no_hang(~3, &error, 0), 1) << "the complement asks about writing";
  EXPECT_EQ(win_no_hang(3, &error, 0), 1);
  // 5000 and -20000 both land on entry 4095, which is free.
  EXPECT_EQ(win_read(5000, buffer, 4, &error), -1);
  EXPECT_EQ(error, 9);
  EXPECT_EQ(win_no_hang(~5000, &error, 0), -1);
  EXPECT_EQ(error, 9);
  // Closing a free entry reports success, unlike reading or querying it, which gives 9.
  EXPECT_EQ(win_close(-20000, &error), 0);
  // Console entries are the launcher's: here they are refused.
  EXPECT_EQ(win_write(1, "x", 1, &error), -1);
  EXPECT_EQ(error, 9);
}

// Kind 6 is a handle closed with system error codes and is not a stream, so reads are refused.
TEST_F(RuntimeDescriptors, AFileHandleClosesWithSystemErrorCodes) {
  const int file = ::open("/dev/null", O_RDONLY);
  const int32_t descriptor = allocate_pseudofd(static_cast<uint32_t>(file), 6);
  int32_t error = kUntouched;
  char byte;
  EXPECT_EQ(win_read(descriptor, &byte, 1, &error), -1) << "not served as a stream";
  EXPECT_EQ(error, 9);
  EXPECT_EQ(win_close(descriptor, &error), 0);
  // The same host descriptor, already closed by the first win_close, is entered again so that the
  // second close fails at the host.
  const int32_t again = allocate_pseudofd(static_cast<uint32_t>(file), 6);
  EXPECT_EQ(win_close(again, &error), -1);
  EXPECT_EQ(error, 6) << "a bad handle, as system error codes number it";
  EXPECT_EQ(entry(again).kind, host::kKindFree);
}

// ---- sockets ----

class Sockets : public os_test::HostTableTest {
 protected:
  // Makes a loopback TCP connection: the zeroed port lets the system pick one, getsockname learns
  // it, and the listener is closed after one accept. peer_ is the test's end and lisp_ the
  // runtime's.
  void SetUp() override {
    HostTableTest::SetUp();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    peer_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(peer_, reinterpret_cast<sockaddr*>(&address), size), 0);
    lisp_ = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(lisp_, 0);
    ::close(listener);
    descriptor_ = allocate_pseudofd(static_cast<uint32_t>(lisp_), host::kKindSocket);
    // events_ aliases the entry's words: index 0 write-ready, 1 close-or-exception, 2 read-ready,
    // as the tests below use them.
    events_ = entry(descriptor_).words;
  }
  void TearDown() override {
    // Tests may already have closed the entry, so it is closed only while it still holds a socket.
    if (entry(descriptor_).kind == host::kKindSocket) win_close(descriptor_, nullptr);
    ::close(peer_);
    HostTableTest::TearDown();
  }

  int peer_ = -1;
  int lisp_ = -1;
  int32_t descriptor_ = -1;
  uint32_t* events_ = nullptr;
  int32_t error_ = kUntouched;
};

TEST_F(Sockets, AReadThatWouldBlockFailsWith10035OrGivesZeroWhenAsked) {
  char buffer[8];
  // Read-ready is set while no data has arrived, so the receive finds nothing and would block.
  platform::setEvent(events_[2]);
  EXPECT_EQ(win_read(descriptor_, buffer, 8, &error_), -1);
  EXPECT_EQ(error_, 10035);
  EXPECT_FALSE(signalled(events_[2])) << "the read-ready event is reset before receiving";

  // quietReceive turns the would-block failure into a zero-length read with no error.
  entry(descriptor_).quietReceive = 1;
  EXPECT_EQ(win_read(descriptor_, buffer, 8, &error_), 0);
  EXPECT_EQ(error_, 0);

  ASSERT_EQ(::send(peer_, "ping", 4, 0), 4);
  // Gives the sent bytes time to reach the runtime's end of the connection before reading.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(win_read(descriptor_, buffer, 8, &error_), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
}

// A socket's receive goes through the system, which checks the buffer Lisp
// code passes: running into a hole, the read fails (10014) or stops where the
// hole begins, and the rest of the bytes stay for the next read.
TEST_F(Sockets, AReadIntoABufferRunningIntoAHoleKeepsTheBytes) {
  // Nine bytes are sent but only two usable bytes precede the hole, so at least seven must stay
  // queued for the next read.
  ASSERT_EQ(::send(peer_, "ping pong", 9, 0), 9);
  std::this_thread::sleep_for(20ms);
  testing_support::BufferBeforeAHole room(2);
  ASSERT_NE(room.data(), nullptr);
  const int32_t got = win_read(descriptor_, room.chars(), 100, &error_);
  if (got < 0) EXPECT_EQ(error_, 10014);
  else EXPECT_LE(got, 2);
  std::string read = got > 0 ? std::string(room.chars(), static_cast<size_t>(got)) : "";
  char buffer[16];
  const int32_t rest = win_read(descriptor_, buffer, sizeof buffer, &error_);
  // One more read must return the rest, since only the bytes a receive took are gone from the
  // socket.
  ASSERT_GT(rest, 0);
  read.append(buffer, static_cast<size_t>(rest));
  EXPECT_EQ(read, "ping pong");
}

TEST_F(Sockets, AWriteSetsTheWriteReadyEventAgain) {
  // The write-ready event starts unset, so the complement query reports not ready.
  EXPECT_EQ(win_no_hang(~descriptor_, &error_, 0), 0) << "no watcher has said it is writable";
  EXPECT_EQ(win_write(descriptor_, "pong", 4, &error_), 4);
  EXPECT_TRUE(signalled(events_[0]));
  EXPECT_EQ(win_no_hang(~descriptor_, &error_, 0), 1);
  char buffer[8];
  EXPECT_EQ(::recv(peer_, buffer, 8, 0), 4);
}

// The watchdog bounds the test in case the waiting query below never returns.
TEST_F(Sockets, ReadinessWatchesReadReadyAndCloseEvents) {
  Watchdog watchdog("socket readiness", 10s);
  EXPECT_EQ(win_no_hang(descriptor_, &error_, 0), 0);
  EXPECT_EQ(error_, 0);
  platform::setEvent(events_[1]);
  // Readiness for reading also counts a set close-or-exception event, not only read-ready.
  EXPECT_EQ(win_no_hang(descriptor_, &error_, 0), 1) << "close-or-exception counts";
  platform::resetEvent(events_[1]);

  // With the wait flag, a watcher signalling read-ready ends the wait.
  std::thread watcher([&] {
    std::this_thread::sleep_for(30ms);
    platform::setEvent(events_[2]);
  });
  // Wait flag 1 blocks until the watcher sets read-ready about 30 ms later.
  EXPECT_EQ(win_no_hang(descriptor_, &error_, 1), 1);
  watcher.join();
}

// Closing peer_ tears down the connection; a fresh unconnected socket takes its place so TearDown
// still closes a valid descriptor.
TEST_F(Sockets, AWritingPeerThatHasGoneIsAnErrorNotASignal) {
  ::close(peer_);
  peer_ = ::socket(AF_INET, SOCK_STREAM, 0);
  std::this_thread::sleep_for(20ms);
  const std::string block(65536, 'x');
  int32_t result = 0;
  // Up to 64 blocks of 64 KiB are written until one fails, since the first writes may still be
  // accepted into the send buffer.
  for (int i = 0; i < 64 && result >= 0; ++i)
    result = win_write(descriptor_, block.data(), static_cast<int32_t>(block.size()), &error_);
  EXPECT_EQ(result, -1);
  // Socket error numbers lie above 10000, and 10035 is the would-block code, which a gone peer
  // must not report.
  EXPECT_GT(error_, 10000);
  EXPECT_NE(error_, 10035) << "a gone peer, not a full buffer";
}

TEST_F(Sockets, CloseSetsAndClosesTheEventsAndTheSocket) {
  const uint32_t readReady = events_[2];
  // A duplicate keeps the read-ready event open after win_close closes the entry's own handles, so
  // the test can see that it was set.
  platform::Handle kept = platform::duplicateHandle(readReady);
  EXPECT_EQ(win_close(descriptor_, &error_), 0);
  EXPECT_EQ(entry(descriptor_).kind, host::kKindFree);
  EXPECT_TRUE(signalled(kept)) << "waiters on the events are woken";
  EXPECT_EQ(fd_socket_events(static_cast<uint32_t>(lisp_)), nullptr);
  EXPECT_EQ(::fcntl(lisp_, F_GETFD), -1);
  platform::closeHandle(kept);
}

// ---- child pipes ----

class ChildPipes : public os_test::HostTableTest {
 protected:
  void SetUp() override {
    HostTableTest::SetUp();
    // Counts live buffers first, so live() measures only the buffers this test creates.
    liveBefore_ = lisp::os::liveChildPipeBuffers();
    pipe_ = lisp::os::newChildPipeBuffer();
    descriptor_ = allocate_pseudofd(0, host::kKindChildPipe);
    // Word 0 holds the buffer's address, and the buffer points back at the entry; both links must
    // be set before any operation.
    entry(descriptor_).words[0] = reinterpret_cast<uintptr_t>(pipe_);
    pipe_->entry = &entry(descriptor_);
  }
  int32_t live() const { return lisp::os::liveChildPipeBuffers() - liveBefore_; }
  // Puts text in the buffer from offset 0 and sets lispEvent, which marks data waiting for the
  // Lisp side.
  void fill(const char* text) {
    pipe_->readOffset = 0;
    pipe_->endOffset = static_cast<uint32_t>(std::strlen(text));
    std::memcpy(pipe_->data, text, pipe_->endOffset);
    platform::setEvent(pipe_->lispEvent);
  }

  ChildPipeBuffer* pipe_ = nullptr;
  int32_t descriptor_ = -1;
  int32_t liveBefore_ = 0;
  int32_t error_ = kUntouched;
};

// 25 letters in reads of 10 give 10, 10 and 5, starting at 'a', 'k' and 'u'. lispEvent stays set
// while bytes remain, and threadEvent is set only by the read that empties the buffer.
TEST_F(ChildPipes, ReadsInTensAndOnlyTheLastWakesThePipeThread) {
  fill("abcdefghijklmnopqrstuvwxy");
  char buffer[10];
  const int32_t expected[] = {10, 10, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(win_read(descriptor_, buffer, 10, &error_), expected[i]);
    EXPECT_EQ(std::string(buffer, 1), std::string(1, static_cast<char>('a' + 10 * i)));
    const bool last = i == 2;
    EXPECT_EQ(signalled(pipe_->threadEvent), last) << "read " << i;
    EXPECT_EQ(signalled(pipe_->lispEvent), !last) << "read " << i;
  }
  EXPECT_EQ(win_close(descriptor_, &error_), 0);
  // Closing the entry and ending the pipe both have to happen before the buffer count returns to
  // zero.
  endChildPipe(pipe_);
  EXPECT_EQ(live(), 0);
}

// lispEvent is set so the empty buffer counts as free for writing.
TEST_F(ChildPipes, AWriteTakesAtMostOneBufferAndABusyBufferWouldBlock) {
  platform::setEvent(pipe_->lispEvent);
  const std::string data(5000, 'w');
  // Only 1024 of the 5000 bytes are taken, and threadEvent wakes the pipe thread to carry them
  // off.
  EXPECT_EQ(win_write(descriptor_, data.data(), 5000, &error_), 1024);
  EXPECT_EQ(pipe_->endOffset, 1024u);
  EXPECT_TRUE(signalled(pipe_->threadEvent));
  // The buffer still holds the first write, so a second write would block with 10035.
  EXPECT_EQ(win_write(descriptor_, data.data(), 10, &error_), -1);
  EXPECT_EQ(error_, 10035);
  EXPECT_EQ(win_no_hang(~descriptor_, &error_, 0), 0);
  lisp::os::endChildPipe(pipe_);
  // Once the pipe has ended, writes fail with 5, yet both readiness queries report ready and reads
  // give end of file.
  EXPECT_EQ(win_write(descriptor_, data.data(), 10, &error_), -1);
  EXPECT_EQ(error_, 5);
  EXPECT_EQ(win_no_hang(~descriptor_, &error_, 0), 1) << "an ended pipe is ready";
  char byte;
  EXPECT_EQ(win_read(descriptor_, &byte, 1, &error_), 0);
  EXPECT_EQ(win_close(descriptor_, &error_), 0);
  EXPECT_EQ(live(), 0);
}

// The read blocks on an empty buffer until the pipe thread ends the pipe about 30 ms later, and
// then returns 0 with no error.
TEST_F(ChildPipes, ThePipeEndingUnderAWaitingReaderFreesTheBufferOnceAfterClose) {
  Watchdog watchdog("pipe ends under a reader", 10s);
  std::thread pipeThread([&] {
    std::this_thread::sleep_for(30ms);
    lisp::os::endChildPipe(pipe_);
  });
  char buffer[10];
  EXPECT_EQ(win_read(descriptor_, buffer, 10, &error_), 0);
  EXPECT_EQ(error_, 0);
  pipeThread.join();
  // Ending the pipe does not free a buffer that an entry still holds; the close below clears word
  // 0 and frees it, and the count then drops by exactly one.
  EXPECT_EQ(live(), 1) << "the entry still holds the buffer";
  EXPECT_EQ(win_close(descriptor_, &error_), 0);
  EXPECT_EQ(entry(descriptor_).words[0], 0u);
  EXPECT_EQ(live(), 0);
}

TEST_F(ChildPipes, CloseDetachesAndWakesThePipeThreadWhichFreesTheBuffer) {
  Watchdog watchdog("close detaches", 10s);
  // The thread captures the buffer pointer by value and waits on threadEvent, which win_close sets
  // after marking the buffer detached and clearing its back-pointer.
  std::thread pipeThread([pipe = pipe_] {
    const platform::Handle events[] = {pipe->threadEvent};
    platform::waitForAny(events, platform::kWaitForever);
    EXPECT_EQ(pipe->state, lisp::os::kChildPipeDetached);
    EXPECT_EQ(pipe->entry, nullptr);
    lisp::os::endChildPipe(pipe);
  });
  EXPECT_EQ(win_close(descriptor_, &error_), 0);
  EXPECT_EQ(entry(descriptor_).kind, host::kKindFree);
  pipeThread.join();
  // The entry is free by the time the thread ends the pipe, and its ended flag stays clear because
  // the buffer no longer points at it.
  EXPECT_EQ(entry(descriptor_).flags & host::kFlagPipeEnded, 0) << "a detached entry is not touched";
  EXPECT_EQ(live(), 0);
}

// With word 0 cleared, every operation finds no buffer and fails with 9.
TEST_F(ChildPipes, AnEntryWithoutABufferGivesError9) {
  entry(descriptor_).words[0] = 0;
  char byte;
  EXPECT_EQ(win_read(descriptor_, &byte, 1, &error_), -1);
  EXPECT_EQ(error_, 9);
  EXPECT_EQ(win_write(descriptor_, "x", 1, &error_), -1);
  EXPECT_EQ(error_, 9);
  EXPECT_EQ(win_no_hang(descriptor_, &error_, 0), -1);
  EXPECT_EQ(win_no_hang(~descriptor_, &error_, 0), -1);
  EXPECT_EQ(error_, 9);
  // Restores the link so that ending the pipe and closing the entry free the buffer.
  entry(descriptor_).words[0] = reinterpret_cast<uintptr_t>(pipe_);
  lisp::os::endChildPipe(pipe_);
  win_close(descriptor_, nullptr);
  EXPECT_EQ(live(), 0);
}

TEST_F(ChildPipes, ReadinessWaitsForTheLispSideEventWhenAsked) {
  Watchdog watchdog("pipe readiness", 10s);
  // No data has arrived, so a query without waiting gives 0, and with the wait flag it blocks
  // until lispEvent is set.
  EXPECT_EQ(win_no_hang(descriptor_, &error_, 0), 0);
  std::thread pipeThread([&] {
    std::this_thread::sleep_for(30ms);
    platform::setEvent(pipe_->lispEvent);
  });
  EXPECT_EQ(win_no_hang(descriptor_, &error_, 1), 1);
  pipeThread.join();
  win_close(descriptor_, nullptr);
  lisp::os::endChildPipe(pipe_);
  EXPECT_EQ(live(), 0);
}

// ---- a launcher stand-in ----

// Serves what the launcher passes on: every call goes through host record
// words 4 to 7, bound to the runtime's operations as the launcher binds them.
class LauncherStandIn : public os_test::HostTableTest {
 protected:
  // Binds each record word to the matching runtime operation, so every call below goes through the
  // record's pointers and not the functions directly.
  void SetUp() override {
    HostTableTest::SetUp();
    record_.win_read = win_read;
    record_.win_write = win_write;
    record_.win_close = win_close;
    record_.win_no_hang = win_no_hang;
  }
  // Writes `text`, has `refill` move it to where a read finds it, reads it
  // back and closes: what a stream of each kind goes through.
  template <typename Refill>
  void roundTrip(int32_t descriptor, const std::string& text, Refill refill) {
    // Writes the text, lets refill bring it back to the reading side, waits for readiness, reads
    // it, closes, and checks the entry is free.
    int32_t error = kUntouched;
    ASSERT_EQ(record_.win_write(descriptor, text.data(), static_cast<int32_t>(text.size()), &error),
              static_cast<int32_t>(text.size()))
        << error;
    refill();
    EXPECT_EQ(record_.win_no_hang(descriptor, &error, 1), 1);
    char buffer[64] = {};
    EXPECT_EQ(record_.win_read(descriptor, buffer, sizeof buffer, &error),
              static_cast<int32_t>(text.size()));
    EXPECT_EQ(std::string(buffer), text);
    EXPECT_EQ(record_.win_close(descriptor, &error), 0);
    EXPECT_EQ(entry(descriptor).kind, host::kKindFree);
  }
};

TEST_F(LauncherStandIn, ServesFilesSocketsAndPipesThroughWordsFourToSeven) {
  Watchdog watchdog("launcher stand-in", 10s);
  const std::string path = testing_support::processTempPath("standin");
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  // For a file, refill only rewinds, since the bytes are already in it.
  roundTrip(allocate_pseudofd(static_cast<uint32_t>(file), 1), "to a file",
            [&] { ::lseek(file, 0, SEEK_SET); });
  ::unlink(path.c_str());

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int32_t socket = allocate_pseudofd(static_cast<uint32_t>(pair[0]), host::kKindSocket);
  // The other end of the socket pair echoes the bytes back, and setting read-ready does what a
  // socket watcher would do.
  roundTrip(socket, "to a socket", [&] {
    char echo[64];
    const ssize_t got = ::recv(pair[1], echo, sizeof echo, 0);
    ASSERT_GT(got, 0);
    ::send(pair[1], echo, static_cast<size_t>(got), 0);
    platform::setEvent(entry(socket).words[2]);  // as the socket watcher would
  });
  ::close(pair[1]);

  // Records the live buffer count so the check at the end covers only this pipe.
  const int32_t live = lisp::os::liveChildPipeBuffers();
  ChildPipeBuffer* pipe = lisp::os::newChildPipeBuffer();
  const int32_t piped = allocate_pseudofd(0, host::kKindChildPipe);
  entry(piped).words[0] = reinterpret_cast<uintptr_t>(pipe);
  pipe->entry = &entry(piped);
  // Marks the buffer free so the round trip's write is accepted.
  platform::setEvent(pipe->lispEvent);
  // The write wakes the thread, which sets lispEvent so the read finds the same bytes still in the
  // buffer. The read that empties it wakes the thread again, which then ends the pipe.
  std::thread pipeThread([pipe] {
    // An echoing pipe thread: takes the data and hands it back, then waits
    // to be let go.
    const platform::Handle events[] = {pipe->threadEvent};
    platform::waitForAny(events, platform::kWaitForever);
    platform::setEvent(pipe->lispEvent);
    platform::waitForAny(events, platform::kWaitForever);
    lisp::os::endChildPipe(pipe);
  });
  roundTrip(piped, "to a pipe", [] {});
  pipeThread.join();
  // The pipe has both ended and been closed, so its buffer is freed and the count is back where it
  // started.
  EXPECT_EQ(lisp::os::liveChildPipeBuffers(), live);
}

}  // namespace
