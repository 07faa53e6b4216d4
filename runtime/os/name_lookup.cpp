// Host-name and address lookups; see name_lookup.h.

#include "runtime/os/name_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/threads.h"
#include "runtime/os/heap_ownership.h"
#include "runtime/os/pending_events.h"
#include "runtime/os/sockets.h"
#include "runtime/rs/exports.h"

namespace lisp::os {

AddressResolver resolveAddresses = ::getaddrinfo;

namespace {

constexpr int32_t kLookupFailed = -1;
constexpr size_t kFirstHostBuffer = 1024;
constexpr size_t kLargestHostBuffer = 1 << 20;

// The pending slot a lookup finishes: its index and the tenancy its
// creation gave, so that the work never finishes into the slot once it has
// been taken again.
struct Ticket {
  int32_t index = kPendingTableFull;
  uint32_t tenancy = 0;
};

struct ForwardWork {
  std::string name;
  uint8_t* records;
  int32_t selector;
  int32_t maximum;
  Ticket ticket;
};

struct ReverseWork {
  bool ipv6;
  uint8_t address[16];  // network order; IPv4 in the first 4
  char* buffer;
  int32_t size;
  Ticket ticket;
};

// While the entry is still the work's and wanted (finishPendingLookup), and
// unless the heaps went meanwhile (the caller's buffer and the waiter's gate
// went with them), the finished work's bytes go to the caller and its result
// is stored and the waiter woken; the entry is marked finished.
void finish(const Ticket& ticket, int32_t result, void* destination, const void* source,
            size_t bytes) {
  finishPendingLookup(ticket.index, ticket.tenancy, [&](PendingEvent& entry) {
    const heap_lock::ComingBack back(heap_lock::WayBack::kPendingWorkDone);
    if (!back.admitted()) {
      entry.result = kLookupFailed;
      return;
    }
    // The caller's buffer may have holes: the lookup then fails (-1), and
    // the worker thread, which is not the caller's, does not fault.
    if (bytes > 0 && !platform::copyChecked(destination, source, bytes)) result = kLookupFailed;
    entry.result = result;
    wakePendingWaiter(entry);
  });
}

uint32_t forwardLookup(void* argument) {
  std::unique_ptr<ForwardWork> work(static_cast<ForwardWork*>(argument));
  const size_t bytes = static_cast<size_t>(work->maximum) * sizeof(LookupRecord);
  void* room = bytes > 0 ? std::malloc(bytes) : nullptr;
  const int32_t count =
      room ? ipc_lookup_hostname2(work->name.c_str(), work->selector,
                                  static_cast<uint8_t*>(room), work->maximum)
           : 0;
  finish(work->ticket, count, work->records, room,
         count > 0 ? static_cast<size_t>(count) * sizeof(LookupRecord) : 0);
  std::free(room);
  return 0;
}

// The names of the address packed into `scratch`; how many, or -1.
int32_t packHostNames(const ReverseWork& work, char* scratch) {
  hostent entry;
  hostent* found = nullptr;
  int lookupError = 0;
  std::vector<char> room(kFirstHostBuffer);
  for (;;) {
    const int failed =
        ::gethostbyaddr_r(work.address, work.ipv6 ? 16 : 4, work.ipv6 ? AF_INET6 : AF_INET,
                          &entry, room.data(), room.size(), &found, &lookupError);
    if (failed != ERANGE || room.size() >= kLargestHostBuffer) break;
    room.resize(room.size() * 2);
  }
  if (!found) return kLookupFailed;
  int32_t packed = 0;
  size_t used = 0;
  auto pack = [&](const char* name) {
    const size_t length = name ? std::strlen(name) : 0;
    if (length == 0 || used + length + 1 > static_cast<size_t>(work.size)) return;
    std::memcpy(scratch + used, name, length + 1);
    used += length + 1;
    ++packed;
  };
  pack(found->h_name);
  for (char** alias = found->h_aliases; alias && *alias; ++alias) pack(*alias);
  return packed;
}

uint32_t reverseLookup(void* argument) {
  std::unique_ptr<ReverseWork> work(static_cast<ReverseWork*>(argument));
  const size_t bytes = static_cast<size_t>(work->size);
  char* scratch = bytes > 0 ? static_cast<char*>(std::calloc(bytes, 1)) : nullptr;
  const int32_t count = bytes == 0 || scratch ? packHostNames(*work, scratch) : 0;
  finish(work->ticket, count, work->buffer, scratch, count > 0 ? bytes : 0);
  std::free(scratch);
  return 0;
}

// Takes a pending slot for `work` and starts it on a thread of its own; the
// slot's index, or -1 when no slot is free or the thread cannot be had (the
// slot is then given up, and the caller keeps the work).
template <typename Work>
int32_t startLookup(platform::ThreadStart routine, Work* work, uint32_t waiter) {
  Ticket& ticket = work->ticket;
  ticket.index = createPendingEvent(kPendingLookup, 0, waiter, &ticket.tenancy);
  if (ticket.index == kPendingTableFull) return kPendingTableFull;
  const int32_t index = ticket.index;  // the work may be gone once its thread runs
  uint32_t threadId = 0;
  const platform::Handle thread = platform::createThread(routine, work, 0, &threadId);
  if (thread == platform::kNoHandle) {
    dropPendingEvent(index);
    return kLookupFailed;
  }
  platform::closeHandle(thread);
  return index;
}

}  // namespace
}  // namespace lisp::os

using namespace lisp::os;

namespace {

// The host name Lisp code passes: it may run into a hole before its NUL.
// False then, and for a name longer than any host name.
bool readHostName(const char* from, std::string* name) {
  constexpr size_t kLongestHostName = 1024;
  return platform::readTextChecked(from, kLongestHostName, name);
}

}  // namespace

extern "C" {

KORVANE_EXPORT int32_t ipc_lookup_hostname2(const char* name, int32_t selector, uint8_t* records,
                                            int32_t maximum) {
  ipc_initialize();
  std::string host;
  if (!name || maximum < 0 || (maximum > 0 && !records) || !readHostName(name, &host))
    return kLookupFailed;
  addrinfo hints{};
  hints.ai_family = selector == kSelectIPv4 ? AF_INET : selector == kSelectIPv6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  if (resolveAddresses(host.c_str(), nullptr, &hints, &results) != 0) return kLookupFailed;
  int32_t count = 0;
  for (const addrinfo* at = results; at && count < maximum; at = at->ai_next) {
    LookupRecord record{};
    if (at->ai_family == AF_INET) {
      record.family = kLookupIPv4;
      std::memcpy(record.address, &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr, 4);
    } else if (at->ai_family == AF_INET6) {
      record.family = kLookupIPv6;
      std::memcpy(record.address, &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr,
                  16);
    } else {
      continue;
    }
    // The caller's records may have holes: the lookup fails where one is.
    if (!platform::copyChecked(records + static_cast<size_t>(count) * sizeof record, &record,
                               sizeof record)) {
      count = kLookupFailed;
      break;
    }
    ++count;
  }
  ::freeaddrinfo(results);
  return count;
}

KORVANE_EXPORT int32_t win_lookup_hostname2(const char* name, int32_t selector, uint8_t* records,
                                            int32_t maximum, uint32_t waiter) {
  ipc_initialize();
  std::string host;
  if (!name || maximum < 0 || (maximum > 0 && !records) ||
      static_cast<uint64_t>(maximum) * sizeof(LookupRecord) > static_cast<uint64_t>(INT32_MAX) ||
      !readHostName(name, &host))
    return kLookupFailed;
  auto* work = new (std::nothrow) ForwardWork{host, records, selector, maximum, {}};
  if (!work) return kLookupFailed;
  const int32_t index = startLookup(forwardLookup, work, waiter);
  if (index < 0) delete work;
  return index;
}

KORVANE_EXPORT int32_t win_ipaddr_to_name2(uint32_t address4, const uint8_t* address6,
                                           char* buffer, int32_t size, uint32_t waiter) {
  ipc_initialize();
  if (size < 0 || (size > 0 && !buffer)) return kLookupFailed;
  auto* work = new (std::nothrow) ReverseWork{address6 != nullptr, {}, buffer, size, {}};
  if (!work) return kLookupFailed;
  if (address6) {
    // The caller's 16 bytes may have holes.
    if (!platform::copyChecked(work->address, address6, 16)) {
      delete work;
      return kLookupFailed;
    }
  } else {
    const uint32_t network = htonl(address4);
    std::memcpy(work->address, &network, 4);
  }
  const int32_t index = startLookup(reverseLookup, work, waiter);
  if (index < 0) delete work;
  return index;
}

}  // extern "C"
