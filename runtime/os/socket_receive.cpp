// Receives that keep what does not fit a caller's buffer; see socket_receive.h.

#include "runtime/os/socket_receive.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/memory.h"

namespace lisp::os {
namespace {

// The runtime's own storage for what is peeked, and the turns it is used in.
std::mutex receiveTurns;
char peeked[kLargestDatagram];

}  // namespace

void (*betweenPeekAndTakeHook)(int socket) = nullptr;

ssize_t receiveKeepingWhatDoesNotFit(int socket, char* buffer, size_t size, int flags,
                                     sockaddr* from, socklen_t* fromLength) {
  const std::lock_guard turn(receiveTurns);
  const size_t room = std::min(size, sizeof peeked);
  ssize_t got;
  do {
    got = ::recvfrom(socket, peeked, room, flags | MSG_PEEK, from, fromLength);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  if (!platform::copyChecked(buffer, peeked, static_cast<size_t>(got))) {
    errno = EFAULT;
    return -1;
  }
  if (betweenPeekAndTakeHook) betweenPeekAndTakeHook(socket);
  // Taken now that it is in place: the same datagram, as nobody else
  // receives through here meanwhile; of a stream only the bytes placed, as
  // more may have come since the peek.
  ssize_t taken;
  do {
    taken = ::recv(socket, peeked, static_cast<size_t>(got), flags);
  } while (taken < 0 && errno == EINTR);
  return got;
}

bool receivesMessages(int socket) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type != SOCK_STREAM;
}

}  // namespace lisp::os
