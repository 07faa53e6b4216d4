// Receiving from a socket into a buffer Lisp code passes, which may run into
// a hole (an unmapped page): the bytes go in through the checked copy, and a
// receive that cannot place them takes nothing from the socket.
//
// Decision: a datagram, and an out-of-band byte, is first peeked into the
// runtime's own storage, copied into the caller's buffer through
// platform::copyChecked, and taken from the socket only once that copy
// succeeded. The kernel takes a datagram off its socket before copying it out
// and drops it when that copy faults, and marks an out-of-band byte read
// before copying it; a receive straight into the caller's buffer would lose
// them. A stream socket keeps every byte it could not copy out, so stream
// bytes are received straight into the buffer. Receives through here take
// turns, so that the datagram taken is the one peeked.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace lisp::os {

// The largest datagram a receive places whole (the longest a 16-bit length
// can give, with its header); a longer one is cut as one too long for the
// buffer is.
inline constexpr size_t kLargestDatagram = 65536;

// What recvfrom answers for `flags` (MSG_DONTWAIT, MSG_OOB): the count, or
// -1 with errno, EFAULT when the bytes could not all be placed in `buffer`;
// nothing is taken from the socket then. `from` may be null.
ssize_t receiveKeepingWhatDoesNotFit(int socket, char* buffer, size_t size, int flags,
                                     sockaddr* from, socklen_t* fromLength);

// Called, when set, between the peek and the take with the socket; tests
// send more there.
extern void (*betweenPeekAndTakeHook)(int socket);

// True for a socket whose receives take whole messages (a datagram socket).
bool receivesMessages(int socket);

}  // namespace lisp::os
