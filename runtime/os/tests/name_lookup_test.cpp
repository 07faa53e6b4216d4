/*
 * Tests host-name, address and interface lookups through the entries Lisp code calls.
 * ipc_lookup_hostname2 resolves at once and answers how many LookupRecords it wrote.
 * win_lookup_hostname2 and win_ipaddr_to_name2 run the work on a thread and answer a pending-event
 * index, which is polled with finished and collected with ipc_reap_event. HeldResolver replaces
 * lisp::os::resolveAddresses so that a threaded lookup can be cancelled before it resolves.
 * Buffers that end at a hole check that each entry fails with an answer rather than a fault.
 */
#include "runtime/os/name_lookup.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/os/interface_list.h"
#include "runtime/os/tests/socket_test_support.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/watchdog.h"

namespace {

using namespace std::chrono_literals;
using lisp::os::LookupRecord;
using socket_test::eventually;
using socket_test::finished;
using socket_test::pendingResult;
using testing_support::Watchdog;

// The fill byte; any byte that no longer reads 0xAB was written.
constexpr uint8_t kUntouched = 0xAB;
const uint8_t kLoopbackBytes[] = {127, 0, 0, 1};

// ---- forward lookups ----

TEST(NameLookup, LocalhostAndNumericNamesGiveLoopbackRecords) {
  // Both the name and the numeric form must give an IPv4 loopback address as the first record.
  for (const char* name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    LookupRecord records[4];
    const int32_t count =
        ipc_lookup_hostname2(name, 0, reinterpret_cast<uint8_t*>(records), 4);
    ASSERT_GE(count, 1);
    EXPECT_EQ(records[0].family, lisp::os::kLookupIPv4);
    EXPECT_EQ(std::memcmp(records[0].address, kLoopbackBytes, 4), 0);
  }
}

// Room for two records plus one byte, so any write past the room shows. An unresolvable name, a
// null name and negative room answer -1; zero room answers 0.
TEST(NameLookup, FailuresAndLimits) {
  uint8_t records[2 * sizeof(LookupRecord) + 1];
  std::memset(records, kUntouched, sizeof records);
  EXPECT_EQ(ipc_lookup_hostname2("nonexistent.invalid", 0, records, 2), -1);
  EXPECT_EQ(ipc_lookup_hostname2(nullptr, 0, records, 2), -1);
  EXPECT_EQ(ipc_lookup_hostname2("localhost", 0, records, -1), -1);
  EXPECT_EQ(ipc_lookup_hostname2("localhost", 0, records, 0), 0);
  // A numeric IPv6 name asked for as IPv6; the count keeps within the room.
  EXPECT_EQ(ipc_lookup_hostname2("::1", 1, records, 1), 1);
  // The family is the first byte and the address follows it, so ::1 ends with 1 at offset 16. The
  // byte just past the single record stays untouched.
  EXPECT_EQ(records[0], lisp::os::kLookupIPv6);
  EXPECT_EQ(records[16], 1);
  EXPECT_EQ(records[sizeof(LookupRecord)], kUntouched);
}

// The index must name a slot. Once the slot is finished, the reap answers the same count that
// pendingResult shows.
TEST(NameLookup, ThreadedLookupFinishesItsEntry) {
  Watchdog guard("threaded lookup", 10s);
  LookupRecord records[4];
  const int32_t index =
      win_lookup_hostname2("localhost", 0, reinterpret_cast<uint8_t*>(records), 4, 0);
  ASSERT_GE(index, 0);
  ASSERT_LT(index, lisp::os::kPendingEventCount);
  ASSERT_TRUE(eventually([&] { return finished(index); }));
  const int32_t count = pendingResult(index);
  ASSERT_GE(count, 1);
  EXPECT_EQ(ipc_reap_event(index), count);
  EXPECT_EQ(records[0].family, lisp::os::kLookupIPv4);
  EXPECT_EQ(std::memcmp(records[0].address, kLoopbackBytes, 4), 0);

  const int32_t failing = win_lookup_hostname2("nonexistent.invalid", 0,
                                               reinterpret_cast<uint8_t*>(records), 4, 0);
  ASSERT_TRUE(eventually([&] { return finished(failing); }));
  EXPECT_EQ(ipc_reap_event(failing), -1);
  // A null buffer, whether with negative or positive room, and a null name are refused at once
  // with -1 rather than an index.
  EXPECT_EQ(win_lookup_hostname2("localhost", 0, nullptr, -1, 0), -1);
  EXPECT_EQ(win_lookup_hostname2("localhost", 0, nullptr, 1, 0), -1);
  EXPECT_EQ(win_lookup_hostname2(nullptr, 0, reinterpret_cast<uint8_t*>(records), 1, 0), -1);
}

// A resolver held back until the test lets it go.
class HeldResolver {
 public:
  // held_ is static, so only one HeldResolver can be in use at a time.
  HeldResolver() {
    held_ = this;
    lisp::os::resolveAddresses = resolve;
  }
  // Releases first, so no lookup thread stays blocked once the real resolver is back.
  ~HeldResolver() {
    release();
    lisp::os::resolveAddresses = ::getaddrinfo;
  }
  void release() {
    std::lock_guard hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Blocks under the lock until release() sets released_, then drops the lock before calling the
  // system resolver.
  static int resolve(const char* name, const char* service, const addrinfo* hints,
                     addrinfo** results) {
    {
      std::unique_lock hold(held_->lock_);
      held_->changed_.wait(hold, [] { return held_->released_; });
    }
    return ::getaddrinfo(name, service, hints, results);
  }
  static inline HeldResolver* held_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;
};

// The lookup is cancelled while its resolver is held. After release, the entry finishes with
// result 0 and no byte of the buffer changes.
TEST(NameLookup, CancelledLookupLeavesTheBufferAlone) {
  Watchdog guard("cancelled lookup", 10s);
  HeldResolver resolver;
  uint8_t records[4 * sizeof(LookupRecord)];
  std::memset(records, kUntouched, sizeof records);
  const int32_t index = win_lookup_hostname2("localhost", 0, records, 4, 0);
  ASSERT_GE(index, 0);
  cancel_event(index);
  resolver.release();
  ASSERT_TRUE(eventually([&] { return finished(index); }));
  EXPECT_EQ(pendingResult(index), 0);
  for (uint8_t byte : records) ASSERT_EQ(byte, kUntouched);
}

TEST(NameLookup, FinishingForAWaiterOpensItsGate) {
  Watchdog guard("lookup waiter", 10s);
  // Static so that the address stays valid for as long as the lookup thread may use it. The lookup
  // receives the address of gate[1], truncated to 32 bits, and that word reads 1 once it has
  // finished.
  alignas(8) static uint32_t gate[3] = {};  // header, state word, count
  uint8_t records[sizeof(LookupRecord)];
  const uint32_t stateWord = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&gate[1]));
  const int32_t index = win_lookup_hostname2("localhost", 0, records, 1, stateWord);
  ASSERT_GE(index, 0);
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&gate[1], __ATOMIC_SEQ_CST) == 1; }));
  ASSERT_TRUE(eventually([&] { return finished(index); }));
  EXPECT_EQ(ipc_reap_event(index), 1);
}

// ---- reverse lookups ----

std::vector<std::string> packedNames(const char* buffer, int32_t count) {
  // Splits count NUL-terminated names stored back to back; "a\0bc\0" with count 2 gives "a" and
  // "bc".
  std::vector<std::string> names;
  for (int32_t i = 0; i < count; ++i) {
    names.emplace_back(buffer);
    buffer += names.back().size() + 1;
  }
  return names;
}

// Starts a reverse lookup of the loopback address, waits for it to finish and checks that the reap
// answers the same result as the entry.
int32_t reverseLookup(char* buffer, int32_t size) {
  const int32_t index = win_ipaddr_to_name2(socket_test::kLoopback, nullptr, buffer, size, 0);
  EXPECT_GE(index, 0);
  EXPECT_TRUE(eventually([&] { return finished(index); }));
  const int32_t result = pendingResult(index);
  EXPECT_EQ(ipc_reap_event(index), result);
  return result;
}

// Names are packed whole within the given size. Room for exactly the first name gives one, room
// for 2 bytes gives none and no write, and negative size or a null buffer answer -1.
TEST(NameLookup, ReverseLookupPacksNamesWithinTheSize) {
  Watchdog guard("reverse lookup", 10s);
  char buffer[256];
  std::memset(buffer, kUntouched, sizeof buffer);
  const int32_t count = reverseLookup(buffer, 200);
  ASSERT_GE(count, 1);
  const std::vector<std::string> names = packedNames(buffer, count);
  size_t used = 0;
  for (const std::string& name : names) {
    EXPECT_FALSE(name.empty());
    used += name.size() + 1;
  }
  EXPECT_LE(used, 200u);
  EXPECT_EQ(static_cast<uint8_t>(buffer[200]), kUntouched);

  // Room for the first name only.
  char tight[256];
  std::memset(tight, kUntouched, sizeof tight);
  const auto firstSize = static_cast<int32_t>(names[0].size() + 1);
  ASSERT_EQ(reverseLookup(tight, firstSize), 1);
  EXPECT_EQ(std::string(tight), names[0]);
  EXPECT_EQ(static_cast<uint8_t>(tight[firstSize]), kUntouched);

  // Room for nothing: nothing is written.
  std::memset(tight, kUntouched, sizeof tight);
  EXPECT_EQ(reverseLookup(tight, 2), 0);
  EXPECT_EQ(static_cast<uint8_t>(tight[0]), kUntouched);
  EXPECT_EQ(win_ipaddr_to_name2(socket_test::kLoopback, nullptr, tight, -1, 0), -1);
  EXPECT_EQ(win_ipaddr_to_name2(socket_test::kLoopback, nullptr, nullptr, 8, 0), -1);
}

// ---- the interface list ----

struct Packed {
  // One unpacked entry of the interface list.
  uint32_t index;
  std::u16string name;
};

// Each packed entry is a 4-byte index in network order, then UTF-16 units ending in a zero unit;
// "lo" takes 4 + 2 * 3 = 10 bytes.
std::vector<Packed> unpack(const uint8_t* buffer, int32_t count) {
  std::vector<Packed> found;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t index;
    std::memcpy(&index, buffer, 4);
    buffer += 4;
    std::u16string name;
    for (char16_t unit; std::memcpy(&unit, buffer, 2), buffer += 2, unit != 0;) name.push_back(unit);
    found.push_back({ntohl(index), name});
  }
  return found;
}

// Skips unless lo exists and the packed list holds it. Matching ignores case, and a prefix or a
// longer name gives 0. indextoname answers its own buffer, or null for an unknown index.
TEST(InterfaceList, LoopbackIsListedAndFoundByAnyCase) {
  const uint32_t loopback = ::if_nametoindex("lo");
  if (loopback == 0) GTEST_SKIP() << "no lo interface";
  uint8_t buffer[4096];
  const int32_t count = vxm_if_nameindex(buffer, sizeof buffer);
  ASSERT_GE(count, 1);
  bool listed = false;
  for (const Packed& packed : unpack(buffer, count))
    listed |= packed.index == loopback && packed.name == u"lo";
  if (!listed) GTEST_SKIP() << "lo has no IPv6 address";

  EXPECT_EQ(lisp_if_nametoindex(reinterpret_cast<const uint16_t*>(u"LO")), loopback);
  EXPECT_EQ(lisp_if_nametoindex(reinterpret_cast<const uint16_t*>(u"lo")), loopback);
  EXPECT_EQ(lisp_if_nametoindex(reinterpret_cast<const uint16_t*>(u"l")), 0u);
  EXPECT_EQ(lisp_if_nametoindex(reinterpret_cast<const uint16_t*>(u"loo")), 0u);

  uint16_t name[lisp::os::kInterfaceNameUnits];
  ASSERT_EQ(lisp_if_indextoname(loopback, name), name);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"lo");
  EXPECT_EQ(lisp_if_indextoname(0xFFFFFF, name), nullptr);

  // The returned array ends at an entry whose index is 0, holds as many entries as the packed
  // list, and is given back with lisp_if_freenameindex.
  InterfaceNameIndex* list = lisp_if_nameindex();
  ASSERT_NE(list, nullptr);
  int32_t entries = 0;
  bool inList = false;
  for (InterfaceNameIndex* at = list; at->index != 0; ++at, ++entries)
    inList |= at->index == loopback &&
              std::u16string(reinterpret_cast<const char16_t*>(at->name)) == u"lo";
  EXPECT_TRUE(inList);
  EXPECT_EQ(entries, count);
  lisp_if_freenameindex(list);
}

TEST(InterfaceList, PackingStopsWhereANameNoLongerFits) {
  uint8_t buffer[4096];
  const int32_t count = vxm_if_nameindex(buffer, sizeof buffer);
  ASSERT_GE(count, 1);
  const std::vector<Packed> all = unpack(buffer, count);
  // For "lo", firstBytes = 4 + 2 * (2 + 1) = 10. One byte less packs nothing, exactly that many
  // packs the first entry with the same bytes as the full listing.
  const auto firstBytes = static_cast<int32_t>(4 + 2 * (all[0].name.size() + 1));
  uint8_t small[4096];
  EXPECT_EQ(vxm_if_nameindex(small, 3), 0);
  EXPECT_EQ(vxm_if_nameindex(small, firstBytes - 1), 0);
  EXPECT_EQ(vxm_if_nameindex(small, firstBytes), 1);
  EXPECT_EQ(std::memcmp(small, buffer, static_cast<size_t>(firstBytes)), 0);
}


// The records and names go to buffers Lisp code passes, which may run into
// a hole: the lookup fails (-1) without a fault, also on the lookup's own
// thread, and the listing of interfaces fails with -14.
TEST(NameLookup, BuffersRunningIntoAHoleFailTheLookup) {
  // The records buffer holds half a record before the hole. The direct lookup answers -1, and the
  // threaded one gets an index but reaps -1.
  Watchdog guard("lookups into a hole", 10s);
  testing_support::BufferBeforeAHole records(sizeof(LookupRecord) / 2);
  ASSERT_NE(records.data(), nullptr);
  EXPECT_EQ(ipc_lookup_hostname2("127.0.0.1", 0, records.data(), 4), -1);
  const int32_t index = win_lookup_hostname2("127.0.0.1", 0, records.data(), 4, 0);
  ASSERT_GE(index, 0);
  ASSERT_TRUE(eventually([&] { return finished(index); }));
  EXPECT_EQ(ipc_reap_event(index), -1);
  // Three bytes of room before the hole, though the call claims 256.
  testing_support::BufferBeforeAHole names(3);
  ASSERT_NE(names.data(), nullptr);
  const int32_t reverse = win_ipaddr_to_name2(0x7f000001, nullptr, names.chars(), 256, 0);
  ASSERT_GE(reverse, 0);
  ASSERT_TRUE(eventually([&] { return finished(reverse); }));
  EXPECT_EQ(ipc_reap_event(reverse), -1) << "no names delivered into the hole";
  // A 16-byte IPv6 address that runs into the hole after 8 bytes is refused at once.
  testing_support::BufferBeforeAHole address6(8);
  ASSERT_NE(address6.data(), nullptr);
  uint8_t room[64];
  EXPECT_EQ(win_ipaddr_to_name2(0, address6.data(), reinterpret_cast<char*>(room), 64, 0), -1);
}

// A host name that runs into a hole before its NUL fails the lookup at
// once, on either path, and nothing is delivered.
TEST(NameLookup, AHostNameRunningIntoAHoleFailsTheLookup) {
  // The nine characters fill the buffer, so the name has no NUL before the hole. Both paths answer
  // -1, and the threaded one answers before taking a slot.
  testing_support::BufferBeforeAHole name(9);
  ASSERT_NE(name.data(), nullptr);
  std::memcpy(name.chars(), "127.0.0.1", 9);  // no NUL before the hole
  uint8_t records[sizeof(LookupRecord)];
  std::memset(records, kUntouched, sizeof records);
  EXPECT_EQ(ipc_lookup_hostname2(name.chars(), 0, records, 1), -1);
  EXPECT_EQ(win_lookup_hostname2(name.chars(), 0, records, 1, 0), -1);
  EXPECT_EQ(records[0], kUntouched);
}

// A 6-byte list buffer answers -14. A 2-byte name buffer makes indextoname answer null, and "lo"
// without its terminator matches nothing.
TEST(InterfaceList, BuffersRunningIntoAHoleAreRefused) {
  const uint32_t loopback = ::if_nametoindex("lo");
  if (loopback == 0) GTEST_SKIP() << "no lo interface";
  uint8_t whole[4096];
  if (vxm_if_nameindex(whole, sizeof whole) < 1) GTEST_SKIP() << "no interface listed";
  testing_support::BufferBeforeAHole buffer(6);
  ASSERT_NE(buffer.data(), nullptr);
  EXPECT_EQ(vxm_if_nameindex(buffer.data(), 4096), -14);
  testing_support::BufferBeforeAHole name(2);
  ASSERT_NE(name.data(), nullptr);
  EXPECT_EQ(lisp_if_indextoname(loopback, reinterpret_cast<uint16_t*>(name.data())), nullptr);
  // A name asked for that runs into the hole before its terminator: the
  // units before it match an interface's whole name.
  testing_support::BufferBeforeAHole asked(4);
  ASSERT_NE(asked.data(), nullptr);
  std::memcpy(asked.data(), u"lo", 4);
  EXPECT_EQ(lisp_if_nametoindex(reinterpret_cast<const uint16_t*>(asked.data())), 0u);
}

}  // namespace
