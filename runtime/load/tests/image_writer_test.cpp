// The image writer over a stand-in heap: old areas made of headers alone
// (the save walk reads only their ends and links) in front of one committed
// block, so that the area count, the merging of areas that touch, the splash
// blocks and every failing write can be set up exactly.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "runtime/gc/gc_state.h"
#include "runtime/gc/heap_reservation.h"
#include "runtime/load/image_file.h"
#include "runtime/os/host_record_services.h"
#include "testing/temp_path.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The save rounds area addresses to multiples of this size, so every expected address and length
// below is a multiple of it or zero.
constexpr uint32_t k64K = 0x10000;
constexpr uint32_t kBlockBytes = 4 * k64K;

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
uint32_t wordAt(const Bytes& bytes, uint32_t offset) {
  uint32_t value;
  std::memcpy(&value, &bytes[offset], 4);
  return value;
}
image_area_entry entryOf(const Bytes& bytes, uint32_t index) {
  image_area_entry entry;
  std::memcpy(
      &entry,
      &bytes[offsetof(image_area_table, entries) + sizeof(image_header) + index * sizeof entry],
      sizeof entry);
  return entry;
}

class ImageWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::processTempDirectory("root");
    // One 64K more than the block is reserved so that a 64K-aligned block of kBlockBytes always
    // fits inside the reservation, whatever address comes back.
    const uintptr_t raw = platform::reserveAddressSpace(0, kBlockBytes + k64K);
    ASSERT_NE(raw, 0u);
    raw_ = raw;
    // Rounds up to the next 64K boundary: 0x12345000 becomes 0x12350000, and an already aligned
    // address stays as it is. The cast keeps only the low 32 bits.
    block_ = static_cast<uint32_t>((raw + k64K - 1) & ~uintptr_t{k64K - 1});
    ASSERT_TRUE(platform::commitMemory(block_, kBlockBytes));
    // Each word gets a different value (i times the constant, modulo 2^32), so a byte that is
    // written to the wrong file offset makes the memcmp below fail.
    for (uint32_t i = 0; i < kBlockBytes / 4; ++i) word(block_ + 4 * i) = i * 2654435761u;

    // Every heap global the fixture changes is saved here and put back in TearDown, so one test's
    // heap does not reach the next.
    savedAreas_ = GsOldAreas;
    savedSemiSize_ = GsNewSemiSize;
    savedLisp_ = lisp_heap;
    savedNative_ = vxmmalloc_heap;
    savedRedir_ = redir;
    // With a zero semispace size, only the old areas set up by areasEndingAt and the block are
    // left for the save to write.
    GsNewSemiSize = 0;
    lisp_heap = {block_,
                 block_ + kBlockBytes,
                 block_ + kBlockBytes,
                 block_ + 2 * kBlockBytes,
                 block_ + 2 * kBlockBytes,
                 0};
    // An empty native heap descriptor is why header word 72, the native heap contents, is expected
    // to be 0.
    vxmmalloc_heap = {};
  }
  void TearDown() override {
    // This clears a failure-injecting hook before the globals are restored, even when a test
    // stopped early.
    image_file::setWriteFaultHook(nullptr);
    GsOldAreas = savedAreas_;
    GsNewSemiSize = savedSemiSize_;
    lisp_heap = savedLisp_;
    vxmmalloc_heap = savedNative_;
    redir = savedRedir_;
    // Releases the whole reservation from raw_, including the alignment slack in front of block_.
    platform::releaseAddressSpace(raw_, kBlockBytes + k64K);
    fs::remove_all(root_);
  }

  // Treats a 32-bit heap address as a pointer. This works only because block_ lies in memory that
  // this process reserved and committed.
  static uint32_t& word(uint32_t address) {
    return *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(address));
  }

  // Old areas whose ends lie at the given distances from the block.
  void areasEndingAt(const std::vector<uint32_t>& ends) {
    // GsOldAreas points into areas_, so the vector must not be reassigned or resized while a save
    // runs.
    areas_.assign(ends.size(), gc::GsOldArea{});
    for (size_t i = 0; i < ends.size(); ++i) {
      areas_[i].end = block_ + ends[i];
      // The areas are linked in the order given, and the last one's next is null.
      areas_[i].next = i + 1 < ends.size() ? &areas_[i + 1] : nullptr;
    }
    // An empty list leaves no old areas at all.
    GsOldAreas = areas_.empty() ? nullptr : &areas_[0];
  }

  std::vector<std::string> filesInRoot() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path image() const { return root_ / "img.vxi"; }

  fs::path root_;
  uintptr_t raw_ = 0;
  uint32_t block_ = 0;
  std::vector<gc::GsOldArea> areas_;
  gc::GsOldArea* savedAreas_ = nullptr;
  uint32_t savedSemiSize_ = 0;
  heap_descriptor savedLisp_{}, savedNative_{};
  uint32_t* savedRedir_ = nullptr;
};

TEST_F(ImageWriter, AreasThatTouchBecomeOneEntryAndTheSecondKeepsNoContents) {
  // The areas are [0,0x8000), [0x8000,0x18000) and [0x18000,0x30000) from the block. Their starts
  // round down to 0, 0 and 0x10000. Because each touches the one before it, the first entry covers
  // 0..0x30000, and the later entries keep only their rounded addresses, with length 0.
  areasEndingAt({0x8000, 0x18000, 0x30000});
  ASSERT_EQ(save_image_file(image().c_str(), 0), kSaveOk);
  const Bytes file = readFile(image());
  EXPECT_EQ(wordAt(file, sizeof(image_header)), 3u);
  const image_area_entry first = entryOf(file, 0), second = entryOf(file, 1),
                         third = entryOf(file, 2);
  EXPECT_EQ(first.address, block_);
  EXPECT_EQ(first.length, 0x30000u);
  EXPECT_EQ(first.file_offset, k64K);
  EXPECT_EQ(second.address, block_);  // rounded down, merged away
  EXPECT_EQ(second.length, 0u);
  EXPECT_EQ(third.address, block_ + 0x10000);
  EXPECT_EQ(third.length, 0u);
  // The file holds 64K of header and table, followed by exactly the 0x30000 merged bytes.
  ASSERT_EQ(file.size(), k64K + 0x30000u);
  EXPECT_EQ(std::memcmp(&file[k64K], reinterpret_cast<const void*>(uintptr_t{block_}), 0x30000), 0);
  EXPECT_EQ(wordAt(file, 72), 0u) << "no native heap contents";
}

TEST_F(ImageWriter, AtMost4096AreasCanBeSaved) {
  std::vector<uint32_t> ends;
  // The ends are 16 bytes apart, so all 4096 areas fall within the first 64K. The last end,
  // 16*4096, is exactly 0x10000.
  for (uint32_t i = 1; i <= 4096; ++i) ends.push_back(16 * i);
  areasEndingAt(ends);
  ASSERT_EQ(save_image_file(image().c_str(), 0), kSaveOk);
  const Bytes file = readFile(image());
  EXPECT_EQ(wordAt(file, sizeof(image_header)), 4096u);
  EXPECT_EQ(entryOf(file, 0).length, k64K);
  EXPECT_EQ(entryOf(file, 4095).length, 0u);
  EXPECT_EQ(entryOf(file, 4095).address, block_);

  fs::remove(image());
  // The 4097th area goes past the limit. The save refuses before it creates any file, so the
  // directory stays empty.
  ends.push_back(16 * 4097);
  areasEndingAt(ends);
  EXPECT_EQ(save_image_file(image().c_str(), 0), kSaveTooManyAreas);
  EXPECT_TRUE(filesInRoot().empty()) << "nothing is created";
}

TEST_F(ImageWriter, SplashBlocksComeFromTheHostRecord) {
  areasEndingAt({0x10000});
  const std::string first = "first splash", second = "2nd";
  // Words 18 and 19 hold the first splash block's address and length, and words 23 and 24 hold the
  // second's. The save reads them through redir.
  uint32_t record[25] = {};
  record[18] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(first.data()));
  record[19] = static_cast<uint32_t>(first.size());
  record[23] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(second.data()));
  record[24] = static_cast<uint32_t>(second.size());
  redir = record;
  ASSERT_EQ(save_image_file(image().c_str(), 0), kSaveOk);
  const Bytes file = readFile(image());
  // Header words 76 and 80 are the splash blocks' file offsets, and words 84 and 88 are their
  // lengths.
  const uint32_t firstOffset = wordAt(file, 76), secondOffset = wordAt(file, 80);
  EXPECT_EQ(firstOffset, kImageVariablesOffset + 3278);
  // The second block follows the first with no padding. With the 12-byte "first splash", it starts
  // 12 bytes later.
  EXPECT_EQ(secondOffset, firstOffset + first.size());
  EXPECT_EQ(wordAt(file, 84), first.size());
  EXPECT_EQ(wordAt(file, 88), second.size());
  EXPECT_EQ(std::string(file.begin() + firstOffset, file.begin() + secondOffset), first);
  EXPECT_EQ(std::string(file.begin() + secondOffset, file.begin() + secondOffset + 3), second);

  // A first block of length 0 means no splash blocks at all.
  record[19] = 0;
  ASSERT_EQ(save_image_file(image().c_str(), 0), kSaveOk);
  const Bytes without = readFile(image());
  for (uint32_t field : {76u, 80u, 84u, 88u}) EXPECT_EQ(wordAt(without, field), 0u) << field;
}

TEST_F(ImageWriter, SavingEndsTheCollectorsChains) {
  areasEndingAt({0x10000});
  uint32_t codeLink = 0x1234, sysvectorLink = 0x5678;
  // These tails hold 32-bit addresses of the last link word of two chains. Here they point at
  // stack words, so the test can see the save write 0 through them.
  const uint32_t cvcTail = GsCVC_tail, svcTail = GsSVC_tail;
  GsCVC_tail = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&codeLink));
  GsSVC_tail = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&sysvectorLink));
  const int result = save_image_file(image().c_str(), 0);
  // The tails are restored before any expectation, so a failing check never leaves the globals
  // pointing at this frame's locals.
  GsCVC_tail = cvcTail;
  GsSVC_tail = svcTail;
  EXPECT_EQ(result, kSaveOk);
  EXPECT_EQ(codeLink, 0u);
  EXPECT_EQ(sysvectorLink, 0u);
}

// Fails the n-th write of the save (counted from 1); 0 counts only.
int g_failAt = 0;
// This counts the writes of the current save. It is reset before each save.
int g_writes = 0;
// Returning true makes that write fail. The argument is not used.
bool failNthWrite(uint32_t) {
  return ++g_writes == g_failAt;
}

TEST_F(ImageWriter, AFailedSaveKeepsTheOldImageAndLeavesNoTemporary) {
  areasEndingAt({0x10000, 0x30000});
  std::ofstream(image()) << "the old image";
  uint32_t record[25] = {};
  const std::string splash = "splash";
  record[18] = record[23] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(splash.data()));
  record[19] = record[24] = static_cast<uint32_t>(splash.size());
  redir = record;

  // A first save with no write ever failing only counts the writes. It goes to another name so
  // that img.vxi keeps its old contents.
  g_failAt = 0;
  g_writes = 0;
  image_file::setWriteFaultHook(failNthWrite);
  ASSERT_EQ(save_image_file((root_ / "count.vxi").c_str(), 0), kSaveOk);
  fs::remove(root_ / "count.vxi");
  const int writes = g_writes;
  ASSERT_GE(writes, 5);  // two splash blocks, the area, the header, the table

  // Fails each write in turn. The old image must survive unchanged and be the only file in the
  // directory, so the save works on a temporary that is removed on failure and replaces the image
  // only when every write has succeeded.
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE(n);
    g_failAt = n;
    g_writes = 0;
    EXPECT_EQ(save_image_file(image().c_str(), 0), kSaveWriteFailed);
    EXPECT_EQ(filesInRoot(), std::vector<std::string>{"img.vxi"});
    const Bytes kept = readFile(image());
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "the old image");
  }

  image_file::setWriteFaultHook(nullptr);
  // A missing directory cannot hold the file, so the save fails before it writes anything.
  EXPECT_EQ(save_image_file((root_ / "absent" / "img.vxi").c_str(), 0), kSaveCannotCreate);
  ASSERT_EQ(save_image_file(image().c_str(), 0), kSaveOk);
  // The areas ending at 0x10000 and 0x30000 touch, so the image holds one 0x30000-byte range after
  // the 64K front.
  EXPECT_EQ(readFile(image()).size(), k64K + 0x30000u);
  EXPECT_EQ(filesInRoot(), std::vector<std::string>{"img.vxi"});
}

// A name whose last component is as long as the file system allows, and
// names just below it: the temporary beside each still fits.
TEST_F(ImageWriter, ANameAtTheComponentLimitIsSaved) {
  areasEndingAt({0x10000});
  for (size_t length : {size_t{200}, size_t{246}, size_t{NAME_MAX}}) {
    SCOPED_TRACE(length);
    const fs::path name = root_ / std::string(length, 'n');
    ASSERT_EQ(save_image_file(name.c_str(), 0), kSaveOk);
    EXPECT_EQ(filesInRoot(), std::vector<std::string>{name.filename().string()});
    // Each name is removed so that the next length again finds the directory holding only its own
    // file.
    fs::remove(name);
  }
}

// A name the file system cannot hold is refused as a file that cannot be
// made, before any image is written, and leaves nothing behind.
TEST_F(ImageWriter, ANamePastTheComponentLimitCannotBeCreated) {
  areasEndingAt({0x10000});
  const fs::path name = root_ / std::string(NAME_MAX + 1, 'n');
  EXPECT_EQ(save_image_file(name.c_str(), 0), kSaveCannotCreate);
  EXPECT_EQ(filesInRoot(), std::vector<std::string>{});
}

}  // namespace
