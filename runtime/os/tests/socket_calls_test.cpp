/*
 * Drives the socket calls end to end over the loopback: connecting, accepting and exchanging
 * bytes, the pending-connect table, the watcher threads, out-of-band data, options, datagrams, and
 * buffers that run into a hole. A connect either answers at once with a descriptor or with
 * kPendingResultBase plus an index into lisp::os::events; that entry is then waited on, and either
 * reaped for its result or ended. The helpers walk the list of watch blocks from
 * lisp::os::socketWatchBlocks() to count blocks and free slots, or to find a socket. Many tests
 * finish by checking that every descriptor entry is free again, so none of them may leak into the
 * next.
 */
#include "runtime/os/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_numbers.h"
#include "platform/threads.h"
#include "runtime/os/socket_receive.h"
#include "runtime/os/socket_watchers.h"
#include "runtime/os/tests/socket_test_support.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/watchdog.h"

namespace {

using namespace std::chrono_literals;
using lisp::os::SocketWatchBlock;
using socket_test::closedPort;
using socket_test::eventually;
using socket_test::kLoopback;
using socket_test::kRefused;
using socket_test::SocketTest;
using testing_support::Watchdog;

// The negated error that the calls return for a descriptor that is not a socket. Below it is
// checked against the null-device descriptor.
constexpr int32_t kNotSocket = -10038;

// Follows the next links from the list head, so a newly started watcher shows up as one more
// block.
int32_t countBlocks() {
  int32_t count = 0;
  for (SocketWatchBlock* block = lisp::os::socketWatchBlocks(); block; block = block->next) ++count;
  return count;
}

// Only slots 1 through kWatchSlots of each block are looked at, and a slot counts as free when it
// holds kFreeWatchSlot. The total tells how many more sockets fit before another block is needed.
int32_t freeSlots() {
  int32_t count = 0;
  for (SocketWatchBlock* block = lisp::os::socketWatchBlocks(); block; block = block->next)
    for (int32_t slot = 1; slot <= lisp::os::kWatchSlots; ++slot)
      count += block->sockets[slot] == lisp::os::kFreeWatchSlot;
  return count;
}

// Takes the system's socket number, not the pseudo-descriptor. A closed socket, or one whose
// pending connect was reaped or ended, must not be found here.
bool watched(int32_t socket) {
  for (SocketWatchBlock* block = lisp::os::socketWatchBlocks(); block; block = block->next)
    for (int32_t slot = 1; slot <= lisp::os::kWatchSlots; ++slot)
      if (block->sockets[slot] == socket) return true;
  return false;
}

// An IPv4 datagram socket on the loopback with port 0. The tests read the chosen port back through
// ipc_get_socket_port2, and the answer is a pseudo-descriptor.
int32_t datagramSocket() {
  return ipc_inet_dgram_socket4(kLoopback, nullptr, 0, 0, 0);
}

// Reads an integer option from the system socket behind the descriptor. The result of getsockopt
// is ignored, so a failed read leaves the -1 in place.
int option(int32_t descriptor, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(ipc_os_fd(descriptor), level, name, &value, &length);
  return value;
}

// ---- connecting, accepting and talking ----

TEST_F(SocketTest, LoopbackClientAndServerExchangeBytes) {
  Watchdog guard("loopback exchange", 10s);
  const int32_t listener = listenOnLoopback();
  // A second argument of 0 asks for the IPv4 port; the IPv6 tests pass 1.
  const int32_t port = ipc_get_socket_port2(listener, 0);
  ASSERT_GT(port, 0);

  // The answer is either a descriptor or kPendingResultBase plus an entry index. On the pending
  // path the test waits for the entry to finish and expects a result of 0. Reaping then hands back
  // the descriptor, and its system socket is the one the entry held.
  const int32_t made =
      ipc_inet_socket_connect4(0, nullptr, 0, kLoopback, nullptr, port, 0, 0, 0, 0);
  int32_t client = made;
  if (made >= lisp::os::kPendingResultBase) {
    const int32_t index = made - lisp::os::kPendingResultBase;
    ASSERT_LT(index, lisp::os::kPendingEventCount);
    const int32_t socket = lisp::os::events[index].socket;
    ASSERT_TRUE(eventually([&] { return socket_test::finished(index); }));
    EXPECT_EQ(socket_test::pendingResult(index), 0);
    client = ipc_reap_event(index);
    EXPECT_EQ(ipc_os_fd(client), socket);
  }
  // A made socket descriptor is expected at 4 or above, and it must be marked as a socket in its
  // entry.
  ASSERT_GE(client, 4);
  EXPECT_EQ(pseudofd_kind(client), host::kKindSocket);

  ASSERT_TRUE(readable(listener));
  const int32_t server = ipc_accept_connection(listener);
  ASSERT_GE(server, 4);
  // A connection taken by accept comes with no-delay already on.
  EXPECT_EQ(option(server, IPPROTO_TCP, TCP_NODELAY), 1);

  int32_t error = 0;
  ASSERT_EQ(win_write(client, "hello", 5, &error), 5);
  ASSERT_TRUE(readable(server));
  char got[16] = {};
  ASSERT_EQ(win_read(server, got, sizeof got, &error), 5);
  EXPECT_EQ(std::string(got, 5), "hello");

  ASSERT_EQ(win_write(server, "back", 4, &error), 4);
  ASSERT_TRUE(readable(client));
  ASSERT_EQ(win_read(client, got, sizeof got, &error), 4);
  EXPECT_EQ(std::string(got, 4), "back");

  EXPECT_EQ(ipc_get_socket_peer_ipaddr2(server, nullptr), kLoopback);
  EXPECT_EQ(ipc_get_socket_ipaddr2(client, nullptr), kLoopback);
  EXPECT_EQ(ipc_get_socket_peer_port2(client, 0), port);
  EXPECT_EQ(ipc_get_socket_peer_port2(server, 0), ipc_get_socket_port2(client, 0));

  // A second read finds nothing: would block, the event cleared until more comes.
  EXPECT_EQ(win_read(client, got, sizeof got, &error), -1);
  // Would-block comes back as -1 with error 10035, and the data-available count drops to 0 until
  // more bytes arrive.
  EXPECT_EQ(error, 10035);
  EXPECT_EQ(ipc_data_available(client), 0);

  // The peer closing shows as readiness, and the read as end of file.
  const int clientSocket = ipc_os_fd(client);
  // The system number is read first because closing removes that number from every watch block.
  EXPECT_EQ(ipc_closesocket(client), 0);
  EXPECT_FALSE(watched(clientSocket));
  ASSERT_TRUE(readable(server));
  EXPECT_EQ(win_read(server, got, sizeof got, &error), 0);

  for (int32_t descriptor : {server, listener}) EXPECT_EQ(ipc_closesocket(descriptor), 0);
  // The client and server entries, and the listener's, are all free again after their closes.
  for (int32_t descriptor : {client, server, listener})
    EXPECT_EQ(entry(descriptor).kind, host::kKindFree);
}

TEST_F(SocketTest, ConnectBindsTheLocalEndWhenAsked) {
  Watchdog guard("local end", 10s);
  const int32_t listener = listenOnLoopback();
  // A port nothing listens on, used here as the local port to bind the client's end.
  const int32_t localPort = closedPort();
  // The 1 in the eighth argument goes with SO_REUSEADDR reading 1 below.
  const int32_t made = ipc_inet_socket_connect4(kLoopback, nullptr, localPort, kLoopback, nullptr,
                                                ipc_get_socket_port2(listener, 0), 0, 1, 0, 0);
  int32_t client = made;
  if (made >= lisp::os::kPendingResultBase) {
    const int32_t index = made - lisp::os::kPendingResultBase;
    ASSERT_TRUE(eventually([&] { return socket_test::finished(index); }));
    client = ipc_reap_event(index);
  }
  ASSERT_GE(client, 0);
  EXPECT_EQ(ipc_get_socket_port2(client, 0), localPort);
  EXPECT_EQ(option(client, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(option(client, IPPROTO_TCP, TCP_NODELAY), 1);

  // The same local end again cannot be had; nothing of the attempt remains.
  const int32_t again = ipc_inet_socket_connect4(kLoopback, nullptr, localPort, kLoopback,
                                                 nullptr, ipc_get_socket_port2(listener, 0), 0,
                                                 0, 0, 0);
  // Binding the same local port a second time fails with -10048. The descriptor after the
  // client's, which the attempt would likely have taken, stays free.
  EXPECT_EQ(again, -10048);
  EXPECT_EQ(entry(client + 1).kind, host::kKindFree);
  ipc_closesocket(client);
  ipc_closesocket(listener);
}

TEST_F(SocketTest, Ipv6StreamsConnectOverTheLoopback) {
  Watchdog guard("IPv6 streams", 10s);
  // The IPv6 loopback address is fifteen zero bytes and then a 1.
  uint8_t loopback6[16] = {};
  loopback6[15] = 1;
  const int32_t listener = ipc_inet_socket_passive2(0, loopback6, 0, 5, 0, 0);
  // Hosts without an IPv6 loopback cannot make the listener, so the test is skipped there.
  if (listener < 0) GTEST_SKIP() << "no IPv6 loopback";
  const int32_t made = ipc_inet_socket_connect4(0, nullptr, 0, 0, loopback6,
                                                ipc_get_socket_port2(listener, 1), 0, 0, 0, 0);
  int32_t client = made;
  if (made >= lisp::os::kPendingResultBase) {
    const int32_t index = made - lisp::os::kPendingResultBase;
    ASSERT_TRUE(eventually([&] { return socket_test::finished(index); }));
    client = ipc_reap_event(index);
  }
  ASSERT_GE(client, 0);
  ASSERT_TRUE(readable(listener));
  const int32_t server = ipc_accept_connection(listener);
  ASSERT_GE(server, 0);
  uint8_t peer[16] = {};
  // For an IPv6 peer the IPv4 answer is 0, and the 16 address bytes go into the buffer passed in.
  EXPECT_EQ(ipc_get_socket_peer_ipaddr2(server, peer), 0u);
  EXPECT_EQ(std::memcmp(peer, loopback6, 16), 0);
  EXPECT_EQ(ipc_get_socket_peer_port2(client, 1), ipc_get_socket_port2(listener, 1));
  for (int32_t descriptor : {client, server, listener}) ipc_closesocket(descriptor);
}

TEST_F(SocketTest, RefusedConnectLeavesNoTraceForTheNextSocketOfThatNumber) {
  Watchdog guard("refused connect", 10s);
  const int32_t made =
      ipc_inet_socket_connect4(0, nullptr, 0, kLoopback, nullptr, closedPort(), 0, 0, 0, 0);
  // The refusal can come at once, or only through the pending entry. Only the second path lets the
  // test examine how the old socket number gets reused.
  if (made < lisp::os::kPendingResultBase) {
    EXPECT_EQ(made, kRefused);
  } else {
    const int32_t index = made - lisp::os::kPendingResultBase;
    const int32_t socket = lisp::os::events[index].socket;
    ASSERT_TRUE(eventually([&] { return socket_test::finished(index); }));
    // Reaping gives the refusal. After it the socket is gone from every watch block, and no
    // pseudo-descriptor maps its system number any longer.
    EXPECT_EQ(ipc_reap_event(index), kRefused);
    EXPECT_FALSE(watched(socket));
    EXPECT_EQ(fd_to_pseudofd(static_cast<uint32_t>(socket), host::kKindSocket), -1);

    // The next socket likely takes the same number; it is its own in
    // every respect, and reaping the old entry again leaves it alone.
    const int32_t next = datagramSocket();
    ASSERT_GE(next, 0);
    const int32_t nextSocket = ipc_os_fd(next);
    EXPECT_EQ(fd_to_pseudofd(static_cast<uint32_t>(nextSocket), host::kKindSocket), next);
    // A second reap of the same entry gives the same answer. It must not close or remap the new
    // socket, which the next three checks confirm.
    EXPECT_EQ(ipc_reap_event(index), kRefused);
    EXPECT_EQ(ipc_os_fd(next), nextSocket);
    // F_GETFD succeeding means the system descriptor is still open.
    EXPECT_GE(::fcntl(nextSocket, F_GETFD), 0);

    // A datagram sent to the new socket must show as readable, which proves a watcher serves it.
    const int32_t sender = datagramSocket();
    ASSERT_EQ(ipc_inet_send_to2(sender, kLoopback, nullptr, 0, ipc_get_socket_port2(next, 0),
                                "x", 1),
              1);
    EXPECT_TRUE(readable(next));
    ipc_closesocket(sender);
    ipc_closesocket(next);
  }
  // Every entry from the first allocated descriptor up to 4094 must be free, so nothing of the
  // refused connect was left in the table.
  for (int32_t descriptor = host::kFirstAllocatedDescriptor; descriptor < 4095; ++descriptor)
    ASSERT_EQ(entry(descriptor).kind, host::kKindFree) << descriptor;
}

TEST_F(SocketTest, EndingAPendingConnectReleasesItsSocket) {
  Watchdog guard("ended connect", 10s);
  const int32_t made =
      ipc_inet_socket_connect4(0, nullptr, 0, kLoopback, nullptr, closedPort(), 0, 0, 0, 0);
  // A refusal that comes at once leaves no entry to end.
  if (made < lisp::os::kPendingResultBase) GTEST_SKIP() << "refused at once";
  const int32_t index = made - lisp::os::kPendingResultBase;
  const int32_t socket = lisp::os::events[index].socket;
  // While the connect is pending its socket already has a pseudo-descriptor; ending must free
  // exactly this entry.
  const int32_t descriptor = fd_to_pseudofd(static_cast<uint32_t>(socket), host::kKindSocket);
  ASSERT_GE(descriptor, 0);
  // Ending returns 0. It frees the descriptor, takes the socket off the watchers and zeroes the
  // entry's flags; a second end then finds nothing.
  EXPECT_EQ(ipc_end_pending_connect(index), 0);
  EXPECT_EQ(entry(descriptor).kind, host::kKindFree);
  EXPECT_FALSE(watched(socket));
  EXPECT_EQ(lisp::os::events[index].flags, 0u);
  // Nothing is left to end a second time.
  EXPECT_EQ(ipc_end_pending_connect(index), -10009);
}

TEST_F(SocketTest, ClosingAConnectingSocketKeepsItsEntryFromLaterSockets) {
  Watchdog guard("closed while connecting", 10s);
  const int32_t listener = listenOnLoopback();
  const int32_t made = ipc_inet_socket_connect4(0, nullptr, 0, kLoopback, nullptr,
                                                ipc_get_socket_port2(listener, 0), 0, 0, 0, 0);
  if (made < lisp::os::kPendingResultBase) GTEST_SKIP() << "connected at once";
  const int32_t index = made - lisp::os::kPendingResultBase;
  const int32_t socket = lisp::os::events[index].socket;
  // The socket is closed through its pseudo-descriptor while its pending entry is still unreaped.
  ipc_closesocket(fd_to_pseudofd(static_cast<uint32_t>(socket), host::kKindSocket));
  // Whatever state the entry reached before the close is kept, so it can be compared later; the
  // close must at least clear kPendingInProgress.
  const bool finishedBefore = socket_test::finished(index);
  EXPECT_EQ(lisp::os::events[index].flags & lisp::os::kPendingInProgress, 0u);

  // A later socket of that number becoming writable finishes nothing.
  const int32_t next = datagramSocket();
  const uint32_t* nextEvents = fd_socket_events(static_cast<uint32_t>(ipc_os_fd(next)));
  ASSERT_NE(nextEvents, nullptr);
  EXPECT_TRUE(eventually([&] { return socket_test::signalled(nextEvents[0]); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(socket_test::finished(index), finishedBefore);
  // The entry is still held; ending it reaches no socket.
  EXPECT_EQ(ipc_end_pending_connect(index), -10009);
  EXPECT_GE(::fcntl(ipc_os_fd(next), F_GETFD), 0) << "the later socket is open";
  ipc_closesocket(next);
  ipc_closesocket(listener);
}

// A refused connect whose socket is closed before its entry is reaped or
// ended: the next socket likely takes the same number, and neither the reap
// nor the end of the old entry may touch it.
TEST_F(SocketTest, AClosedSocketsPendingConnectReachesNoLaterSocket) {
  // The same scenario is run twice, once ending the old entry by reaping and once by ending the
  // pending connect, each with the answer expected for it.
  const struct {
    const char* what;
    int32_t (*call)(int32_t index);
    int32_t expected;
  } cases[] = {
      {"reap", ipc_reap_event, kRefused},
      {"end", ipc_end_pending_connect, -10009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Watchdog guard("connect of a closed socket", 10s);
    const int32_t made =
        ipc_inet_socket_connect4(0, nullptr, 0, kLoopback, nullptr, closedPort(), 0, 0, 0, 0);
    // A skip here stops the whole test, including any case that has not run yet.
    if (made < lisp::os::kPendingResultBase) GTEST_SKIP() << "refused at once";
    const int32_t index = made - lisp::os::kPendingResultBase;
    const int32_t socket = lisp::os::events[index].socket;
    // The entry finishes with the refusal, and then its socket is closed before the entry is
    // reaped or ended.
    ASSERT_TRUE(eventually([&] { return socket_test::finished(index); }));
    ipc_closesocket(fd_to_pseudofd(static_cast<uint32_t>(socket), host::kKindSocket));

    const int32_t next = datagramSocket();
    ASSERT_GE(next, 0);
    const int32_t nextSocket = ipc_os_fd(next);
    // The old entry still answers, but the new socket keeps its kind, its system number, its open
    // descriptor and its mapping.
    EXPECT_EQ(c.call(index), c.expected);
    EXPECT_EQ(entry(next).kind, host::kKindSocket);
    EXPECT_EQ(ipc_os_fd(next), nextSocket);
    EXPECT_GE(::fcntl(nextSocket, F_GETFD), 0) << "the later socket is open";
    EXPECT_EQ(fd_to_pseudofd(static_cast<uint32_t>(nextSocket), host::kKindSocket), next);
    ipc_closesocket(next);
  }
}

TEST_F(SocketTest, BadPendingIndicesAndDescriptorsAreRefused) {
  // -1 and kPendingEventCount lie just outside the table on either side. Reap and end refuse both
  // with -10022, and cancel_event must return without a fault.
  for (int32_t index : {-1, lisp::os::kPendingEventCount}) {
    EXPECT_EQ(ipc_reap_event(index), -10022);
    EXPECT_EQ(ipc_end_pending_connect(index), -10022);
    cancel_event(index);
  }
  // The null-device descriptor is a valid entry but not a socket. Each socket call refuses it in
  // its own way: -1, kNotSocket or 0.
  const int32_t notSocket = host::kNullDeviceDescriptor;
  EXPECT_EQ(ipc_os_fd(notSocket), -1);
  EXPECT_EQ(ipc_set_socket_flags(notSocket, 1, 0), kNotSocket);
  EXPECT_EQ(ipc_sockshutdown(notSocket, 2), kNotSocket);
  EXPECT_EQ(ipc_accept_connection(notSocket), kNotSocket);
  EXPECT_EQ(ipc_inet_send_to2(notSocket, kLoopback, nullptr, 0, 9, "x", 1), -1);
  EXPECT_EQ(ipc_write_sequence_oob(notSocket, "x", 0, 1, 1), -1);
  EXPECT_EQ(ipc_get_socket_port2(notSocket, 0), 0);
  EXPECT_EQ(ipc_get_socket_ipaddr2(-5, nullptr), 0u);
  // With nothing blocked, cancel_block answers -1, and after these calls the last error reads
  // 10022.
  EXPECT_EQ(ipc_cancel_block(), -1);
  EXPECT_EQ(ipc_get_last_error(), 10022);
}

// ---- ports and pending entries out of range ----

// A port is 0 to 65535: a wider number is refused (invalid argument),
// never wrapped onto another port.
TEST_F(SocketTest, PortsOutsideTheirRangeAreRefusedNotWrapped) {
  Watchdog guard("ports out of range", 10s);
  constexpr int32_t kInvalid = -10022;
  const int32_t listener = listenOnLoopback();
  const int32_t port = ipc_get_socket_port2(listener, 0);
  const int32_t receiver = datagramSocket();
  const int32_t receiverPort = ipc_get_socket_port2(receiver, 0);
  const int32_t sender = datagramSocket();
  // Each row's call is made as the array is initialized, in row order, before anything is checked.
  const struct {
    const char* what;
    int32_t answer;
  } rows[] = {
      {"listen on 65536", ipc_inet_socket_passive2(kLoopback, nullptr, 65536, 5, 0, 0)},
      {"listen on 65537", ipc_inet_socket_passive2(kLoopback, nullptr, 65537, 5, 0, 0)},
      {"listen on 70000", ipc_inet_socket_passive2(kLoopback, nullptr, 70000, 5, 0, 0)},
      {"datagrams on 65536 + port",
       ipc_inet_dgram_socket4(kLoopback, nullptr, 65536 + receiverPort, 0, 0)},
      {"datagrams on -1", ipc_inet_dgram_socket4(kLoopback, nullptr, -1, 0, 0)},
      {"connect to 65536 + port",
       ipc_inet_socket_connect4(0, nullptr, 0, kLoopback, nullptr, 65536 + port, 0, 0, 0, 0)},
      {"connect to -1", ipc_inet_socket_connect4(0, nullptr, 0, kLoopback, nullptr, -1, 0, 0, 0, 0)},
      {"connect from 70000",
       ipc_inet_socket_connect4(kLoopback, nullptr, 70000, kLoopback, nullptr, port, 0, 0, 0, 0)},
      {"send to 65536 + port",
       ipc_inet_send_to2(sender, kLoopback, nullptr, 0, 65536 + receiverPort, "x", 1)},
  };
  // Each out-of-range port must give the invalid-argument answer, and no connection may reach the
  // listener.
  for (const auto& row : rows) EXPECT_EQ(row.answer, kInvalid) << row.what;
  EXPECT_FALSE(readable(listener)) << "no connection reached the listener";
  EXPECT_EQ(ipc_data_available(receiver), 0) << "no datagram reached the receiver";
  // Every socket made here closes with 0, and the table is then checked to be empty.
  for (int32_t descriptor : {sender, receiver, listener}) EXPECT_EQ(ipc_closesocket(descriptor), 0);
  for (int32_t descriptor = host::kFirstAllocatedDescriptor; descriptor < 4095; ++descriptor)
    ASSERT_EQ(entry(descriptor).kind, host::kKindFree) << descriptor;
}

// Whether a socket's handshake is still under way in the kernel.
bool stillConnecting(int32_t socket) {
  // TCP_INFO reports the kernel's state for the socket. A state of TCP_SYN_SENT means the
  // handshake has not completed.
  tcp_info info{};
  socklen_t length = sizeof info;
  return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
         info.tcpi_state == TCP_SYN_SENT;
}

// Connects that stay in progress (the listener's queue is full, so their
// handshakes wait) fill the pending-event table: the connect that finds
// every entry held is refused, and every connect still under way keeps its
// own entry.
TEST_F(SocketTest, APendingEntryStillInProgressIsNeverHandedOutAgain) {
  Watchdog guard("pending table full", 20s);
  // A backlog of 0 fills the listener's queue quickly, so later handshakes stay waiting and their
  // entries stay held.
  const int32_t listener = ipc_inet_socket_passive2(kLoopback, nullptr, 0, 0, 0, 0);
  ASSERT_GE(listener, 0);
  const int32_t port = ipc_get_socket_port2(listener, 0);
  std::vector<int32_t> connected;
  std::vector<std::pair<int32_t, int32_t>> handedOut;  // entry index, socket
  int32_t refusal = 0;
  // The loop stops at the first refusal, or after twice the table's size plus eight connects. That
  // is more than enough to fill every entry.
  for (int32_t i = 0; i < 2 * lisp::os::kPendingEventCount + 8 && refusal == 0; ++i) {
    const int32_t made =
        ipc_inet_socket_connect4(0, nullptr, 0, kLoopback, nullptr, port, 0, 0, 0, 0);
    // Each answer falls into one of three kinds: a pending entry, which is kept with its socket; a
    // descriptor that connected at once; or a negative refusal.
    if (made >= lisp::os::kPendingResultBase) {
      const int32_t index = made - lisp::os::kPendingResultBase;
      handedOut.emplace_back(index, lisp::os::events[index].socket);
    } else if (made >= 0) {
      connected.push_back(made);
    } else {
      refusal = made;
    }
  }
  if (handedOut.empty()) GTEST_SKIP() << "every connect completed at once";
  // The refusal has to be kPendingTableFull, not some other failure.
  EXPECT_EQ(refusal, lisp::os::kPendingTableFull);
  // Only connects still in SYN_SENT are checked. Their entries must still name their own sockets,
  // so none was handed to a later connect.
  for (const auto& [index, socket] : handedOut) {
    if (stillConnecting(socket)) {
      EXPECT_EQ(lisp::os::events[index].socket, socket) << "entry " << index;
    }
  }
  // Ending each entry closes its socket, and the table check that follows proves it.
  for (const auto& handed : handedOut) EXPECT_EQ(ipc_end_pending_connect(handed.first), 0);
  for (const int32_t descriptor : connected) ipc_closesocket(descriptor);
  ipc_closesocket(listener);
  for (int32_t descriptor = host::kFirstAllocatedDescriptor; descriptor < 4095; ++descriptor)
    ASSERT_EQ(entry(descriptor).kind, host::kKindFree) << descriptor;
}

// ---- the watchers ----

TEST_F(SocketTest, TheSixtyThirdWatchedSocketStartsAnotherWatcher) {
  Watchdog guard("second watcher", 20s);
  std::vector<int32_t> sockets;
  // Fill what is free (at least one whole block's worth), then one more.
  if (freeSlots() == 0) sockets.push_back(datagramSocket());
  while (freeSlots() > 0) sockets.push_back(datagramSocket());
  const int32_t blocks = countBlocks();
  ASSERT_GE(sockets.size(), 1u);
  sockets.push_back(datagramSocket());
  ASSERT_GE(sockets.back(), 0);
  EXPECT_EQ(countBlocks(), blocks + 1);
  // The new block holds only the new socket, which leaves kWatchSlots - 1 of its slots free.
  EXPECT_EQ(freeSlots(), lisp::os::kWatchSlots - 1);

  // The newest block's thread serves its socket.
  SocketWatchBlock* newest = lisp::os::socketWatchBlocks();
  uint32_t exitCode = 0;
  ASSERT_TRUE(platform::exitCodeOf(lisp::os::watcherThreadOf(newest), &exitCode));
  EXPECT_EQ(exitCode, platform::kStillActive);
  const int32_t sender = sockets.front();
  ASSERT_EQ(ipc_inet_send_to2(sender, kLoopback, nullptr, 0,
                              ipc_get_socket_port2(sockets.back(), 0), "x", 1),
            1);
  EXPECT_TRUE(readable(sockets.back()));

  for (int32_t descriptor : sockets) EXPECT_EQ(ipc_closesocket(descriptor), 0);
}

TEST_F(SocketTest, SocketsLeftReadyCostTheWatchersNoProcessorTime) {
  Watchdog guard("quiet watchers", 20s);
  std::vector<int32_t> receivers;
  const int32_t sender = datagramSocket();
  // Ten receivers, each holding one unread datagram, so each one stays ready.
  for (int i = 0; i < 10; ++i) {
    receivers.push_back(datagramSocket());
    ASSERT_EQ(ipc_inet_send_to2(sender, kLoopback, nullptr, 0,
                                ipc_get_socket_port2(receivers.back(), 0), "data", 4),
              4);
  }
  // A stream whose peer has gone, also left unread.
  int32_t client, server;
  // The client writes three bytes and closes, which leaves the server both with unread data and
  // with a gone peer.
  connectPair(&client, &server);
  int32_t error;
  ASSERT_EQ(win_write(client, "bye", 3, &error), 3);
  ipc_closesocket(client);
  for (int32_t descriptor : receivers) ASSERT_TRUE(readable(descriptor));
  ASSERT_TRUE(readable(server));
  // The pause lets the watchers report this readiness before their time is measured.
  std::this_thread::sleep_for(50ms);

  // Adds up the kernel and user time of every watcher thread, in microseconds.
  auto watcherTime = [] {
    uint64_t microseconds = 0;
    for (SocketWatchBlock* block = lisp::os::socketWatchBlocks(); block; block = block->next) {
      platform::ThreadTimes times{};
      platform::threadTimes(lisp::os::watcherThreadOf(block), &times);
      microseconds += times.kernelMicroseconds + times.userMicroseconds;
    }
    return microseconds;
  };
  // A spinning watcher would use most of the second; a quiet one next to
  // nothing. The bound leaves room for a machine busy with other work.
  const uint64_t before = watcherTime();
  std::this_thread::sleep_for(1s);
  // 150000 microseconds over a one-second sleep means less than 15% of one processor.
  EXPECT_LT(watcherTime() - before, 150'000u);

  // Still served: reading re-arms, and new data is reported again. (Right
  // after the read the readiness may still show the watcher's last report,
  // which a busy machine can deliver late, so it is not looked at here.)
  char got[8];
  // Taking the datagram re-arms the watch, so the next datagram must be reported again.
  ASSERT_EQ(ipc_inet_receive_from2(receivers[0], got, sizeof got, 0, nullptr), 4);
  ASSERT_EQ(ipc_inet_send_to2(sender, kLoopback, nullptr, 0,
                              ipc_get_socket_port2(receivers[0], 0), "more", 4),
            4);
  EXPECT_TRUE(readable(receivers[0]));

  for (int32_t descriptor : receivers) ipc_closesocket(descriptor);
  ipc_closesocket(sender);
  ipc_closesocket(server);
}

// ---- out-of-band data ----

TEST_F(SocketTest, OutOfBandRangesAreScaledByTheElementSize) {
  Watchdog guard("out-of-band", 10s);
  int32_t client, server;
  connectPair(&client, &server);
  // Before anything urgent is sent, listen_oob answers 0.
  EXPECT_EQ(ipc_listen_oob(server), 0);

  char sent[24];
  for (int i = 0; i < 24; ++i) sent[i] = static_cast<char>('a' + i);
  // Elements 2 to 5 of four bytes: bytes 8 to 19; the last goes urgent.
  ASSERT_EQ(ipc_write_sequence_oob(client, sent, 2, 5, 4), 12);
  // An empty range, with start equal to end, sends nothing and answers 0.
  EXPECT_EQ(ipc_write_sequence_oob(client, sent, 5, 5, 4), 0);
  ASSERT_TRUE(eventually([&] { return ipc_listen_oob(server) == 1; }));

  char got[24];
  std::memset(got, '.', sizeof got);
  // The urgent byte lands at the start of the range, at byte 2 * 4 = 8. The answer is 1 and every
  // other byte is left untouched.
  ASSERT_EQ(ipc_read_sequence_oob(server, got, 2, 5, 4), 1);
  EXPECT_EQ(got[8], sent[19]);
  EXPECT_EQ(std::string(got, 8), "........");
  EXPECT_EQ(std::string(got + 9, 15), std::string(15, '.'));
  EXPECT_EQ(ipc_listen_oob(server), 0);
  // Nothing urgent left: a would-block, which reads as 0.
  EXPECT_EQ(ipc_read_sequence_oob(server, got, 0, 1, 1), 0);

  int32_t error;
  char inBand[16];
  // The in-band bytes are the 11 bytes before the urgent one: sent[8] to sent[18], "ijklmnopqrs".
  ASSERT_EQ(win_read(server, inBand, sizeof inBand, &error), 11);
  EXPECT_EQ(std::string(inBand, 11), std::string(sent + 8, 11));
  ipc_closesocket(client);
  ipc_closesocket(server);
}

// ---- options ----

struct FlagCase {
  // The two masks passed to ipc_set_socket_flags, and the option each case checks together with
  // the value it should then read.
  int32_t set;
  int32_t clear;
  int level;
  int name;
  int expected;
};

TEST_F(SocketTest, FlagsSetThenClearOptions) {
  const int32_t socket = ipc_inet_socket_passive2(kLoopback, nullptr, 0, -1, 0, 0);
  ASSERT_GE(socket, 0);
  // As used here, bit 1 is reuse-address, 2 is broadcast, 4 is keep-alive, 8 is no-delay and 16 is
  // out-of-band inline. For example, 9 = 8 | 1 sets two options, and clearing 8 leaves
  // reuse-address at 1.
  const FlagCase cases[] = {
      {9, 0, SOL_SOCKET, SO_REUSEADDR, 1}, {9, 0, IPPROTO_TCP, TCP_NODELAY, 1},
      {0, 8, IPPROTO_TCP, TCP_NODELAY, 0}, {0, 8, SOL_SOCKET, SO_REUSEADDR, 1},
      {4, 0, SOL_SOCKET, SO_KEEPALIVE, 1}, {16, 0, SOL_SOCKET, SO_OOBINLINE, 1},
      {0, 20, SOL_SOCKET, SO_KEEPALIVE, 0}, {0, 20, SOL_SOCKET, SO_OOBINLINE, 0},
      {1, 1, SOL_SOCKET, SO_REUSEADDR, 0},  // the clear mask comes last
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.set << "/" << c.clear << " option " << c.name);
    ASSERT_EQ(ipc_set_socket_flags(socket, c.set, c.clear), 0);
    EXPECT_EQ(option(socket, c.level, c.name), c.expected);
  }
  ipc_closesocket(socket);

  // No-delay on a datagram socket fails, and so does the making of one with it.
  const int32_t datagrams = datagramSocket();
  // Broadcast, bit 2, is accepted on a datagram socket.
  EXPECT_EQ(ipc_set_socket_flags(datagrams, 2, 0), 0);
  EXPECT_EQ(option(datagrams, SOL_SOCKET, SO_BROADCAST), 1);
  // No-delay cannot apply to a datagram socket. The failure is the negated system error below
  // -10000, and the last error holds that same error as a positive number.
  const int32_t failed = ipc_set_socket_flags(datagrams, 8, 0);
  EXPECT_LT(failed, -10000);
  EXPECT_EQ(ipc_get_last_error(), -failed);
  ipc_closesocket(datagrams);
  // Asking for no-delay while making a datagram socket fails the making.
  EXPECT_LT(ipc_inet_dgram_socket4(kLoopback, nullptr, 0, 8, 0), 0);
  // The failed making must leave no entry behind.
  for (int32_t descriptor = host::kFirstAllocatedDescriptor; descriptor < 20; ++descriptor)
    EXPECT_EQ(entry(descriptor).kind, host::kKindFree);
}

TEST_F(SocketTest, BufferSizesAreSetByWhich) {
  const int32_t socket = datagramSocket();
  const int before = option(socket, SOL_SOCKET, SO_RCVBUF);
  // Which 3 is ignored but still answers 0, so the receive buffer is unchanged. Which 2 sets the
  // receive buffer and which 1 the send buffer; the checks use at-least because the system may
  // give more than asked.
  EXPECT_EQ(ipc_set_socket_option_value(socket, 3, 99), 0);
  EXPECT_EQ(option(socket, SOL_SOCKET, SO_RCVBUF), before);
  EXPECT_EQ(ipc_set_socket_option_value(socket, 2, 65536), 0);
  EXPECT_GE(option(socket, SOL_SOCKET, SO_RCVBUF), 65536);
  EXPECT_EQ(ipc_set_socket_option_value(socket, 1, 32768), 0);
  EXPECT_GE(option(socket, SOL_SOCKET, SO_SNDBUF), 32768);
  ipc_closesocket(socket);
}

TEST_F(SocketTest, ServicesAreLookedUpByName) {
  // The services database gives 80 for "http" over "tcp". An unknown name or a null service gives
  // 0.
  EXPECT_EQ(ipc_locate_port("http", "tcp"), 80);
  EXPECT_EQ(ipc_locate_port("no-such-service", "tcp"), 0);
  EXPECT_EQ(ipc_locate_port(nullptr, "tcp"), 0);
  // Names that run into a hole before their terminator: no port, no fault.
  testing_support::BufferBeforeAHole service(4);
  ASSERT_NE(service.data(), nullptr);
  // No NUL is copied, so the name runs straight into the hole, and the call must answer 0 without
  // a fault.
  std::memcpy(service.data(), "http", 4);
  EXPECT_EQ(ipc_locate_port(service.chars(), "tcp"), 0);
  testing_support::BufferBeforeAHole protocol(3);
  ASSERT_NE(protocol.data(), nullptr);
  std::memcpy(protocol.data(), "tcp", 3);
  EXPECT_EQ(ipc_locate_port("http", protocol.chars()), 0);
}

// ---- datagrams ----

TEST_F(SocketTest, DatagramSenderIsPortThenAddressInNetworkOrder) {
  Watchdog guard("datagrams", 10s);
  const int32_t a = datagramSocket();
  const int32_t b = datagramSocket();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(ipc_inet_send_to2(a, kLoopback, nullptr, 0, ipc_get_socket_port2(b, 0), "ping", 4), 4);
  ASSERT_TRUE(readable(b));
  char got[16];
  uint8_t sender[6] = {};
  // The six sender bytes are the two port bytes in network order, followed by the four address
  // bytes 127.0.0.1.
  ASSERT_EQ(ipc_inet_receive_from2(b, got, sizeof got, 0, sender), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  // htons puts the sender's port in network order, so a plain byte compare works.
  const uint16_t port = htons(static_cast<uint16_t>(ipc_get_socket_port2(a, 0)));
  EXPECT_EQ(std::memcmp(sender, &port, 2), 0);
  const uint8_t loopback[] = {127, 0, 0, 1};
  EXPECT_EQ(std::memcmp(sender + 2, loopback, 4), 0);
  // Nothing more: would block.
  EXPECT_EQ(ipc_inet_receive_from2(b, got, sizeof got, 0, sender), -10035);
  ipc_closesocket(a);
  ipc_closesocket(b);
}

TEST_F(SocketTest, Ipv6DatagramSenderHasItsScopeLast) {
  Watchdog guard("IPv6 datagrams", 10s);
  uint8_t loopback6[16] = {};
  loopback6[15] = 1;
  // The IPv6 case is skipped when a socket cannot be bound to ::1.
  const int32_t a = ipc_inet_dgram_socket4(0, loopback6, 0, 0, 0);
  if (a < 0) GTEST_SKIP() << "no IPv6 loopback";
  const int32_t b = ipc_inet_dgram_socket4(0, loopback6, 0, 0, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(ipc_inet_send_to2(a, 0, loopback6, 0, ipc_get_socket_port2(b, 1), "six", 3), 3);
  ASSERT_TRUE(readable(b));
  char got[8];
  uint8_t sender[22];
  std::memset(sender, 0xEE, sizeof sender);
  // In IPv6 form the 22 sender bytes are a 2-byte port, the 16-byte address and a 4-byte scope,
  // and the scope is 0 for the loopback.
  ASSERT_EQ(ipc_inet_receive_from2(b, got, sizeof got, 1, sender), 3);
  const uint16_t port = htons(static_cast<uint16_t>(ipc_get_socket_port2(a, 1)));
  EXPECT_EQ(std::memcmp(sender, &port, 2), 0);
  EXPECT_EQ(std::memcmp(sender + 2, loopback6, 16), 0);
  const uint8_t noScope[4] = {};
  EXPECT_EQ(std::memcmp(sender + 18, noScope, 4), 0);

  uint8_t local[16] = {};
  // For an IPv6 socket the IPv4 answer is 0, and the address goes into the buffer when one is
  // given.
  EXPECT_EQ(ipc_get_socket_ipaddr2(a, local), 0u);
  EXPECT_EQ(std::memcmp(local, loopback6, 16), 0);
  EXPECT_EQ(ipc_get_socket_ipaddr2(a, nullptr), 0u);  // not an IPv4 socket
  ipc_closesocket(a);
  ipc_closesocket(b);
}


// The sender's room, a destination's or a socket's IPv6 address are buffers
// Lisp code passes, which may run into a hole: the call fails with the
// bad-address error (10014) without a fault, and a receive leaves the
// datagram for the next one.
TEST_F(SocketTest, AddressBuffersRunningIntoAHoleFailTheCall) {
  Watchdog guard("address buffers with holes", 10s);
  const int32_t a = datagramSocket();
  const int32_t b = datagramSocket();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(ipc_inet_send_to2(a, kLoopback, nullptr, 0, ipc_get_socket_port2(b, 0), "ping", 4), 4);
  ASSERT_TRUE(readable(b));
  char got[16];
  // Three bytes before the hole is less than the six the sender bytes need. The receive fails, yet
  // the datagram stays queued.
  testing_support::BufferBeforeAHole sender(3);
  ASSERT_NE(sender.data(), nullptr);
  EXPECT_EQ(ipc_inet_receive_from2(b, got, sizeof got, 0, sender.data()), -10014);
  ASSERT_EQ(ipc_inet_receive_from2(b, got, sizeof got, 0, nullptr), 4) << "the datagram stayed";
  EXPECT_EQ(std::string(got, 4), "ping");
  ipc_closesocket(a);
  ipc_closesocket(b);

  uint8_t loopback6[16] = {};
  loopback6[15] = 1;
  const int32_t six = ipc_inet_dgram_socket4(0, loopback6, 0, 0, 0);
  if (six < 0) GTEST_SKIP() << "no IPv6 loopback";
  // Eight bytes before the hole hold only half of the 16-byte destination address, so the send
  // fails with -10014 and sends nothing.
  testing_support::BufferBeforeAHole address6(8);
  ASSERT_NE(address6.data(), nullptr);
  std::memcpy(address6.data(), loopback6 + 8, 8);
  EXPECT_EQ(ipc_inet_send_to2(six, 0, address6.data(), 0, ipc_get_socket_port2(six, 1), "x", 1),
            -10014);
  // Asking for this socket's address into the same short buffer answers 0 without a fault.
  EXPECT_EQ(ipc_get_socket_ipaddr2(six, address6.data()), 0u);
  ipc_closesocket(six);
}

// The sender's room Lisp code passes changes only when a datagram was
// received: a receive that would block, one refused for a data buffer with a
// hole, and one refused for a room on a page that can only be read leave
// every byte of the room as it was (the last two with the bad-address error,
// the datagram kept for the next receive).
enum class SenderRoomCase { WouldBlock, DataRunsIntoAHole, RoomOnAReadOnlyPage };

TEST_F(SocketTest, TheSenderRoomChangesOnlyWhenADatagramWasReceived) {
  Watchdog guard("sender rooms", 20s);
  const struct {
    SenderRoomCase what;
    int32_t ipv6;
    int32_t expected;
  } cases[] = {
      {SenderRoomCase::WouldBlock, 0, -10035},
      {SenderRoomCase::WouldBlock, 1, -10035},
      {SenderRoomCase::DataRunsIntoAHole, 0, -10014},
      {SenderRoomCase::DataRunsIntoAHole, 1, -10014},
      {SenderRoomCase::RoomOnAReadOnlyPage, 0, -10014},
      {SenderRoomCase::RoomOnAReadOnlyPage, 1, -10014},
  };
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << static_cast<int>(c.what) << ", ipv6 " << c.ipv6);
    const int32_t a = datagramSocket();
    const int32_t b = datagramSocket();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // The would-block cases send nothing. Every other case queues one datagram and waits until it
    // shows.
    if (c.what != SenderRoomCase::WouldBlock) {
      ASSERT_EQ(ipc_inet_send_to2(a, kLoopback, nullptr, 0, ipc_get_socket_port2(b, 0), "ping", 4),
                4);
      ASSERT_TRUE(readable(b));
    }
    uint8_t room[22];
    std::memset(room, 0xEE, sizeof room);
    void* readOnly = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(readOnly, MAP_FAILED);
    uint8_t* sender =
        c.what == SenderRoomCase::RoomOnAReadOnlyPage ? static_cast<uint8_t*>(readOnly) : room;
    testing_support::BufferBeforeAHole data(3);
    ASSERT_NE(data.data(), nullptr);
    char got[16];
    char* into = c.what == SenderRoomCase::DataRunsIntoAHole ? data.chars() : got;
    // The last error is reset first, so a 10014 seen after the call was set by this receive.
    platform::setLastSystemError(0);
    EXPECT_EQ(ipc_inet_receive_from2(b, into, 16, c.ipv6, sender), c.expected);
    if (c.expected == -10014) {
      EXPECT_EQ(platform::lastSystemError(), 10014u);
    }
    // The writable room must still hold 0xEE in every byte, and the read-only page must still read
    // as zeros.
    EXPECT_EQ(std::vector<uint8_t>(room, room + sizeof room),
              std::vector<uint8_t>(sizeof room, 0xEE));
    const uint8_t zeros[22] = {};
    EXPECT_EQ(std::memcmp(readOnly, zeros, sizeof zeros), 0);
    if (c.what != SenderRoomCase::WouldBlock) {
      ASSERT_EQ(ipc_inet_receive_from2(b, got, sizeof got, 0, room), 4) << "the datagram stayed";
      EXPECT_EQ(std::string(got, 4), "ping");
      const uint8_t loopback[] = {127, 0, 0, 1};
      EXPECT_EQ(std::memcmp(room + 2, loopback, 4), 0) << "a received datagram fills the room";
    }
    munmap(readOnly, page);
    ipc_closesocket(a);
    ipc_closesocket(b);
  }
}

// A datagram received into a buffer Lisp code passes, through the datagram
// call or a stream read of the socket: when it runs into a hole the receive
// fails with the bad-address error and the datagram stays for the next
// receive; when it ends before the hole it is received whole.
enum class ReceivedBy { ReceiveFrom, Read };

TEST_F(SocketTest, ADatagramThatDoesNotFitBeforeAHoleStaysForTheNextReceive) {
  Watchdog guard("datagrams into holes", 20s);
  const struct {
    const char* what;
    ReceivedBy by;
    // Bytes mapped before the hole. "ping" needs 4, so 3 runs into the hole, while 4 ends exactly
    // at it even though 16 is passed as the length.
    size_t mapped;
    int32_t expected;
  } cases[] = {
      {"datagram call, running into the hole", ReceivedBy::ReceiveFrom, 3, -10014},
      {"datagram call, ending before the hole", ReceivedBy::ReceiveFrom, 4, 4},
      {"read, running into the hole", ReceivedBy::Read, 3, -1},
      {"read, ending before the hole", ReceivedBy::Read, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t a = datagramSocket();
    const int32_t b = datagramSocket();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(ipc_inet_send_to2(a, kLoopback, nullptr, 0, ipc_get_socket_port2(b, 0), "ping", 4),
              4);
    ASSERT_TRUE(readable(b));
    testing_support::BufferBeforeAHole room(c.mapped);
    ASSERT_NE(room.data(), nullptr);
    int32_t error = 0;
    // The datagram call reports the bad address as -10014. The stream read answers -1 and puts
    // 10014 in error.
    const int32_t got = c.by == ReceivedBy::ReceiveFrom
                            ? ipc_inet_receive_from2(b, room.chars(), 16, 0, nullptr)
                            : win_read(b, room.chars(), 16, &error);
    EXPECT_EQ(got, c.expected);
    char next[16];
    if (got < 0) {
      if (c.by == ReceivedBy::Read) {
        EXPECT_EQ(error, 10014);
      }
      ASSERT_EQ(ipc_inet_receive_from2(b, next, sizeof next, 0, nullptr), 4)
          << "the datagram stayed";
      EXPECT_EQ(std::string(next, 4), "ping");
    } else {
      EXPECT_EQ(std::string(room.chars(), 4), "ping");
    }
    // After whichever receive took it, nothing is left; the single datagram must not be delivered
    // twice.
    EXPECT_EQ(ipc_inet_receive_from2(b, next, sizeof next, 0, nullptr), -10035)
        << "one datagram, received once";
    ipc_closesocket(a);
    ipc_closesocket(b);
  }
}

// The urgent byte read into a buffer that is a hole: the read fails with the
// bad-address error, the byte stays urgent and the next read gets it.
TEST_F(SocketTest, AnUrgentByteReadIntoAHoleStaysUrgent) {
  Watchdog guard("urgent byte into a hole", 10s);
  int32_t client, server;
  connectPair(&client, &server);
  // Of the range 0 to 3 of "xyz", the last byte, 'z', is sent urgent.
  ASSERT_EQ(ipc_write_sequence_oob(client, "xyz", 0, 3, 1), 3);
  ASSERT_TRUE(eventually([&] { return ipc_listen_oob(server) == 1; }));
  // With 0 bytes mapped, the pointer is the hole itself.
  testing_support::BufferBeforeAHole hole(0);
  ASSERT_NE(hole.data(), nullptr);
  EXPECT_EQ(ipc_read_sequence_oob(server, hole.chars(), 0, 1, 1), -10014);
  EXPECT_EQ(ipc_listen_oob(server), 1) << "the byte is still urgent";
  char got = '.';
  // The urgent byte is still there, and it is read the second time.
  EXPECT_EQ(ipc_read_sequence_oob(server, &got, 0, 1, 1), 1);
  EXPECT_EQ(got, 'z');
  ipc_closesocket(client);
  ipc_closesocket(server);
}

// Sends from data Lisp code passes go through the system, which reads the
// data itself: data running into a hole fails the send with the bad-address
// error and nothing of it is sent.
TEST_F(SocketTest, DataRunningIntoAHoleSendsNothing) {
  Watchdog guard("sends from holes", 10s);
  const int32_t a = datagramSocket();
  const int32_t b = datagramSocket();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Only 3 of the 4 bytes sent are mapped, so the send reaches into the hole.
  testing_support::BufferBeforeAHole data(3);
  ASSERT_NE(data.data(), nullptr);
  std::memcpy(data.data(), "abc", 3);
  EXPECT_EQ(ipc_inet_send_to2(a, kLoopback, nullptr, 0, ipc_get_socket_port2(b, 0), data.chars(), 4),
            -10014);
  // Only "ok" arrives, which shows that no part of the failed send went out.
  ASSERT_EQ(ipc_inet_send_to2(a, kLoopback, nullptr, 0, ipc_get_socket_port2(b, 0), "ok", 2), 2);
  ASSERT_TRUE(readable(b));
  char got[16];
  EXPECT_EQ(ipc_inet_receive_from2(b, got, sizeof got, 0, nullptr), 2) << "only the whole send";
  EXPECT_EQ(std::string(got, 2), "ok");
  ipc_closesocket(a);
  ipc_closesocket(b);

  int32_t client, server;
  connectPair(&client, &server);
  testing_support::BufferBeforeAHole hole(0);
  ASSERT_NE(hole.data(), nullptr);
  // The urgent send from a hole fails with -10014, and no urgent byte reaches the server.
  EXPECT_EQ(ipc_write_sequence_oob(client, hole.chars(), 0, 1, 1), -10014);
  int32_t error = 0;
  ASSERT_EQ(win_write(client, "k", 1, &error), 1);  // behind anything sent before it
  ASSERT_TRUE(readable(server));
  char inBand[4];
  EXPECT_EQ(win_read(server, inBand, sizeof inBand, &error), 1);
  EXPECT_EQ(inBand[0], 'k');
  EXPECT_EQ(ipc_listen_oob(server), 0) << "no urgent byte came";
  ipc_closesocket(client);
  ipc_closesocket(server);
}

// A stream's bytes that arrive between the look at what is there and the
// taking of it stay for the next receive: only what was placed in the
// caller's buffer is taken.
int32_t g_laterWriter = -1;
// Runs once between the receive's look at the queued bytes and its taking of them, and clears
// itself first. It writes five more bytes and waits until the server's system socket holds at
// least 3 + 5 = 8.
void sendMoreBetweenPeekAndTake(int socket) {
  lisp::os::betweenPeekAndTakeHook = nullptr;
  int32_t error = 0;
  ASSERT_EQ(win_write(g_laterWriter, "defgh", 5, &error), 5);
  ASSERT_TRUE(eventually([socket] {
    int queued = 0;
    return ::ioctl(socket, FIONREAD, &queued) == 0 && queued >= 8;
  }));
}

TEST_F(SocketTest, StreamBytesArrivingDuringAReceiveStayForTheNextOne) {
  Watchdog guard("stream bytes during a receive", 20s);
  int32_t client, server;
  connectPair(&client, &server);
  int32_t error = 0;
  ASSERT_EQ(win_write(client, "abc", 3, &error), 3);
  ASSERT_TRUE(readable(server));
  // The entry's handle is the system socket, which both the peek below and the hook's FIONREAD
  // use.
  const int serverSocket = static_cast<int>(entry(server).handle);
  // The wait lasts until a peek sees exactly the 3 bytes, so the hook adds its bytes to a known
  // count.
  ASSERT_TRUE(eventually([&] {
    char peek[8];
    return ::recv(serverSocket, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) == 3;
  }));
  g_laterWriter = client;
  lisp::os::betweenPeekAndTakeHook = sendMoreBetweenPeekAndTake;
  char got[64] = {};
  // The buffer has room for 64 bytes, yet only the 3 seen at the look are taken; the five that
  // came meanwhile stay queued.
  ASSERT_EQ(ipc_inet_receive_from2(server, got, sizeof got, 0, nullptr), 3);
  EXPECT_EQ(std::string(got, 3), "abc");
  // The hook is cleared again here in case the receive never called it.
  lisp::os::betweenPeekAndTakeHook = nullptr;
  char next[64] = {};
  EXPECT_EQ(ipc_inet_receive_from2(server, next, sizeof next, 0, nullptr), 5)
      << "the bytes that came meanwhile stayed";
  EXPECT_EQ(std::string(next, 5), "defgh");
  ipc_closesocket(client);
  ipc_closesocket(server);
}

}  // namespace
