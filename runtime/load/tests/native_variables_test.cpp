// The native-variable block: its length, where each module's variables lie
// in it, the round trip, a file that ends inside the block, and write
// failures at the buffer boundary.
#include "runtime/load/native_variables.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/gc/gc_state.h"
#include "runtime/gc/jetcode.h"
#include "runtime/gc/native_heap.h"
#include "runtime/load/case_mapping.h"
#include "runtime/load/pure_library.h"
#include "runtime/load/startup.h"
#include "runtime/load/startup_services.h"
#include "runtime/os/thread_registry.h"
#include "runtime/os/thread_storage.h"
#include "testing/temp_path.h"

extern "C" {
// Block variables that the table below takes the address of, declared here with C linkage so they
// bind to the runtime's unmangled symbols.
extern lisp::lispval tval;
extern lisp::lispval UnboundValue;
extern uint32_t globreg;
extern uint32_t globs[32];
}

namespace {

// A variable of the block, at the offset the image format gives it.
struct Placed {
  // Shown in failure messages, so a misplaced variable is reported by name.
  const char* name;
  // Byte offset of the variable from the start of the saved block.
  uint32_t offset;
  // The live variable in this process: fill and holds write and read through it, and the offset
  // says where its bytes must lie in the file.
  void* address;
  // Size of the variable in bytes; a variable counts as restored only if offset plus bytes lies
  // inside the file.
  uint32_t bytes;
};

// Offsets worked out from the format's table of variables and sizes; the
// first and last variable of each module, and a few in between.
std::vector<Placed> placedVariables() {
  // The table is sparse: nextf ends at 106 + 120 = 226, but the next entry, malloc_reloc, starts
  // at 358, so the 132 bytes between them are never checked here.
  return {
      {"threadctl_available", 0, &threadctl_available, 4},
      {"dummy_thread", 8, &dummy_thread, 4},
      {"bootmode", 12, &bootmode, 4},
      {"vxm_lso", 44, &vxm_lso, 4},
      {"xvxm_cvs", 52, xvxm_cvs, 8},
      {"vxm_lsoversion", 96, &vxm_lsoversion, 2},
      {"print_lso_relocation", 98, &print_lso_relocation, 4},
      {"mixed_case_convert", 102, &mixed_case_convert, 4},
      {"nextf", 106, nextf, 120},
      {"malloc_reloc", 358, &malloc_reloc, 4},
      {"bu_fname", 362, bu_fname, 512},
      {"globreg", 878, &globreg, 4},
      {"old_sigs", 882, old_sigs, 92},
      {"reborn", 974, &reborn, 4},
      {"restart_topaddr", 978, &restart_topaddr, 4},
      {"force_full_fasl", 1074, &force_full_fasl, 4},
      {"load_real_args", 1078, &load_real_args, 4},
      {"lso_file", 1082, lso_file, 512},
      {"vpl_given_arg", 1594, vpl_given_arg, 512},
      {"UnboundValue", 2106, &UnboundValue, 4},
      {"globs", 2110, globs, 128},
      {"myname", 2238, myname, 512},
      {"jc_swapfile", 2750, jc_swapfile, 100},
      {"jc_tstamp", 2850, &jc_tstamp, 4},
      {"nilval", 2854, &nilval, 4},
      {"tval", 2858, &tval, 4},
      // The collector's record: its first word and its last.
      {"setf_protect_bmap", 2862, &setf_protect_bmap, 4},
      {"lispstatic_block_blocks", 3274, &lispstatic_block_blocks, 4},
  };
}

// Marker bytes of a variable, distinct per variable and per byte; `seed`
// tells two generations apart. Text buffers' last bytes are 0 so that the
// end a restore forces does not disturb the comparison.
std::vector<uint8_t> marker(const Placed& variable, uint8_t seed) {
  // Byte i is 1 + seed + offset*7 + i*13, truncated to 8 bits. For globreg (offset 878) and seed
  // 0, byte 0 is 6147 mod 256 = 3. Seeds 0 and 100 therefore give different bytes at every
  // position.
  std::vector<uint8_t> bytes(variable.bytes);
  for (uint32_t i = 0; i < variable.bytes; ++i)
    bytes[i] = static_cast<uint8_t>(1 + seed + variable.offset * 7 + i * 13);
  // The 100-byte threshold catches every text buffer in the table (jc_swapfile is the smallest at
  // 100) and also nextf at 120. For nextf it only changes the marker that both sides compare.
  if (variable.bytes >= 100) bytes.back() = 0;
  return bytes;
}

// Writes the generation `seed` marker straight over the live variable.
void fill(const Placed& variable, uint8_t seed) {
  const std::vector<uint8_t> bytes = marker(variable, seed);
  std::memcpy(variable.address, bytes.data(), bytes.size());
}

// Rebuilds the marker and compares it with the live bytes, so no copy of the earlier fill is
// needed.
bool holds(const Placed& variable, uint8_t seed) {
  return std::memcmp(variable.address, marker(variable, seed).data(), variable.bytes) == 0;
}

// Value-initialised, so error and position start at 0. saving chooses between writing the
// variables out and reading them back in.
marsh_context contextFor(int file, bool saving) {
  marsh_context context{};
  context.file = file;
  context.saving = saving ? 1 : 0;
  return context;
}

class NativeVariableBlock : public ::testing::Test {
 protected:
  // Snapshots the real variables into an unlinked file and restores them in TearDown, because
  // every test writes markers over variables the runtime depends on.
  void SetUp() override {
    // Keep the process's own values; every test writes over them.
    snapshot_ = temporaryFile();
    marsh_context context = contextFor(snapshot_, true);
    marshall_c_data(&context);
    ASSERT_EQ(context.error, 0);
    // A restore derives maxheapsize from the collector record (see the test below), so these two
    // are copied by hand and put back after the snapshot replay.
    maxheapsize_ = maxheapsize;
    newTopLV_ = GsNewTopLV;
    file_ = temporaryFile();
  }
  // Rewinds first, because SetUp's save left the snapshot descriptor at the end of the block.
  void TearDown() override {
    lseek(snapshot_, 0, SEEK_SET);
    marsh_context context = contextFor(snapshot_, false);
    marshall_c_data(&context);
    EXPECT_EQ(context.error, 0);
    maxheapsize = maxheapsize_;
    GsNewTopLV = newTopLV_;
    close(snapshot_);
    close(file_);
  }

  // The name is unlinked at once, so the file lasts only as long as the descriptor and disappears
  // on close.
  static int temporaryFile() {
    const std::string name = testing_support::processTempPath("variables");
    const int file = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    unlink(name.c_str());
    return file;
  }

  // Saves every variable into file_ and returns the error flag.
  int save() {
    // Rewinds because a previous save or restore leaves the offset at the end of the block.
    // Without it the block would go, or be read, after the earlier one.
    lseek(file_, 0, SEEK_SET);
    marsh_context context = contextFor(file_, true);
    marshall_c_data(&context);
    return context.error;
  }
  int restore() {
    lseek(file_, 0, SEEK_SET);
    marsh_context context = contextFor(file_, false);
    marshall_c_data(&context);
    return context.error;
  }
  // Uses fstat and pread, so the length and bytes are read without moving the offset that save and
  // restore depend on.
  std::vector<uint8_t> fileBytes() {
    struct stat status {};
    fstat(file_, &status);
    std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size));
    EXPECT_EQ(pread(file_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
  }

  int snapshot_ = -1;
  int file_ = -1;
  uint32_t maxheapsize_ = 0;
  uint32_t newTopLV_ = 0;
};

// Each variable gets seed 0; the file must be exactly kNativeVariableBlockBytes long with every
// marker at its table offset.
TEST_F(NativeVariableBlock, SaveWritesTheBlockOfFixedLengthWithEachVariableInItsPlace) {
  const std::vector<Placed> variables = placedVariables();
  for (const Placed& variable : variables) fill(variable, 0);
  ASSERT_EQ(save(), 0);

  const std::vector<uint8_t> bytes = fileBytes();
  ASSERT_EQ(bytes.size(), kNativeVariableBlockBytes);
  for (const Placed& variable : variables) {
    const std::vector<uint8_t> expected = marker(variable, 0);
    EXPECT_EQ(std::memcmp(bytes.data() + variable.offset, expected.data(), variable.bytes), 0)
        << variable.name << " is not at " << variable.offset;
  }
}

// The bitmap size is saved as 3 and zeroed before the restore. The restore must bring back 3 and
// recompute maxheapsize: 3 * 262144 - 524288 = 262144.
TEST_F(NativeVariableBlock, RestoreBringsBackEveryVariableAndHandsTheRecordToTheCollector) {
  const std::vector<Placed> variables = placedVariables();
  for (const Placed& variable : variables) fill(variable, 0);
  setf_protect_bmap_size = 3;
  ASSERT_EQ(save(), 0);
  for (const Placed& variable : variables) std::memset(variable.address, 0, variable.bytes);
  setf_protect_bmap_size = 0;
  maxheapsize = 0;

  ASSERT_EQ(restore(), 0);
  for (const Placed& variable : variables) EXPECT_TRUE(holds(variable, 0)) << variable.name;
  EXPECT_EQ(setf_protect_bmap_size, 3u);
  EXPECT_EQ(maxheapsize, 3u * (1u << 18) - 0x80000);  // what the collector derives from the record
}

// The buffers are filled with no terminator ('A' to 'E'). After the restore, strlen is size - 1,
// so the restore itself writes a 0 into the last byte.
TEST_F(NativeVariableBlock, RestoredTextBuffersEndWithZeroWhateverTheFileHolds) {
  char* const buffers[] = {bu_fname, lso_file, vpl_given_arg, myname, jc_swapfile};
  const size_t sizes[] = {sizeof bu_fname, sizeof lso_file, sizeof vpl_given_arg, sizeof myname,
                          sizeof jc_swapfile};
  for (int i = 0; i < 5; ++i) std::memset(buffers[i], 'A' + i, sizes[i]);
  ASSERT_EQ(save(), 0);

  ASSERT_EQ(restore(), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::strlen(buffers[i]), sizes[i] - 1) << i;
    EXPECT_EQ(buffers[i][0], 'A' + i) << i;
  }
}

// The tail holds a 32-bit address of a word; saving must write 0 through it. The tail is reset
// afterwards so later saves never write through the dead stack slot.
TEST_F(NativeVariableBlock, SaveEndsTheChainOfNewSysvectorsWhereItsTailPoints) {
  uint32_t lastLink = 0x20345678;
  GsSVC_tail = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&lastLink));
  ASSERT_EQ(save(), 0);
  EXPECT_EQ(lastLink, 0u);
  GsSVC_tail = 0;
}

// Cut at 1000: restart_topaddr (978 + 4 = 982) still restores, while force_full_fasl at 1074 keeps
// its seed-100 marker. The collector record starts at 2862, so maxheapsize must keep 0x1234000.
TEST_F(NativeVariableBlock, FileEndingInsideTheBlockRestoresOnlyWhatComesBefore) {
  const std::vector<Placed> variables = placedVariables();
  for (const Placed& variable : variables) fill(variable, 0);
  ASSERT_EQ(save(), 0);
  constexpr uint32_t kCut = 1000;
  ASSERT_EQ(ftruncate(file_, kCut), 0);
  for (const Placed& variable : variables) fill(variable, 100);
  maxheapsize = 0x1234000;

  EXPECT_EQ(restore(), 1);
  for (const Placed& variable : variables) {
    if (variable.offset + variable.bytes <= kCut)
      EXPECT_TRUE(holds(variable, 0)) << variable.name << " was not restored";
    else
      EXPECT_TRUE(holds(variable, 100)) << variable.name << " changed";
  }
  EXPECT_EQ(maxheapsize, 0x1234000u) << "the collector was handed a partial record";
}

// A fresh, empty file: the restore reports error 1 and every seed-100 marker survives.
TEST_F(NativeVariableBlock, AnEmptyFileRestoresNothing) {
  const std::vector<Placed> variables = placedVariables();
  for (const Placed& variable : variables) fill(variable, 100);
  EXPECT_EQ(restore(), 1);
  for (const Placed& variable : variables) EXPECT_TRUE(holds(variable, 100)) << variable.name;
}

// A device on which every write fails.
class FullDevice : public ::testing::Test {
 protected:
  // Every write to /dev/full fails with ENOSPC, so a save fails exactly when bytes first reach the
  // device.
  void SetUp() override {
    file_ = open("/dev/full", O_WRONLY);
    ASSERT_GE(file_, 0);
  }
  void TearDown() override { close(file_); }
  int file_ = -1;
};

// Filling the buffer exactly makes no write. The next byte forces a flush that fails; after that,
// neither more bytes nor a flush move position.
TEST_F(FullDevice, FirstFailedWriteComesWhenTheBufferFillsAndStopsEverythingAfter) {
  marsh_context context = contextFor(file_, true);
  uint8_t bytes[kMarshBufferBytes] = {};
  marsh(&context, bytes, kMarshBufferBytes);
  EXPECT_EQ(context.error, 0) << "nothing is written before the buffer is full";
  EXPECT_EQ(context.position, kMarshBufferBytes);

  uint8_t one = 7;
  marsh(&context, &one, 1);
  EXPECT_EQ(context.error, 1);
  marsh(&context, &one, 1);
  marshflush(&context);
  EXPECT_EQ(context.error, 1);
  EXPECT_EQ(context.position, kMarshBufferBytes) << "a failed context moves nothing";
}

// A flush with only 4 buffered bytes still writes, and reports the failure.
TEST_F(FullDevice, FlushOfAPartBufferReportsTheFailedWrite) {
  marsh_context context = contextFor(file_, true);
  uint32_t word = 0x12345678;
  marsh(&context, &word, 4);
  marshflush(&context);
  EXPECT_EQ(context.error, 1);
}

// In the restore direction a flush writes nothing, so descriptor -1 is never touched and position
// keeps 5.
TEST(NativeVariableFlush, RestoreDirectionFlushesNothing) {
  marsh_context context = contextFor(-1, false);
  context.position = 5;
  marshflush(&context);
  EXPECT_EQ(context.error, 0);
  EXPECT_EQ(context.position, 5);
}

}  // namespace
