// A real image with one word of its native-variable block or of the
// collector's record in it damaged (and its checksum made to match again),
// or with one byte changed under its checksum, restored by lunvarra_host
// over the real runtime library, read and mapped: the restore refuses it
// with its message and status 255, never a signal, also in a world that
// scavenges, collects globally and packs once restored. Every run is
// bounded by the watchdog.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "launcher/tests/real_runtime_runs.h"
#include "runtime/gc/gc_data_record.h"
#include "runtime/load/image_file.h"
#include "runtime/load/native_variables.h"
#include "testing/fasl_bundle_writer.h"
#include "testing/image_file_writer.h"
#include "testing/run_program.h"
#include "testing/startup_image_fasl.h"
#include "testing/temp_path.h"
#include "testing/watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace startup_image = testing_support::startup_image;

using real_runtime_runs::kFailedStatusLine;
using real_runtime_runs::kHost;
using real_runtime_runs::kImageBuilder;
using real_runtime_runs::kImageFailure;
using real_runtime_runs::kRuntime;
using real_runtime_runs::kRuntimeVariable;

constexpr char kRefused[] = "Error restoring C data\n";
constexpr char kChecksumFailed[] = "Image checksum failed.\n";
constexpr uint32_t kChecksumField = 20;
constexpr uint32_t kLispHeapField = 24;  // the saved Lisp heap's base first
constexpr uint32_t kNativeHeapField = 72;
constexpr uint32_t kTableCount = 92;
// Every word of the block, instead of every kStride-th one.
constexpr char kFullSweepVariable[] = "DAMAGED_IMAGE_FULL_SWEEP";
constexpr uint32_t kStride = 16;

// Where a word lies in the image file.
uint32_t blockWord(uint32_t byteInBlock) {
  return kImageVariablesOffset + byteInBlock;
}
uint32_t collectorWord(const char* name) {
  constexpr uint32_t kRecordStart = kNativeVariableBlockBytes - gc::kGcDataBytes;
  for (uint32_t i = 0; i < gc::kGcDataWords; ++i)
    if (std::strcmp(gc::kGcDataWordsTable[i].name, name) == 0)
      return blockWord(kRecordStart + 4 * i);
  ADD_FAILURE() << "no collector word " << name;
  return 0;
}

std::vector<uint8_t> readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Damage {
  const char* what;
  uint32_t fileOffset;
  uint32_t mask;  // xor-ed into the word
};

class DamagedImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(testing_support::processTempDirectory("damaged_image"));
    buildImageFrom(startup_image::startupFasl(false), image());
    buildImageFrom(startup_image::gcHookFasl(false), collectingImage());
    buildImageFrom(startup_image::collectingFasl(), collectingWorld());
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
    root_ = nullptr;
  }

  static fs::path image() { return *root_ / "good.vxi"; }
  static fs::path damaged() { return *root_ / "damaged.vxi"; }
  // Its restored world runs a scavenge before it exits.
  static fs::path collectingImage() { return *root_ / "collecting.vxi"; }
  // Its restored world scavenges, collects globally and packs, then exits.
  static fs::path collectingWorld() { return *root_ / "world.vxi"; }

  // An image of `fasl` built and dumped by the end-to-end tests' builder.
  static void buildImageFrom(const std::vector<uint8_t>& fasl, const fs::path& target) {
    const fs::path home = *root_ / ("home" + target.stem().string());
    fs::create_directories(home);
    const fs::path bundle = home / "files.vxb";
    ASSERT_TRUE(testing_support::writeFileBytes(
        bundle.string(), testing_support::faslBundle({{startup_image::kStartupFaslName,
                                                       startup_image::kTimestamp, fasl}})));
    setenv(startup_image::kImagePathVariable, target.c_str(), 1);
    testing_support::ProgramOptions options;
    options.workingDirectory = root_->string();
    const testing_support::ProgramRun built = testing_support::runProgram(
        kImageBuilder, {"--home", home.string(), "--", "x1_host", "-build", "-B", bundle.string()},
        options);
    unsetenv(startup_image::kImagePathVariable);
    ASSERT_EQ(built.exitStatus, startup_image::kBuildStatus) << built.standardOutput;
  }

  // The image with one word xor-ed with the mask; with `reseal` its
  // checksum made to match again, so that the word meets the restore's
  // other checks.
  static void writeDamaged(const Damage& damage, const fs::path& from = image(),
                           bool reseal = true) {
    std::vector<uint8_t> bytes = readBytes(from);
    ASSERT_LE(damage.fileOffset + 4, bytes.size());
    for (int i = 0; i < 4; ++i) bytes[damage.fileOffset + i] ^= (damage.mask >> (8 * i)) & 0xff;
    if (reseal) testing_support::resealImage(bytes);
    ASSERT_TRUE(testing_support::writeFileBytes(damaged().string(), bytes));
  }
  static uint32_t wordOf(const std::vector<uint8_t>& bytes, uint32_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, &bytes[offset], 4);
    return value;
  }
  // Field 0 (file offset), 1 (address) or 2 (length) of an area-table entry.
  static uint32_t entryField(uint32_t entry, uint32_t field) {
    return kTableCount + 4 + 12 * entry + 4 * field;
  }

  // Each damage refused, read and mapped, with `message` and status 255.
  static void expectRefused(std::span<const Damage> damages, const fs::path& from,
                            const char* message, bool reseal = true) {
    for (const Damage& damage : damages) {
      writeDamaged(damage, from, reseal);
      for (const char* option : {"-I", "-Im"}) {
        SCOPED_TRACE(std::string(damage.what) + " " + option);
        const testing_support::ProgramRun run = restore(damaged(), option);
        EXPECT_EQ(run.terminatingSignal, 0);
        EXPECT_EQ(run.exitStatus, kImageFailure);
        EXPECT_NE(run.standardError.find(message), std::string::npos) << run.standardError;
      }
    }
  }

  // lunvarra_host without a console (+c) or with one (+M), the image read
  // (-I) or mapped (-Im).
  static testing_support::ProgramRun restore(const fs::path& file, const char* option,
                                             const char* console = "+c") {
    setenv(kRuntimeVariable, kRuntime.c_str(), 1);
    testing_support::ProgramOptions options;
    options.workingDirectory = root_->string();
    testing_support::ProgramRun run =
        testing_support::runProgram(kHost, {console, option, file.string()}, options);
    unsetenv(kRuntimeVariable);
    return run;
  }

  static fs::path* root_;
  testing_support::Watchdog watchdog_{"a restore of a damaged image",
                                      std::getenv(kFullSweepVariable) ? 3600s : 600s};
};
fs::path* DamagedImage::root_ = nullptr;

TEST_F(DamagedImage, TheUndamagedImageIsRestored) {
  for (const char* option : {"-I", "-Im"}) {
    SCOPED_TRACE(option);
    const testing_support::ProgramRun run = restore(image(), option);
    EXPECT_EQ(run.exitStatus, startup_image::kRebornStatus) << run.standardError;
  }
}

// The words the restore follows, each sent outside the heaps (its top
// byte) or to another place inside (its second byte).
TEST_F(DamagedImage, AnAddressThatLeadsNowhereIsRefused) {
  const Damage cases[] = {
      {"threadctl_available", blockWord(0), 0x40000000},
      {"threadctl_active", blockWord(4), 0x40000000},
      {"threadctl_active, inside", blockWord(4), 0x00010000},
      {"dummy_thread", blockWord(8), 0x40000000},
      {"GsOldAreas", collectorWord("GsOldAreas"), 0x40000000},
      {"GsOldAreas, inside", collectorWord("GsOldAreas"), 0x00000100},
      {"GsLastOldArea", collectorWord("GsLastOldArea"), 0x40000000},
      {"GsOldPageArea", collectorWord("GsOldPageArea"), 0x40000000},
      {"GsOldSmallOtherArea", collectorWord("GsOldSmallOtherArea"), 0x00000100},
      {"GsOpenOldAreaFence", collectorWord("GsOpenOldAreaFence"), 0x40000000},
      {"xxGsAllocConsPage", collectorWord("xxGsAllocConsPage"), 0x40000000},
      {"GsOldConsPage", collectorWord("GsOldConsPage"), 0x40000000},
      {"GsNewTop", collectorWord("GsNewTop"), 0x40000000},
      {"GsNewAllocationArea.start", collectorWord("GsNewAllocationArea.start"), 0x40000000},
      {"setf_protect_bmap", collectorWord("setf_protect_bmap"), 0x40000000},
  };
  for (const Damage& damage : cases) {
    writeDamaged(damage);
    for (const char* option : {"-I", "-Im"}) {
      SCOPED_TRACE(std::string(damage.what) + " " + option);
      const testing_support::ProgramRun run = restore(damaged(), option);
      EXPECT_EQ(run.terminatingSignal, 0);
      EXPECT_EQ(run.exitStatus, kImageFailure);
      EXPECT_NE(run.standardError.find(kRefused), std::string::npos) << run.standardError;
    }
  }
}

// With a console the refusal is told in it, ahead of the status line.
TEST_F(DamagedImage, WithAConsoleTheRefusalIsToldThere) {
  writeDamaged({"GsOldAreas", collectorWord("GsOldAreas"), 0x40000000});
  const testing_support::ProgramRun run = restore(damaged(), "-I", "+M");
  EXPECT_EQ(run.terminatingSignal, 0);
  EXPECT_EQ(run.exitStatus, kImageFailure);
  const size_t told = run.standardOutput.find(kRefused);
  EXPECT_NE(told, std::string::npos) << run.standardOutput;
  EXPECT_LT(told, run.standardOutput.find(kFailedStatusLine)) << run.standardOutput;
}

// A byte of every kStride-th word of the block flipped, the checksum made to
// match, restored (read and mapped by turns, so each way sees every
// 2*kStride-th word) in a world that scavenges, collects globally and
// packs: refused, restored or ended by the Lisp, never a signal. With the
// full-sweep variable set, every word, each both read and mapped.
TEST_F(DamagedImage, NoDamagedWordEndsACollectingWorldWithASignal) {
  const bool fullSweep = std::getenv(kFullSweepVariable) != nullptr;
  const uint32_t stride = fullSweep ? 1 : kStride;
  for (uint32_t word = 0; word < kNativeVariableBlockBytes / 4; word += stride) {
    const std::vector<const char*> options =
        fullSweep ? std::vector<const char*>{"-I", "-Im"}
                  : std::vector<const char*>{(word / stride) % 2 ? "-Im" : "-I"};
    for (const char* option : options) {
      for (uint32_t byte : {0u, 3u}) {
        const Damage damage{"", blockWord(4 * word), 0x55u << (8 * byte)};
        writeDamaged(damage, collectingWorld());
        SCOPED_TRACE("word " + std::to_string(word) + ", byte " + std::to_string(byte) + " " +
                     option);
        const testing_support::ProgramRun run = restore(damaged(), option);
        EXPECT_EQ(run.terminatingSignal, 0) << run.standardError;
        EXPECT_NE(run.exitStatus, -1) << run.standardError;
      }
    }
  }
}

// Words a scavenge follows, damaged so that they stay inside the heap (or
// name an aging area, which only a running scavenge has), restored in a
// world that then scavenges: refused before that, never a signal.
TEST_F(DamagedImage, WordsAScavengeFollowsAreCheckedBeforeTheFirstOne) {
  const testing_support::ProgramRun undamaged = restore(collectingImage(), "-I");
  ASSERT_EQ(undamaged.exitStatus, startup_image::kGcHookNotCalled) << undamaged.standardError;
  const Damage cases[] = {
      {"GsAgingArea", collectorWord("GsAgingArea"), 0x00000100},
      {"GsAgingArea, high", collectorWord("GsAgingArea"), 0x40000000},
      {"GsTenureCatchupConsPage, off its page", collectorWord("GsTenureCatchupConsPage"), 0x1},
      {"GsTenureCatchupConsPage, mid-page", collectorWord("GsTenureCatchupConsPage"), 0x2},
      {"xxGsAllocConsPage, mid-page", collectorWord("xxGsAllocConsPage"), 0x4},
  };
  for (const Damage& damage : cases) {
    writeDamaged(damage, collectingImage());
    for (const char* option : {"-I", "-Im"}) {
      SCOPED_TRACE(std::string(damage.what) + " " + option);
      const testing_support::ProgramRun run = restore(damaged(), option);
      EXPECT_EQ(run.terminatingSignal, 0);
      EXPECT_EQ(run.exitStatus, kImageFailure);
      EXPECT_NE(run.standardError.find(kRefused), std::string::npos) << run.standardError;
    }
  }
}

// One byte changed where the checksum reaches (the native-variable block,
// an area's contents, the native heap's contents, the file's last word):
// the stored checksum no longer matches, read or mapped.
TEST_F(DamagedImage, AByteChangedUnderTheChecksumIsRefused) {
  const std::vector<uint8_t> bytes = readBytes(image());
  EXPECT_EQ(wordOf(bytes, kChecksumField), testing_support::imageChecksum(bytes))
      << "the writer stores the image's checksum";
  const uint32_t area = wordOf(bytes, entryField(0, 0));
  const uint32_t areaBytes = wordOf(bytes, entryField(0, 2));
  const uint32_t nativeHeap = wordOf(bytes, kNativeHeapField);
  ASSERT_NE(nativeHeap, 0u);
  const Damage damages[] = {
      {"a native variable", blockWord(0x100), 0x1},
      {"an area's first word", area, 0x100},
      {"the middle of an area", area + areaBytes / 2, 0x10000},
      {"the native heap", nativeHeap + 0x40, 0x1},
      {"the last word", static_cast<uint32_t>(bytes.size()) - 4, 0x80000000},
  };
  expectRefused(damages, image(), kChecksumFailed, false);
}

// An image whose checksum field is 0 carries none: it is restored.
TEST_F(DamagedImage, AnImageWithoutAChecksumIsRestored) {
  std::vector<uint8_t> bytes = readBytes(image());
  std::memset(&bytes[kChecksumField], 0, 4);
  ASSERT_TRUE(testing_support::writeFileBytes(damaged().string(), bytes));
  for (const char* option : {"-I", "-Im"}) {
    SCOPED_TRACE(option);
    const testing_support::ProgramRun run = restore(damaged(), option);
    EXPECT_EQ(run.exitStatus, startup_image::kRebornStatus) << run.standardError;
  }
}

// The words the first scavenge, global collection and packing follow, each
// damaged (an empty chain made to name a place, a count made large, a word
// that only a collection sets made non-zero, an area's own words moved),
// restored in a world that runs all three:
// refused before any of them, never a signal.
TEST_F(DamagedImage, WordsTheFirstCollectionsFollowAreChecked) {
  for (const char* option : {"-I", "-Im"}) {
    const testing_support::ProgramRun undamaged = restore(collectingWorld(), option);
    ASSERT_EQ(undamaged.exitStatus, startup_image::kCollectedStatus)
        << option << " " << undamaged.standardError;
  }
  const std::vector<uint8_t> bytes = readBytes(collectingWorld());
  const uint32_t heapBase = wordOf(bytes, kLispHeapField);
  const uint32_t inside = heapBase + 0x1000;  // a place of the Lisp heap, in no chain
  // The first old area's words, in the file.
  const uint32_t oldest = wordOf(bytes, collectorWord("GsOldAreas"));
  uint32_t oldestInFile = 0;
  for (uint32_t i = 0; i < wordOf(bytes, kTableCount); ++i) {
    const uint32_t address = wordOf(bytes, entryField(i, 1));
    const uint32_t length = wordOf(bytes, entryField(i, 2));
    if (length != 0 && oldest >= address && oldest < address + length) {
      oldestInFile = wordOf(bytes, entryField(i, 0)) + (oldest - address);
    }
  }
  ASSERT_NE(oldestInFile, 0u);
  constexpr uint32_t kFirstObjectWord = 9 * 4, kFrontierWord = 10 * 4;
  // A record word's mask that makes it `wanted`.
  const auto becoming = [&](const char* name, uint32_t wanted) {
    return wordOf(bytes, collectorWord(name)) ^ wanted;
  };
  const uint32_t semispace = wordOf(bytes, collectorWord("GsNewAllocationArea.start"));
  const Damage damages[] = {
      {"GsFinlzChain, outside", collectorWord("GsFinlzChain"), 0x40000000},
      {"GsFinlzChain, inside", collectorWord("GsFinlzChain"), inside},
      {"GsWeakChain, inside", collectorWord("GsWeakChain"), inside},
      {"GsCVC_head, outside", collectorWord("GsCVC_head"), 0x40000000},
      {"GsCVC_head, inside", collectorWord("GsCVC_head"), inside},
      {"GsCVC_count, large", collectorWord("GsCVC_count"), 0x40000000},
      {"GsSVC_head, outside", collectorWord("GsSVC_head"), 0x40000000},
      {"GsOldShrinkage", collectorWord("GsOldShrinkage"), 0x2000},
      {"GsNewShrinkage", collectorWord("GsNewShrinkage"), 0x2000},
      {"GsNewPagemap", collectorWord("GsNewPagemap"), 0x100},
      {"GsNewSemiSize, a page more", collectorWord("GsNewSemiSize"), 0x2000},
      {"GsNewSemiSize, large", collectorWord("GsNewSemiSize"), 0x40000000},
      {"GsNewHidden", collectorWord("GsNewHidden"), 0x40000000},
      {"GsOldAreaCt", collectorWord("GsOldAreaCt"), 0x10000},
      {"GsTenureCatchupConsItem", collectorWord("GsTenureCatchupConsItem"), 0x40000000},
      {"setf_protect_bmap_size", collectorWord("setf_protect_bmap_size"), 0x40000000},
      {"first_lispstatic", collectorWord("first_lispstatic"), 0x40000000},
      {"lispstatic_block_blocks", collectorWord("lispstatic_block_blocks"), 0x40000000},
      {"Gslispstatic_count", collectorWord("Gslispstatic_count"), 0x40000000},
      {"GsOldConsPage, a cons page of new space", collectorWord("GsOldConsPage"),
       becoming("GsOldConsPage", wordOf(bytes, collectorWord("xxGsAllocConsPage")))},
      {"GsGenConsPage[0], the semispace's page map", collectorWord("GsGenConsPage[0]"),
       becoming("GsGenConsPage[0]", semispace)},
      {"an area's firstObject, outside", oldestInFile + kFirstObjectWord, 0x40000000},
      {"an area's firstObject, into its page map", oldestInFile + kFirstObjectWord, 0x100},
      {"an area's frontier", oldestInFile + kFrontierWord, 0x40000000},
  };
  expectRefused(damages, collectingWorld(), kRefused);
}

}  // namespace

namespace {

// What a header or area-table word is set to: values at the edges of the
// checks (0, all ones, one step either side, a 64 KB step either side, an
// unaligned one, far outside every heap).
struct WordValue {
  const char* what;
  uint32_t (*value)(uint32_t original);
};
const WordValue kEdgeValues[] = {
    {"0", [](uint32_t) { return 0u; }},
    {"all ones", [](uint32_t) { return 0xFFFFFFFFu; }},
    {"one less", [](uint32_t v) { return v - 1; }},
    {"one more", [](uint32_t v) { return v + 1; }},
    {"64 KB less", [](uint32_t v) { return v - 0x10000; }},
    {"64 KB more", [](uint32_t v) { return v + 0x10000; }},
    {"unaligned", [](uint32_t v) { return v + 2; }},
    {"far away", [](uint32_t v) { return v ^ 0x40000000u; }},
};

class DamagedLayout : public DamagedImage {
 protected:
  // The world with one word of its header or area table set to each edge
  // value, its checksum made to match, restored read and mapped by turns:
  // refused, restored or ended by the Lisp, never a signal.
  static void expectNoSignal(uint32_t fileOffset, const std::string& what) {
    const std::vector<uint8_t> good = readBytes(collectingWorld());
    int turn = 0;
    for (const WordValue& edge : kEdgeValues) {
      std::vector<uint8_t> bytes = good;
      const uint32_t value = edge.value(wordOf(bytes, fileOffset));
      std::memcpy(&bytes[fileOffset], &value, 4);
      testing_support::resealImage(bytes);
      ASSERT_TRUE(testing_support::writeFileBytes(damaged().string(), bytes));
      const char* option = turn++ % 2 ? "-Im" : "-I";
      SCOPED_TRACE(what + ", " + edge.what + " " + option);
      const testing_support::ProgramRun run = restore(damaged(), option);
      EXPECT_EQ(run.terminatingSignal, 0) << run.standardError;
      EXPECT_NE(run.exitStatus, -1) << run.standardError;
    }
  }
};

TEST_F(DamagedLayout, ContentsTakenFromAnotherPlaceOfTheFileAreRefused) {
  const std::vector<uint8_t> bytes = readBytes(collectingWorld());
  ASSERT_GE(wordOf(bytes, kTableCount), 3u);
  ASSERT_GT(wordOf(bytes, entryField(0, 2)), 0x10000u);
  // The mask that moves the word at `offset` by `delta`.
  const auto moved = [&](uint32_t offset, int32_t delta) {
    return wordOf(bytes, offset) ^ (wordOf(bytes, offset) + static_cast<uint32_t>(delta));
  };
  const Damage damages[] = {
      {"the second area, 64 KB later", entryField(1, 0), moved(entryField(1, 0), 0x10000)},
      {"the third area, 64 KB earlier", entryField(2, 0), moved(entryField(2, 0), -0x10000)},
      {"the native heap, 64 KB earlier", kNativeHeapField, moved(kNativeHeapField, -0x10000)},
      {"the first area 64 KB longer", entryField(0, 2), moved(entryField(0, 2), 0x10000)},
      {"the first area cut short by 64 KB", entryField(0, 2), moved(entryField(0, 2), -0x10000)},
  };
  expectRefused(damages, collectingWorld(), "The image file's header is corrupted\n");
}

// The world cut short by a byte or a word, or with its checksum word itself
// changed: refused, read and mapped, with the reader's message.
TEST_F(DamagedLayout, ACutWorldOrAChangedChecksumWordIsRefused) {
  const std::vector<uint8_t> good = readBytes(collectingWorld());
  struct Edit {
    const char* what;
    void (*apply)(std::vector<uint8_t>&);
    const char* message;
  };
  const Edit edits[] = {
      {"a byte short", [](std::vector<uint8_t>& b) { b.pop_back(); },
       "image file has been truncated\n"},
      {"a word short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 4); },
       "image file has been truncated\n"},
      {"checksum's low bit", [](std::vector<uint8_t>& b) { b[kChecksumField] ^= 1; },
       kChecksumFailed},
      {"checksum's high bit", [](std::vector<uint8_t>& b) { b[kChecksumField + 3] ^= 0x80; },
       kChecksumFailed},
  };
  for (const Edit& edit : edits) {
    std::vector<uint8_t> bytes = good;
    edit.apply(bytes);
    ASSERT_TRUE(testing_support::writeFileBytes(damaged().string(), bytes));
    for (const char* option : {"-I", "-Im"}) {
      SCOPED_TRACE(std::string(edit.what) + " " + option);
      const testing_support::ProgramRun run = restore(damaged(), option);
      EXPECT_EQ(run.terminatingSignal, 0);
      EXPECT_EQ(run.exitStatus, kImageFailure);
      EXPECT_NE(run.standardError.find(edit.message), std::string::npos) << run.standardError;
    }
  }
}

TEST_F(DamagedLayout, NoHeaderWordEndsACollectingWorldWithASignal) {
  for (uint32_t offset = 0; offset < sizeof(image_header); offset += 4) {
    if (offset == kChecksumField) continue;
    expectNoSignal(offset, "header word " + std::to_string(offset / 4));
  }
}

TEST_F(DamagedLayout, NoAreaTableWordEndsACollectingWorldWithASignal) {
  const std::vector<uint8_t> bytes = readBytes(collectingWorld());
  const uint32_t count = wordOf(bytes, kTableCount);
  expectNoSignal(kTableCount, "the area count");
  for (uint32_t entry = 0; entry <= count; ++entry)
    for (uint32_t field = 0; field < 3; ++field)
      expectNoSignal(entryField(entry, field),
                     "entry " + std::to_string(entry) + " field " + std::to_string(field));
}

}  // namespace
