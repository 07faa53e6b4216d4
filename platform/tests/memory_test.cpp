#include "platform/memory.h"
#include "testing/temp_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t k64K = 0x10000;

uint8_t* bytesAt(uintptr_t address) {
  return reinterpret_cast<uint8_t*>(address);
}

TEST(Memory, ReserveCommitDecommitReleaseAtAWantedAddress) {
  const uintptr_t wanted = platform::findFreeRange(0x30000000, 4 * k64K, k64K);
  ASSERT_NE(wanted, 0u);
  ASSERT_GE(platform::freeBytesAt(wanted), 4 * k64K);

  ASSERT_EQ(platform::reserveAddressSpace(wanted, 4 * k64K), wanted);
  EXPECT_EQ(platform::freeBytesAt(wanted), 0u);
  EXPECT_EQ(platform::reserveAddressSpace(wanted + k64K, k64K), 0u) << "replaced a reservation";

  ASSERT_TRUE(platform::commitMemory(wanted, k64K));
  std::memset(bytesAt(wanted), 0x5a, k64K);
  ASSERT_TRUE(platform::decommitMemory(wanted, k64K));
  ASSERT_TRUE(platform::commitMemory(wanted, k64K));
  EXPECT_EQ(bytesAt(wanted)[100], 0) << "decommitted memory came back with its old contents";

  ASSERT_TRUE(platform::releaseAddressSpace(wanted, 4 * k64K));
  EXPECT_GE(platform::freeBytesAt(wanted), 4 * k64K);
}

TEST(Memory, FreeRangeStopsAtTheNextMapping) {
  const uintptr_t base = platform::findFreeRange(0x30000000, 3 * k64K, k64K);
  ASSERT_NE(base, 0u);
  ASSERT_EQ(platform::reserveAddressSpace(base + 2 * k64K, k64K), base + 2 * k64K);
  EXPECT_EQ(platform::freeBytesAt(base), 2 * k64K);
  EXPECT_EQ(platform::freeBytesAt(base + k64K), k64K);
  EXPECT_GT(platform::findFreeRange(base, 3 * k64K, k64K), base + 2 * k64K);
  platform::releaseAddressSpace(base + 2 * k64K, k64K);
}

// A mapped file whose path is longer than a line buffer must not hide the
// mappings listed after it.
TEST(Memory, MappingsAfterALongFileNameAreStillSeen) {
  std::vector<std::string> made{testing_support::processTempDirectory("maps")};
  for (int level = 0; level < 3; ++level) {
    made.push_back(made.back() + "/" + std::string(200, 'x'));
    ASSERT_EQ(mkdir(made.back().c_str(), 0700), 0);
  }
  const std::string file = made.back() + "/mapped";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, k64K), 0);

  const uintptr_t base = platform::findFreeRange(0x30000000, 4 * k64K, k64K);
  ASSERT_NE(base, 0u);
  void* mapped =
      mmap(reinterpret_cast<void*>(base), k64K, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  ASSERT_EQ(mapped, reinterpret_cast<void*>(base));
  ASSERT_EQ(platform::reserveAddressSpace(base + 3 * k64K, k64K), base + 3 * k64K);

  EXPECT_EQ(platform::freeBytesAt(base + k64K), 2 * k64K);
  EXPECT_GE(platform::findFreeRange(base, 3 * k64K, k64K), base + 4 * k64K);

  platform::releaseAddressSpace(base + 3 * k64K, k64K);
  munmap(mapped, k64K);
  close(fd);
  unlink(file.c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it) rmdir(it->c_str());
}

TEST(Memory, ReserveAnywhereAndRefusals) {
  const uintptr_t anywhere = platform::reserveAddressSpace(0, k64K);
  ASSERT_NE(anywhere, 0u);
  EXPECT_EQ(platform::freeBytesAt(anywhere), 0u);
  platform::releaseAddressSpace(anywhere, k64K);

  EXPECT_EQ(platform::reserveAddressSpace(0, 0), 0u);
  EXPECT_EQ(platform::reserveAddressSpace(0xffff0000, 2 * k64K), 0u);  // past the end
}

TEST(Memory, FaultHookMakesOperationsFail) {
  platform::setMemoryFaultHook([](platform::MemoryOperation operation, uintptr_t, size_t) {
    return operation == platform::MemoryOperation::Reserve ||
           operation == platform::MemoryOperation::Commit;
  });
  EXPECT_EQ(platform::reserveAddressSpace(0, k64K), 0u);
  platform::setMemoryFaultHook(nullptr);
  const uintptr_t region = platform::reserveAddressSpace(0, k64K);
  ASSERT_NE(region, 0u);
  platform::setMemoryFaultHook([](platform::MemoryOperation operation, uintptr_t, size_t) {
    return operation == platform::MemoryOperation::Commit;
  });
  EXPECT_FALSE(platform::commitMemory(region, k64K));
  platform::setMemoryFaultHook(nullptr);
  EXPECT_TRUE(platform::commitMemory(region, k64K));
  platform::releaseAddressSpace(region, k64K);
}

TEST(Memory, MapFileAtPlacesAFileRangeOverAReservationAndRefusesOnePastItsEnd) {
  const std::string name = testing_support::processTempPath("mapped");
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  unlink(name.c_str());
  std::vector<uint8_t> contents(2 * k64K);
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));

  const uintptr_t region = platform::reserveAddressSpace(0, 2 * k64K);
  ASSERT_NE(region, 0u);
  ASSERT_TRUE(platform::mapFileAt(region, k64K, fd, k64K));
  auto* mapped = reinterpret_cast<uint8_t*>(region);
  EXPECT_EQ(std::memcmp(mapped, contents.data() + k64K, k64K), 0);
  mapped[0] ^= 0xff;  // copy-on-write: the file keeps its byte
  uint8_t inFile = 0;
  ASSERT_EQ(pread(fd, &inFile, 1, k64K), 1);
  EXPECT_EQ(inFile, contents[k64K]);

  EXPECT_FALSE(platform::mapFileAt(region + k64K, k64K, fd, 2 * k64K)) << "past the end";
  EXPECT_FALSE(platform::mapFileAt(region + k64K, 2 * k64K, fd, k64K)) << "reaching past the end";
  EXPECT_FALSE(platform::mapFileAt(region + k64K, k64K, fd, 100)) << "unaligned offset";
  platform::releaseAddressSpace(region, 2 * k64K);
  close(fd);
}

// The check never undoes a write another thread makes to the checked bytes
// at the same moment: a writer stores rising numbers, each time finding
// first the one it stored last, while the check runs over the same bytes
// again and again (a check that copied the bytes onto themselves put older
// numbers back).
TEST(Memory, AWritabilityCheckNeverUndoesAnotherThreadsWrite) {
  alignas(64) static volatile uint32_t words[16];
  std::atomic<bool> checking{true};
  std::atomic<uint32_t> writes{0}, undone{0};
  words[3] = 0;  // as an earlier run of this test left it
  std::thread writer([&] {
    for (uint32_t n = 1; checking; ++n) {
      if (words[3] != n - 1) undone.fetch_add(1);  // not what this thread left
      words[3] = n;
      writes.store(n);
    }
  });
  while (writes.load() == 0) std::this_thread::yield();
  for (int check = 0; check < 100000; ++check)
    ASSERT_TRUE(platform::writableChecked(const_cast<uint32_t*>(words), sizeof words));
  checking = false;
  writer.join();
  EXPECT_EQ(undone.load(), 0u) << "of " << writes.load() << " writes";
}

// A shared mapping's pages past the end of its file are mapped readable
// and writable but fault at a touch: not writable.
TEST(Memory, ASharedMappingPastItsFilesEndIsNotWritable) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const std::string name = testing_support::processTempPath("short");
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(page)), 0);
  auto* pages = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(pages, MAP_FAILED);
  EXPECT_TRUE(platform::writableChecked(pages + 8, 16));
  EXPECT_FALSE(platform::writableChecked(pages + page + 8, 16));
  EXPECT_FALSE(platform::writableChecked(pages + page - 8, 16)) << "running past the end";
  munmap(pages, 2 * page);
  close(fd);
}

// A page of code that has run is writable as its mapping says (the user-mode
// emulator keeps such pages write-protected from the kernel).
TEST(Memory, APageOfCodeThatRanIsWritable) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* code = mmap(nullptr, page, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(code, MAP_FAILED);
  static_cast<uint8_t*>(code)[0] = 0xC3;  // ret
  reinterpret_cast<void (*)()>(code)();
  EXPECT_TRUE(platform::writableChecked(static_cast<uint8_t*>(code) + 64, 16));
  munmap(code, page);
}

// Under the user-mode emulator a page of code that has run is
// write-protected from the kernel until the program writes it; code run
// again protects it again. A writer increments a counter on such a page
// while the check runs over the counter again and again, the code being
// run before each check: no increment is lost (a check that copied the
// bytes onto themselves where the kernel's trial failed put older counts
// back). On a real kernel the same interleaving runs without the
// protection.
TEST(Memory, AWritabilityCheckLosesNoWriteOnAPageOfCodeThatRan) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* code =
      mmap(nullptr, page, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(code, MAP_FAILED);
  static_cast<uint8_t*>(code)[0] = 0xC3;  // ret
  const auto run = reinterpret_cast<void (*)()>(code);
  run();
  auto* counter = reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(code) + 256);
  std::atomic<bool> checking{true};
  std::atomic<uint32_t> increments{0};
  std::thread writer([&] {
    uint32_t made = 0;
    for (; checking; ++made) *counter = *counter + 1;
    increments = made;
  });
  while (*counter == 0) std::this_thread::yield();
  int refused = 0;
  for (int check = 0; check < 20000; ++check) {
    run();
    if (!platform::writableChecked(const_cast<uint32_t*>(counter), 4)) ++refused;
  }
  checking = false;
  writer.join();
  EXPECT_EQ(refused, 0) << "checks that called the page not writable";
  EXPECT_EQ(*counter, increments.load()) << "lost " << increments - *counter << " increments";
  munmap(code, page);
}

// How many threads wait on the futex word at `word`, found by requeueing
// them all onto the same word without waking any.
long waitersOn(uint32_t* word) {
  return syscall(SYS_futex, word, FUTEX_REQUEUE | FUTEX_PRIVATE_FLAG, 0, INT_MAX, word, 0);
}

// A thread asleep on the first word of a page stays asleep while the page
// is checked, whatever that word holds: the check wakes no one.
TEST(Memory, AWritabilityCheckWakesNoThreadWaitingOnThePage) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* pages = static_cast<uint8_t*>(
      mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  auto* word = reinterpret_cast<uint32_t*>(pages);  // holds 0, the value the sleeper waits on
  std::atomic<bool> awake{false};
  std::thread sleeper([&] {
    while (syscall(SYS_futex, word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0) != 0 &&
           errno == EINTR) {
    }
    awake = true;
  });
  while (waitersOn(word) == 0 && !awake) std::this_thread::yield();
  if (awake) {
    ADD_FAILURE() << "the sleeper did not wait";
  } else {
    for (int check = 0; check < 1000; ++check)
      EXPECT_TRUE(platform::writableChecked(pages + 64, 16));
    EXPECT_EQ(waitersOn(word), 1) << "a check woke the sleeper";
  }
  while (!awake) syscall(SYS_futex, word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
  sleeper.join();
  munmap(pages, page);
}

// Ranges by what their pages allow: writable pages (in one mapping or two
// next to each other) are, a range reaching a hole or a read-only page is
// not, and a read-only page keeps its bytes.
TEST(Memory, WritabilityFollowsThePagesOfTheRange) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* pages = static_cast<uint8_t*>(
      mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  // Page 0 writable, page 1 writable in a mapping of its own, page 2 a hole,
  // page 3 read-only.
  ASSERT_EQ(mprotect(pages + page, page, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
  ASSERT_EQ(munmap(pages + 2 * page, page), 0);
  std::memset(pages + 3 * page, 0x5a, page);
  ASSERT_EQ(mprotect(pages + 3 * page, page, PROT_READ), 0);
  const struct {
    const char* what;
    uint8_t* at;
    size_t count;
    bool writable;
  } cases[] = {
      {"within a page", pages + 8, 16, true},
      {"across two writable mappings", pages + page - 6, 16, true},
      {"running into the hole", pages + 2 * page - 6, 16, false},
      {"the hole", pages + 2 * page, 1, false},
      {"read-only", pages + 3 * page + 8, 16, false},
      {"nothing, anywhere", pages + 2 * page, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::writableChecked(c.at, c.count), c.writable) << c.what;
  EXPECT_EQ(std::vector<uint8_t>(pages + 3 * page, pages + 4 * page), std::vector<uint8_t>(page, 0x5a))
      << "the read-only page kept its bytes";
  munmap(pages, 2 * page);
  munmap(pages + 3 * page, page);
}

}  // namespace
