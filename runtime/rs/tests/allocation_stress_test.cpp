// The runtime's allocating routines with a collection at each of their
// allocations in turn, and a hostile after-collection function run by
// every collection through the real bridge into Lisp: it conses, makes a
// values vector, binds a special, makes a system call that sets the error
// words, unbinds and returns five values. Whatever shared state a routine
// reads after an allocation (values in flight, error words, results of its
// own calls) must come out as it does without a collection.
//
// A routine's allocations are found by construction: a run without a
// collection measures the new-space bytes it takes, then new space is left
// with L free bytes for L = 0, 8, 16, ... up to that, so that each of its
// allocations in turn is the one that collects; each L runs once more with
// the cons page used up, so that its first cons collects too.
//
// After every collection the half of new space it evacuated is made
// inaccessible until the next one, so that an object a routine keeps where
// no collection updates it faults at its first use instead of being read
// from what the collector left there. The sweep's own objects are kept
// where collections update them: a row's set-up never collects (room is
// made before it), and the fixture's list cells are collection roots.
//
// The CTest run takes every ALLOCATION_STRESS_STRIDE-th L (default below);
// ALLOCATION_STRESS_STRIDE=1 sweeps them all, as bench_allocation_stress
// does.
//
// To add a routine, add a row to one of the row lists `allRows()` joins:
// its name, a function that sets up its call (objects it needs are made
// afresh for every run, in new space where they should move), how to read
// the answer, whether cl_error belongs to it, and, for a service whose
// answer depends on the clock or a process id, the answer read from what
// the service left. `describe` reads any object word by word as the
// collector sizes it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/gc/gc_state.h"
#include "runtime/gc/gc_statistics.h"
#include "runtime/gc/jetcode.h"
#include "runtime/gc/object_extent.h"
#include "runtime/gc/scavenger.h"
#include "runtime/gc/stack_walk.h"
#include "runtime/load/fasl_bundles.h"
#include "runtime/load/fasl_format.h"
#include "runtime/load/fasl_scanner.h"
#include "runtime/load/native_variables.h"
#include "runtime/load/pure_cache.h"
#include "runtime/load/pure_library.h"
#include "runtime/load/startup.h"
#include "launcher/host_record.h"
#include "runtime/os/child_processes.h"
#include "runtime/os/clock_services.h"
#include "runtime/os/file_calls.h"
#include "runtime/os/host_record_services.h"
#include "runtime/os/pseudo_descriptors.h"
#include "runtime/os/process_times.h"
#include "runtime/os/remote_commands.h"
#include "runtime/os/thread_record_access.h"
#include "runtime/os/thread_registry.h"
#include "runtime/rs/allocation_routines.h"
#include "runtime/rs/call_glue.h"
#include "runtime/rs/calling_protocol.h"
#include "runtime/rs/catch_frames.h"
#include "runtime/rs/dynamic_binding.h"
#include "runtime/rs/file_dispatch.h"
#include "runtime/rs/foreign_funcall.h"
#include "runtime/rs/native_calls.h"
#include "runtime/rs/object_layout.h"
#include "runtime/rs/object_routines.h"
#include "runtime/rs/system_call_dispatch.h"
#include "runtime/rs/tests/catch_probe.h"
#include "runtime/rs/tests/collection_probes.h"
#include "runtime/rs/tests/hostile_hook.h"
#include "runtime/rs/tests/poisoned_evacuated_half.h"
#include "runtime/rs/tests/values_heap.h"
#include "testing/fasl_bundle_writer.h"
#include "testing/fasl_writer.h"
#include "testing/lisp_binding_thread.h"
#include "testing/pure_library_file.h"
#include "testing/run_program.h"
#include "testing/temp_path.h"
#include "testing/temp_working_directory.h"

#ifndef ALLOCATION_STRESS_DEFAULT_STRIDE
#define ALLOCATION_STRESS_DEFAULT_STRIDE 5
#endif

extern "C" void list_length_entry();
extern "C" void code_vector_load_probe();
extern "C" void native_object_probe();
extern "C" void kept_object_probe();
extern "C" void undefined_handler_entry();
extern "C" void immediate_sum_double_code();
extern "C" void immediate_square_single_code();
extern "C" void immediate_sum_words_code();
extern "C" void patch_record_probe();
// Loads left before this many more collect once after they end (declared
// with the loaders' variables, beside a declaration of oblist that differs
// from the collector's).
extern "C" int32_t auto_gc_count;
// The fasl's file name and the image's, where a native address given as a
// fixnum can name them; room for any path (the temporary folder's name may
// be long).
char g_stressFaslName[PATH_MAX];
char g_stressImageName[PATH_MAX];
char g_stressPatchFaslName[PATH_MAX];
// What the patch function was given, blob by blob: length and bytes.
std::string g_patchesSeen;

// Native functions the ff_funcall rows call.
extern "C" __attribute__((force_align_arg_pointer)) uint32_t stress_unsigned_answer() {
  return 0xfffffff0u;
}
extern "C" __attribute__((force_align_arg_pointer)) double stress_scale(int32_t n, double x) {
  return n * x;
}
extern "C" __attribute__((force_align_arg_pointer)) float stress_third(int32_t n) {
  return static_cast<float>(n) / 3.0f;
}
extern "C" __attribute__((force_align_arg_pointer)) int32_t stress_fail_with(int32_t error) {
  errno = error;
  return -1;
}

namespace calling_protocol_test {
namespace {

namespace sd = lisp::system_call_dispatch;
namespace fd = lisp::file_dispatch;
using testing_support::walkedFrame;

constexpr int32_t kValues = 0x9f;
constexpr int32_t kValuesList = 0xf3;
constexpr int32_t kAppendValues = 0x21b;
constexpr int32_t kCloseValues = 0x21f;
constexpr int32_t kMvList = 0x223;
constexpr int32_t kQcons = 0x2b;
constexpr int32_t kShortVector = 0xf7;
constexpr int32_t kNewSymbol = 0x127;
constexpr uint8_t kShortVectorType = 96;  // length in the header
constexpr int32_t kIntegerAdd = 0x18b;
constexpr int32_t kIntegerMultiply = 0x193;
constexpr int32_t kShiftLeft = 0x1a7;
constexpr int32_t kBindOneSpec = 0x47;
constexpr int32_t kUnbindOneSpec = 0x3b;
constexpr int32_t kSyscall = 0x17b;
constexpr int32_t kFilesys = 0x143;
constexpr int32_t kLengthSymbol = -0x171;
constexpr int32_t kPackHeap = 0x31b;
constexpr int32_t kGc = 0x13b;  // nil: a scavenge
// Constructors, element access and services with rows of their own.
constexpr int32_t kLispList = 0x2f, kTcons = 0x243, kLispCons = 0x13f;
constexpr int32_t kNewClosure = 0x37, kNewSpecialClosure = 0x257, kNewFunction = 0xfb;
constexpr int32_t kMakeInterpFunction = 0xff, kMakeMacroFunction = 0x103,
                  kMakeSpecFunction = 0x117;
constexpr int32_t kNewCompiledFunction = 0x173, kNewByteCompiledFunction = 0x22f;
constexpr int32_t kNewLocative = 0x27f, kNewCodeVector = 0x16f;
constexpr int32_t kNewClosureVector = 0x73, kMakeSvector = 0xcb, kNewWeakVector = 0x2e7,
                  kNewWeakKeyVector = 0x2cf, kNewFinalization = 0x2eb;
constexpr int32_t kNewSimpleVector = 0x17f, kNewSimpleString = 0x137, kVector = 0x203,
                  kNewStruct = 0x233, kNewOther = 0x263;
constexpr int32_t kNewHashTable = 0x123, kNewRatio = 0x12b, kMakeComplex = 0x12f,
                  kMakeReadtable = 0xd7, kNewStandardInstance = 0x237,
                  kNewRemoteObject = 0x23b, kMakeTrellonTriple = 0x28f, kMakeTrellonUpi = 0x293;
constexpr int32_t kAref = 0x9b, kMathlib = 0x1db, kNewDoubleFloat = 0x213,
                  kNewSingleFloat = 0x20f, kIntfloatToFloat = 0x1cf, kBoxToNewBignum = 0x4b;
constexpr int32_t kFfFuncall = 0x287, kMakeArrayHeader = 0xb7;
constexpr int32_t kIntegerSubtract = 0x18f, kIntegerDivide = 0x197, kShiftRight = 0x1ab,
                  kLdb = 0x1b3, kLogicalAnd = 0x1b7, kLogicalOr = 0x1bb, kLogicalXor = 0x1bf,
                  kLogicalNot = 0x1c3, kIntegerTruncate = 0x1d3, kIntegerRem = 0x1d7,
                  kCopybig = 0xc7, kRsBitop = 0x11b, kBigFixProd = 0x23f, kBignumRem = 0x313, kNewBignum = 0x217;
constexpr int32_t kInstanceSerial = -0x1a1, kHashTableWord9 = -0x115;
// The symbol whose function the annotating cons routine calls.
constexpr int32_t kAnnotatingSymbol = -0x59;
// The call-count global, which a function there makes a one-shot hook.
constexpr int32_t kCallCountHook = -0x1a5;
constexpr int32_t kUndefinedFunctionHandler = -0x2a5;
// Binding from a caller's function, a foreign-callable function's hook, and
// the whole loads: a fasl through the runtime loader, a bundle's entry
// through the native one.
constexpr int32_t kBindSpecs = 0x33, kImmediateArgHook = 0x347;
constexpr int32_t kLoadFasl = 0x2a7, kBundleLoad = 0x30b;
constexpr int32_t kLoadFaslName = 0x2a3, kFasldesc = 0x157, kFaslBundle2 = 0x373;
constexpr int32_t kDumplisp = 0x14f;
constexpr int32_t kFaslBundle = 0xa7, kBundleLookup = 0x307, kMiInNewBignum = 0x147,
                  kFfApply = 0x28b, kGsgcBuildMap = 0xbf;
constexpr int32_t kQsymeval = 0x63;
constexpr int32_t kScanFasl = 0x1ff, kScanFaslName = 0x15f;
constexpr int32_t kResidentFunction = 0x2df, kFaultEntry1 = 0x1f7, kFaultEntry2 = 0x1fb;
constexpr int32_t kSpecialThrow = 0x24b;
// Real services: process times (2), clock times (88), times into a record
// (1), microsecond times (40), a child's wait (13) and the next remote
// command (76, passed on to lisp_syscall_aux); filesys's seek (5).
constexpr uint32_t kRecordTimesCode = 1, kProcessTimesCode = 2, kMicroTimesCode = 40,
                   kClockTimesCode = 88, kChildWaitCode = 13, kRemoteCommandCode = 76;
constexpr uint32_t kSeekCode = 5;
// A file's version (64), the runtime library's name (91) and a command line
// run (100): answers with extra words.
constexpr uint32_t kFileVersionCode = 64, kLibraryNameCode = 91, kRunShellCode = 100;
constexpr uint8_t kWordVectorType = 127, kSingleVectorType = 113, kDoubleVectorType = 114,
                  kComplexDoubleVectorType = 116, kUnsignedVectorType = 119;

// The system-call rows: the hook's (sets both error words), one that fails
// with cl_error 8 and a bignum-sized answer, one that succeeds with one,
// and one of lisp_syscall_aux reached through the forward tail.
constexpr uint32_t kHookCode = 4, kFailingCode = 41, kSucceedingCode = 5, kAuxCode = 0;
constexpr uint32_t kWaitCode = 8, kSeveralCode = 6, kAuxSeveralCode = 12,
                   kAuxFailingSeveralCode = 3;
constexpr uint32_t kAux2FailingSeveralCode = 9;  // passed on twice
constexpr int32_t kHookError = 99;
// filesys rows 14 (signed) and 15 (unsigned), which look at cl_error: the
// first fails with a bignum-sized answer, the second succeeds with one.
constexpr uint32_t kListingCode = 14, kNextNameCode = 15;

// The thread whose extra result words the rows write.
lispval g_stressThread = 0;
void setExtras(lispval first, lispval second) {
  lisp::wordAt(g_stressThread, tr::kExtraResults) = first;
  lisp::wordAt(g_stressThread, tr::kExtraResults + 4) = second;
}

uint32_t hookRow(const sd::NativeWords&) {
  errno = kHookError;
  cl_error = makeFixnum(kHookError);
  setExtras(makeFixnum(kHookError), makeFixnum(kHookError));
  return makeFixnum(7);
}
// Several values: a child wait's status, id and nil; an unsigned word boxed
// as a bignum and an extra word, succeeding or failing with cl_error 8.
uint32_t waitRow(const sd::NativeWords&) {
  setExtras(makeFixnum(4242), nilval);
  return makeFixnum(7);
}
uint32_t severalRow(const sd::NativeWords&) {
  setExtras(makeFixnum(77), makeFixnum(78));
  return 0xfffffff0;
}
uint32_t failingSeveralRow(const sd::NativeWords& words) {
  cl_error = makeFixnum(8);
  return severalRow(words);
}
uint32_t failingRow(const sd::NativeWords&) {
  cl_error = makeFixnum(8);
  return 0x80000005;
}
uint32_t succeedingRow(const sd::NativeWords&) {
  return 0xfffffff0;
}
uint32_t failingFileRow(const fd::NativeWords&) {
  cl_error = makeFixnum(8);
  return 0x80000005;
}
uint32_t succeedingFileRow(const fd::NativeWords&) {
  return 0xfffffff0;
}

// The pure library the code-vector rows load against: a vector the row's
// load shares its first 600 bytes with (so its match state holds bytes of
// the library when it makes its own vector), and one the hook's load finds
// whole (so that load sets the match state anew).
constexpr uint32_t kSharedHash = 0x500, kFoundHash = 0x600;
constexpr uint32_t kSharedBytes = 600;
std::vector<uint8_t> codePattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> code(bytes);
  for (size_t i = 0; i < bytes; ++i) code[i] = static_cast<uint8_t>(seed + 29 * i + (i >> 7));
  return code;
}
const std::vector<uint8_t>& libraryCode(uint32_t index) {
  static const std::vector<uint8_t> code[2] = {codePattern(1000, 3), codePattern(1200, 9)};
  return code[index];
}
const std::vector<uint8_t>& missingCode() {
  static const std::vector<uint8_t> code = [] {
    std::vector<uint8_t> bytes = libraryCode(0);
    for (size_t i = kSharedBytes; i < bytes.size(); ++i) bytes[i] ^= 0x5a;
    return bytes;
  }();
  return code;
}

uint32_t stride() {
  const char* text = std::getenv("ALLOCATION_STRESS_STRIDE");
  const long value = text ? std::strtol(text, nullptr, 10) : 0;
  return value > 0 ? static_cast<uint32_t>(value) : ALLOCATION_STRESS_DEFAULT_STRIDE;
}

class AllocationStress : public ValuesHeap {
 protected:
  struct Row {
    const char* name;
    std::function<LispCallSetup()> setup;
    // Open: the values the registers and head vector hold; Closed: eax a
    // closed values vector; Header: eax's header word only (an object whose
    // data its constructor leaves as new space held it).
    // Tag: only that eax is an other object (new_other leaves even the
    // header to its caller). HomeSlot: eax, then what the call left in its
    // first home slot (where a loader keeps its segment record).
    // HeapMap: eax a raw vector that holds the heap map as the heap is at
    // the return (every area counted).
    // FrameReturn: a frame return's landing at the caller of the frame it
    // names: eax, the count in ecx (negated when several, the carry set
    // unless one) and values 2 on from the head vector (edx is not a value).
    enum class Answer { Open, Closed, Header, Tag, HomeSlot, HeapMap, FrameReturn } answer =
        Answer::Open;
    bool errorWords = false;  // cl_error belongs to the answer
    // When set: the answer a run must give, read from what the service
    // left (times, process ids), instead of the reference run's.
    std::function<std::string()> expected = {};
    // When set: state the row leaves, read after each run and added to its
    // answer (and undone there, as a binding is).
    std::function<std::string()> after = {};
    // The service collects by itself, and allocates nothing of its own
    // (dumplisp): every run collects, the reference's too, and new space is
    // left with 0 and 8 bytes.
    bool collectsItself = false;
  };

  void SetUp() override {
    ValuesHeap::SetUp();
    lisp::registry::forgetRegistry();
    initialize_thread_registry(0);
    thread_ = lisp::registry::tagged(vxm_thread_control.registryTable[0]);
    threadWord(tr::kClinkHead) = tr::kEmptyClinkChain;
    threadWord(tr::kAnnotatingConsing) = nil();
    head() = nil();
    global(kLengthSymbol) = symbol(objects_->makeFunction(addressOf(list_length_entry)));
    // The annotating function: lisp_list of (car cdr cons), which conses
    // three more cells after mcons's own.
    global(kAnnotatingSymbol) = symbol(objects_->makeFunction(addressOf(lisp_list)));
    listFunction_ = objects_->makeFunction(addressOf(lisp_list));
    // The undefined-function handler names the stand-in length function.
    global(kUndefinedFunctionHandler) =
        symbol(objects_->makeFunction(addressOf(undefined_handler_entry)));
    tables_ = sd::builtInTables();
    tables_.main[kHookCode] = {true, hookRow, {}, sd::Result::Word, false};
    tables_.main[kFailingCode] = {true, failingRow, {}, sd::Result::Unsigned, true};
    tables_.main[kSucceedingCode] = {true, succeedingRow, {}, sd::Result::Unsigned, true};
    tables_.aux[kAuxCode] = {true, succeedingRow, {}, sd::Result::Unsigned, true};
    tables_.main[kWaitCode] = {true, waitRow, {}, sd::Result::WordAndTwoExtras, false};
    tables_.main[kSeveralCode] = {true, severalRow, {}, sd::Result::UnsignedAndExtra, true};
    // Codes passed on by lisp_syscall to lisp_syscall_aux.
    tables_.main[kAuxSeveralCode] = tables_.main[kAuxFailingSeveralCode] = {};
    tables_.aux[kAuxSeveralCode] = {true, severalRow, {}, sd::Result::UnsignedAndExtra, true};
    tables_.aux[kAuxFailingSeveralCode] = {
        true, failingSeveralRow, {}, sd::Result::UnsignedAndExtra, true};
    tables_.main[kAux2FailingSeveralCode] = tables_.aux[kAux2FailingSeveralCode] = {};
    tables_.aux2[kAux2FailingSeveralCode - sd::kAux2FirstCode] = {
        true, failingSeveralRow, {}, sd::Result::UnsignedAndExtra, true};
    g_stressThread = thread_;
    sd::activeTables = &tables_;
    fileRows_ = *fd::activeFileRows;
    fileRows_[kListingCode].operation = failingFileRow;
    fileRows_[kNextNameCode].operation = succeedingFileRow;
    fd::activeFileRows = &fileRows_;
    // A host record with a descriptor table, for the files the rows open.
    for (int32_t descriptor = 0; descriptor < 3; ++descriptor)
      hostTable_[descriptor].kind = host::kKindConsole;
    hostTable_[host::kNullDeviceDescriptor].kind = host::kKindNullDevice;
    hostRecord_.descriptorTable = hostTable_.data();
    savedHostRecord_ = std::exchange(redir, reinterpret_cast<uint32_t*>(&hostRecord_));
    prepareForeignTypes();
    // A special the hook binds (to a new heap cell) and unbinds: a symbol
    // whose value vector holds its global cell for binding index 0.
    testing_support::prepareThreadForBinding(thread_, 0, nil());
    special_ = symbol();
    mapLibrary();
    lisp::wordAt(special_, 1) = arenaObject(
        {lisp::headerWithLength(lisp::type_code::SimpleVector, 1), makeFixnum(1), special_});
    prepareLoaders();
    prepareCodeFile();
    // The catcher's function, for the collector's walk of its frame: the
    // 0x60 bytes below its fixed block (its catch frames) are raw words.
    // It lies in old space, where the walk reads function words.
    {
      auto* function = reinterpret_cast<lisp::FunctionObject*>(
          static_cast<uintptr_t>(other_from_old_xsmp(lisp::functionObjectBytes(0))));
      function->header = lisp::headerWord(lisp::type_code::Function);
      function->start = addressOf(catch_probe);
      function->hash = 0;
      function->lispSlot1 = function->codeVector = function->lispSlot2 = nil();
      function->raw[0] = makeFixnum(0x60);  // the frame's raw bytes
      function->raw[1] = function->raw[2] = 0;
      catcherFunction_ = lisp::wordOf(function, lisp::Tag::Other);
      ASSERT_EQ(lisp::wordAt(catcherFunction_, gc::kFrameInfoOffset), makeFixnum(0x60));
    }
    // The cleanup frames' tag and the frame returns' tag.
    global(lisp::catch_frames::kUnwindMarker) = symbol();
    global(lisp::catch_frames::kFrameReturnTag) = symbol();
  }
  void TearDown() override {
    forgetCodeFile();
    restoreLoaders();
    drainRemoteCommands();
    if (file_ != 0) cl_close(file_);
    redir = savedHostRecord_;
    sd::activeTables = &sd::builtInTables();
    fd::activeFileRows = savedFileRows_;
    cl_error = 0;
    forgetLibrary();
    ValuesHeap::TearDown();
    lisp::registry::forgetRegistry();
  }

  static void forgetLibrary() {
    unmap_lso_file();
    lso_file[0] = '\0';
    lsoinit();
  }
  void mapLibrary() {
    forgetLibrary();
    const std::vector<uint8_t> bytes = testing_support::libraryBytes(
        {.code = {{kSharedHash, libraryCode(0)}, {kFoundHash, libraryCode(1)}}});
    const std::string path = testing_support::processTempPath("stress.vpl");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
    std::strcpy(lso_file, path.c_str());
    ASSERT_EQ(map_lso_file(0x10000000), 0);
  }

  // The loaders' world: their versions, the thread's load stacks, the
  // read-mode symbol, the host record's read hook, a fasl file and a bundle
  // that holds the same fasl.
  void prepareLoaders() {
    using namespace lisp::fasl;
    savedLoaders_ = {bootmode, curreadmode, faslversion, min_faslversion, rsversion, min_rsversion};
    std::memcpy(savedBundleName_, bu_fname, sizeof savedBundleName_);
    std::memcpy(savedHome_, home_location, sizeof savedHome_);
    savedGcCount_ = auto_gc_count;
    auto_gc_count = 0;  // no collection after a bundle's load unless a row asks for one
    bootmode = curreadmode = 0;
    faslversion = min_faslversion = 61;
    rsversion = min_rsversion = 31;
    for (const int32_t word : {tr::kFaslCellStack, tr::kFaslFreeCells, tr::kFaslStack,
                               tr::kLeafCallStack})
      threadWord(word) = nil();
    threadWord(tr::kFaslStackWords) = 0;
    threadWord(tr::kSpecialFill) = 0;
    global(runtimeGlobalOffset(kRuntimeVersionGlobal)) = 0;
    const lispval readMode = symbol();
    lisp::wordAt(readMode, -0x13) = makeFixnum(0);
    lisp::wordAt(readMode, 1) =
        arenaObject({lisp::headerWithLength(lisp::type_code::SimpleVector, 0), makeFixnum(0)});
    global(runtimeGlobalOffset(kReadModeGlobal)) = readMode;
    // The stream hooks the launcher installs: without the close hook a
    // file the runtime opens (load_fasl_name's, the seek rows') would keep
    // its descriptor after its close.
    hostRecord_.readHook = win_read;
    hostRecord_.closeHook = win_close;
    faslPath_ = testing_support::processTempPath("stress.fasl");
    ASSERT_TRUE(testing_support::writeFileBytes(faslPath_, groupFasl()));
    const std::string bundle = testing_support::processTempPath("stress.vxb");
    ASSERT_LT(bundle.size(), sizeof bu_fname);
    ASSERT_TRUE(testing_support::writeFileBytes(
        bundle, testing_support::faslBundle({{"stress/group.fasl", 1, groupFasl()},
                                             {"stress/late.fasl", 0xfffffffeu, {0x1c}}})));
    std::snprintf(bu_fname, sizeof bu_fname, "%s", bundle.c_str());
    bundlename = bu_fname;
    // No disk copy under the home folder: bundfasl takes the bundle's.
    std::snprintf(home_location, sizeof home_location, "%s",
                  testing_support::processTempPath("home").c_str());
    ASSERT_LT(faslPath_.size(), sizeof g_stressFaslName);
    std::snprintf(g_stressFaslName, sizeof g_stressFaslName, "%s", faslPath_.c_str());
    const std::string patches = testing_support::processTempPath("stress-patches.fasl");
    ASSERT_TRUE(testing_support::writeFileBytes(patches, patchFasl()));
    ASSERT_LT(patches.size(), sizeof g_stressPatchFaslName);
    std::snprintf(g_stressPatchFaslName, sizeof g_stressPatchFaslName, "%s", patches.c_str());
    // The scanner's patch function records what it is given.
    savedPatchSymbol_ = global(runtimeGlobalOffset(lisp::fasl::kPatchFunctionGlobal));
    global(runtimeGlobalOffset(lisp::fasl::kPatchFunctionGlobal)) =
        symbol(objects_->makeFunction(addressOf(patch_record_probe)));
    const std::string image = testing_support::processTempPath("stress.vxi");
    ASSERT_LT(image.size(), sizeof g_stressImageName);
    std::snprintf(g_stressImageName, sizeof g_stressImageName, "%s", image.c_str());
  }
  void restoreLoaders() {
    bootmode = savedLoaders_[0];
    curreadmode = savedLoaders_[1];
    faslversion = savedLoaders_[2];
    min_faslversion = savedLoaders_[3];
    rsversion = savedLoaders_[4];
    min_rsversion = savedLoaders_[5];
    std::memcpy(bu_fname, savedBundleName_, sizeof savedBundleName_);
    std::memcpy(home_location, savedHome_, sizeof savedHome_);
    auto_gc_count = savedGcCount_;
    global(lisp::fasl::runtimeGlobalOffset(lisp::fasl::kPatchFunctionGlobal)) = savedPatchSymbol_;
    g_patchesSeen.clear();
  }
  // The fasl opened afresh as the runtime descriptor the loads read.
  lispval faslDescriptor(const char* path = nullptr) {
    const int fd = ::open(path ? path : faslPath_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    hostTable_[kFaslDescriptor] = {};
    hostTable_[kFaslDescriptor].handle = static_cast<uint32_t>(fd);
    hostTable_[kFaslDescriptor].kind = host::kKindRuntimeDescriptor;
    return makeFixnum(kFaslDescriptor);
  }
  // A fasl of item groups that allocate: strings, lists, a dotted list,
  // vectors, a gensym, a cons and a vector built in two steps, the tables'
  // entries read back, joined lists and numbers; kept in its tables.
  static std::vector<uint8_t> groupFasl() {
    const uint16_t digits[] = {1, 2, 3};
    testing_support::FaslWriter w;
    w.segment(7).machineId(0, 61, 31, 0x405).tableOfContents(8);
    w.string(u"s0").fixnum(0).string(u"s1").fixnum(1).string(u"s2").fixnum(2).list(6);
    w.code(76).code(78);
    w.fixnum(3).string(u"s3").doubleFloat(0.5).string(u"s4").fixnum(4).listStar(5);
    w.code(76).code(78);
    w.string(u"s5").string(u"s6").fixnum(5).string(u"s7").vector(4, lisp::type_code::SimpleVector);
    w.code(76).code(78);
    w.string(u"s8").fixnum(6).list(2).string(u"s9").list(2).code(76).code(78);
    w.gensymSymbol(u"g0", 0).code(78);
    w.string(u"car").string(u"cdr").code(69).code(70).code(77).code(78);
    w.string(u"e0").string(u"e1").string(u"e2").preLispVector(3, lisp::type_code::SimpleVector);
    w.postLispVector(3).code(77).code(78);
    w.symget(0).symget(1).gensymget(4).list(3).code(76).code(78);
    w.string(u"a").list(1).string(u"b").string(u"c").list(2).code(29).code(76).code(78);
    w.integer(0, digits).singleFloat(1.5f).fixnum(7).code(25).list(2).code(76).code(78).done();
    return w.bytes();
  }
  // The code file of jettisoned functions, written by the runtime's own
  // jettison from one function whose code is six nops, then a jump through
  // lisp_list's entry slot (so that the function, entered again after its
  // code came back, lists the arguments it was called with): the place of
  // that code in the file.
  void prepareCodeFile() {
    forgetCodeFile();
    constexpr uint32_t kUnits = 12;
    const uint32_t vector = lisp::objectAddress(new_lisp_obj(jetcode::kCodeVectorType, kUnits, 1));
    const uint32_t bytes = jetcode::codeVectorBytes(gc_test::at<uint32_t>(vector));
    auto* code = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(vector));
    std::memset(code + 4, 0xcc, bytes - 4);  // int3 past the code
    const uint8_t instructions[] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90,  // nop x 6
                                    0xff, 0x67, 0x2f};  // jmp [edi + 0x2f]: lisp_list
    std::memcpy(code + 4, instructions, sizeof instructions);
    gc_test::at<uint32_t>(vector + bytes - 4) = jetcode::kNeverWritten;
    auto* function = reinterpret_cast<lisp::FunctionObject*>(
        static_cast<uintptr_t>(other_from_old_xsmp(lisp::functionObjectBytes(0))));
    function->header = lisp::headerWord(lisp::type_code::Function);
    function->start = vector + 4;
    function->hash = 0;
    function->lispSlot1 = function->lispSlot2 = nil();
    function->codeVector = lisp::pointerWord(vector, lisp::Tag::Other);
    for (uint32_t& word : function->raw) word = makeFixnum(0);
    ASSERT_EQ(jettisoncode(kCodeFileName, 1, 0), 0u);
    ASSERT_TRUE(lisp::isFixnum(function->codeVector)) << "the code went to the file";
    codePlace_ = function->codeVector;
    // The template holds no library address from here on (a saved image
    // would have its start word rewritten by the restore).
    function->start = 0;
    function->codeVector = nil();
  }
  static void forgetCodeFile() {
    if (jc_file >= 0) ::close(jc_file);
    jc_file = -1;
    jc_state = jetcode::kNoCodeFile;
    jc_tempswap = 0;
    std::memset(jc_swapfile, 0, sizeof jc_swapfile);
    jc_tstamp = 0;
    jc_errors = 0;
  }
  // A moving function whose code is in the code file, its start word the
  // function-fault routine `start`.
  lispval jettisonedFunction(void (*start)()) {
    const lispval function = newFunction(0);
    lisp::wordAt(function, -0xe) = addressOf(start);
    lisp::wordAt(function, -2) = codePlace_;
    return function;
  }
  // A call of a jettisoned function through a function-fault entry with
  // three moving conses.
  LispCallSetup faultingCall(int32_t entry, void (*start)()) {
    const lispval function = jettisonedFunction(start);
    LispCallSetup s = withStacked(setupFor(entry, cons(1), cons(2), 3), {cons(3)});
    s.esi = function;
    return s;
  }
  // A fasl of three patch items of different sizes, each blob handed to
  // the patch function by the scanner.
  static std::vector<uint8_t> patchFasl() {
    testing_support::FaslWriter w;
    w.segment(7).machineId(0, 61, 31, 0x405);
    for (const uint32_t size : {23u, 1u, 70u}) {
      std::vector<uint8_t> blob(size);
      for (uint32_t k = 0; k < size; ++k) blob[k] = static_cast<uint8_t>(size * 3 + 11 * k);
      w.ffPatch(blob);
    }
    w.done();
    return w.bytes();
  }
  // What the patch function was given since the last look, then forgotten.
  static std::string patchesSeen() { return "patches" + std::exchange(g_patchesSeen, {}); }
  // The saved image restored by image_host: the areas it restored, each
  // with a hash of its memory there, must be the areas this world holds.
  std::string restoredWorld() {
    const std::string here = areasOf(g_stressImageName);
    const testing_support::ProgramRun run = testing_support::runProgram(
        IMAGE_HOST_PATH, {"restore", "--", "prog", "-I", g_stressImageName});
    const std::string there = run.standardOutput.substr(0, run.standardOutput.find("native "));
    EXPECT_NE(here, "") << "no area saved";
    return "restore exit " + std::to_string(run.exitStatus) +
           (there == here ? ", every area as saved" : ", restored\n" + there + "saved\n" + here);
  }
  // For each area of the image that holds contents: its address, length
  // and a hash of this process's memory there (the nil block left out, as
  // the restore links it anew).
  static std::string areasOf(const char* image) {
    constexpr uint32_t kTableOffset = 92, kEntryBytes = 12, kBelowNil = 0x580, kAboveNil = 0x400;
    std::FILE* file = std::fopen(image, "rb");
    if (!file) return "no image";
    const auto wordAt = [file](long offset) {
      uint32_t word = 0;
      std::fseek(file, offset, SEEK_SET);
      return std::fread(&word, 4, 1, file) == 1 ? word : 0u;
    };
    std::string text;
    const uint32_t count = wordAt(kTableOffset);
    for (uint32_t i = 0; i < count; ++i) {
      const long entry = kTableOffset + 4 + static_cast<long>(i * kEntryBytes);
      const uint32_t address = wordAt(entry + 4), length = wordAt(entry + 8);
      if (length == 0) continue;
      uint64_t hash = 1469598103934665603ull;
      for (uint32_t k = 0; k < length; ++k) {
        if (address + k >= nilval - kBelowNil && address + k < nilval + kAboveNil) continue;
        hash = (hash ^ gc_test::at<uint8_t>(address + k)) * 1099511628211ull;
      }
      char line[64];
      std::snprintf(line, sizeof line, "area %08x %08x %016llx\n", address, length,
                    static_cast<unsigned long long>(hash));
      text += line;
    }
    std::fclose(file);
    return text;
  }
  // A moving string of the characters.
  lispval newString(std::string_view text) {
    const lispval string =
        call(setupFor(kNewSimpleString, makeFixnum(static_cast<int32_t>(text.size())), 0, 1)).eax;
    for (size_t k = 0; k < text.size(); ++k)
      gc_test::at<uint16_t>(string - 0xa + 2 * static_cast<uint32_t>(k)) =
          static_cast<uint16_t>(text[k]);
    return string;
  }

  // What every collection runs: allocations, a system call that sets the
  // error words, a code-vector load that the library holds, and five values.
  std::vector<HostileCall> hostileCalls() {
    HostileCall five{
        .target = global(kValues), .eax = makeFixnum(101), .edx = makeFixnum(102), .ecx = 5};
    for (uint32_t k = 0; k < 3; ++k) five.stacked[k] = makeFixnum(103 + static_cast<int32_t>(k));
    return {
        {.target = global(kQcons), .eax = makeFixnum(100), .edx = nil(), .ecx = 2},
        {.target = addressOf(new_mv_vector), .eax = makeFixnum(30), .edx = nil(), .ecx = 1},
        {.target = global(kBindOneSpec), .eax = makeFixnum(42), .edx = special_, .ecx = 1},
        {.target = global(kSyscall), .eax = makeFixnum(kHookCode), .edx = nil(), .ecx = 1},
        {.target = global(kUnbindOneSpec), .eax = nil(), .edx = nil(), .ecx = 0},
        {.target = addressOf(code_vector_load_probe), .eax = makeFixnum(1), .edx = nil(), .ecx = 1},
        five,
    };
  }

  LispCallSetup syscall(uint32_t code) {
    return setupFor(kSyscall, makeFixnum(static_cast<int32_t>(code)), nil(), 1);
  }

  // A new-space cons (which a collection moves) of n and nil.
  lispval cons(int32_t n) { return call(setupFor(kQcons, makeFixnum(n), nil(), 2)).eax; }
  // A new-space bignum (which a collection moves) of an unsigned word.
  lispval boxUnsigned(uint32_t word) {
    return call(setupForRoutine(unsigned_fixnum_or_bignum, word, 0, 1)).eax;
  }
  LispCallSetup fileCall(uint32_t code) {
    return setupFor(kFilesys, makeFixnum(static_cast<int32_t>(code)), makeFixnum(1), 2);
  }

  std::vector<Row> rows() {
    using A = Row::Answer;
    return {
        {"values of six",
         [this] {
           LispCallSetup s = setupFor(kValues, makeFixnum(1), makeFixnum(2), 6);
           for (uint32_t k = 2; k < 6; ++k) s.stack[k] = makeFixnum(static_cast<int32_t>(k + 1));
           return s;
         }},
        {"values_list of 25", [this] { return setupFor(kValuesList, list(fixnums(1, 25)), 0, 1); }},
        {"append_values 3 to 19",
         [this] {
           const lispval v = closedVector(21, fixnums(1, 19));
           LispCallSetup s = openForm(kAppendValues, fixnums(20, 3));
           s.frame[frameIndex(0x18)] = v;
           return s;
         },
         A::Closed},
        {"close_values of 5", [this] { return openForm(kCloseValues, fixnums(1, 5)); }, A::Closed},
        {"m_v_list of 25", [this] { return openForm(kMvList, fixnums(1, 25)); }},
        {"new_mv_vector of 20",
         [this] { return setupForRoutine(new_mv_vector, makeFixnum(20), 0, 1); }, A::Closed},
        {"qcons", [this] { return setupFor(kQcons, makeFixnum(1), makeFixnum(2), 2); }},
        {"unsigned_fixnum_or_bignum",
         [this] { return setupForRoutine(unsigned_fixnum_or_bignum, 0xfffffff0u, 0, 1); }},
        {"integer multiply into a bignum",
         [this] {
           return setupFor(kIntegerMultiply, makeFixnum(0x10000), makeFixnum(0x18000), 2);
         }},
        {"integer add of two bignums",
         [this] {
           return setupFor(kIntegerAdd, boxUnsigned(0xfffffff0u), boxUnsigned(0xfffffff1u), 2);
         }},
        {"shift left into a bignum",
         [this] { return setupFor(kShiftLeft, makeFixnum(3), makeFixnum(40), 2); }},
        {"short_vector of six moving conses",
         [this] {
           LispCallSetup s = setupFor(kShortVector, cons(1), cons(2), 6);
           for (uint32_t k = 2; k < 6; ++k) s.stack[k] = cons(static_cast<int32_t>(k + 1));
           return s;
         }},
        {"new_symbol", [this] { return setupFor(kNewSymbol, nil(), makeFixnum(0), 2); }},
        {"fixnum_or_bignum",
         [this] { return setupForRoutine(fixnum_or_bignum, 0x80000000u, 0, 1); }},
        {"lisp_syscall, failing row", [this] { return syscall(kFailingCode); }, A::Open, true},
        {"lisp_syscall, succeeding row", [this] { return syscall(kSucceedingCode); }, A::Open,
         true},
        {"lisp_syscall_aux through the forward tail", [this] { return syscall(kAuxCode); }, A::Open,
         true},
        {"lisp_syscall, a child wait's three values", [this] { return syscall(kWaitCode); },
         A::Open, true},
        {"lisp_syscall, a bignum and an extra value", [this] { return syscall(kSeveralCode); },
         A::Open, true},
        {"lisp_syscall_aux, several values through the forward tail",
         [this] { return syscall(kAuxSeveralCode); }, A::Open, true},
        {"lisp_syscall_aux, several values failing through the forward tail",
         [this] { return syscall(kAuxFailingSeveralCode); }, A::Open, true},
        {"lisp_syscall_aux2, several values failing through both forward tails",
         [this] { return syscall(kAux2FailingSeveralCode); }, A::Open, true},
        {"filesys row 14, failing", [this] { return fileCall(kListingCode); }, A::Open, true},
        {"filesys row 15, succeeding", [this] { return fileCall(kNextNameCode); }, A::Open, true},
        {"cached_or_new_codevec, a library prefix then its own vector",
         [this] { return setupForRoutine(code_vector_load_probe, makeFixnum(0), 0, 1); }},
    };
  }

  // Every row: the routines' and stand-ins' above, then the constructors,
  // element access and the real services.
  std::vector<Row> allRows() {
    std::vector<Row> all = rows();
    for (auto&& more :
         {constructorRows(), nativeConstructorRows(), integerRows(), accessRows(), serviceRows(),
          foreignRows(), callerAndLoaderRows(), mathRows(), throwRows()})
      all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  LispCallSetup withStacked(LispCallSetup s, std::initializer_list<lispval> stacked) {
    uint32_t k = 2;
    for (const lispval v : stacked) s.stack[k++] = v;
    return s;
  }
  static LispCallSetup onX87(LispCallSetup s, double value) {
    s.x87Count = 1;
    s.x87Values[0] = value;
    return s;
  }
  // New-space objects (which a collection moves) for the rows' arguments.
  lispval newFunction(int32_t constants) {
    global(lisp::nil_block::global::kFunctionSerial) = 0;  // each run's serials alike
    return call(setupFor(kNewFunction, makeFixnum(constants), 0, 2)).eax;
  }
  lispval newSymbol() { return call(setupFor(kNewSymbol, nil(), makeFixnum(5), 2)).eax; }
  lispval newDouble(double value) {
    const lispval boxed = call(setupFor(kNewDoubleFloat, 0, 0, 1)).eax;
    std::memcpy(&lisp::wordAt(boxed, -0xa), &value, sizeof value);
    return boxed;
  }
  lispval newSingle(float value) {
    const lispval boxed = call(setupFor(kNewSingleFloat, 0, 0, 1)).eax;
    std::memcpy(&lisp::wordAt(boxed, -0xe), &value, sizeof value);
    return boxed;
  }
  lispval newCodeVector(int32_t units) {
    const lispval code = call(setupFor(kNewCodeVector, makeFixnum(units), 0, 1)).eax;
    const uint32_t bytes = 2 * static_cast<uint32_t>(units);
    auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(code - 0xe));
    for (uint32_t k = 0; k < bytes; ++k) data[k] = static_cast<uint8_t>(k * 7 + 1);
    return code;
  }
  // A vector of `type` made by make_svector, not filled, its data set to
  // `bytes`.
  lispval rawVector(uint8_t type, int32_t length, const std::vector<uint8_t>& bytes) {
    LispCallSetup s = setupFor(kMakeSvector, makeFixnum(length), nil(), 5);
    const lispval vector = call(withStacked(s, {makeFixnum(type), nil(), nil()})).eax;
    const uint32_t offset = lisp::vectorDataOffset(*lisp::vectorType(type));
    std::memcpy(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(lisp::objectAddress(vector))) +
                    offset,
                bytes.data(), bytes.size());
    return vector;
  }
  template <class T>
  static std::vector<uint8_t> bytesOf(std::initializer_list<T> items) {
    std::vector<uint8_t> bytes;
    for (const T& item : items) {
      const auto* p = reinterpret_cast<const uint8_t*>(&item);
      bytes.insert(bytes.end(), p, p + sizeof item);
    }
    return bytes;
  }

  std::vector<Row> constructorRows() {
    using A = Row::Answer;
    namespace nbg = lisp::nil_block::global;
    return {
        {"lisp_list of five moving conses",
         [this] {
           return withStacked(setupFor(kLispList, cons(1), cons(2), 5), {cons(3), cons(4), cons(5)});
         }},
        {"tcons", [this] { return setupFor(kTcons, cons(1), cons(2), 2); }},
        {"lisp_cons", [this] { return setupFor(kLispCons, cons(1), cons(2), 2); }},
        {"mcons of two moving conses, then the annotating function",
         [this] { return setupForRoutine(mcons, cons(1), cons(2), 2); }},
        {"vector of five moving conses",
         [this] {
           return withStacked(setupFor(kVector, cons(1), cons(2), 5), {cons(3), cons(4), cons(5)});
         }},
        {"new_simple_vector of six, each a moving cons",
         [this] {
           return withStacked(setupFor(kNewSimpleVector, makeFixnum(6), makeFixnum(3), 3),
                              {cons(9)});
         }},
        {"new_simple_string of nine",
         [this] {
           return setupFor(kNewSimpleString, makeFixnum(9), lisp::makeCharacter('q'), 2);
         }},
        {"new_struct of a moving symbol and three moving conses",
         [this] {
           return withStacked(setupFor(kNewStruct, newSymbol(), cons(1), 4), {cons(2), cons(3)});
         }},
        {"new_other", [this] { return setupFor(kNewOther, 40, 0, 1); }, A::Tag},
        // Word 9 is the global as it is when the table is made.
        {"new_hash_table", [this] { return setupFor(kNewHashTable, 0, 0, 0); }, A::Open, false,
         [this] {
           return "1 values: #<type 10 nil nil nil nil nil nil 0 nil " +
                  describe(global(kHashTableWord9)) + " 0 nil>";
         }},
        {"make_readtable", [this] { return setupFor(kMakeReadtable, 0, 0, 0); }},
        {"new_ratio of two moving bignums",
         [this] {
           return setupFor(kNewRatio, boxUnsigned(0xfffffff1u), boxUnsigned(0xfffffff0u), 2);
         }},
        {"make_complex of two moving doubles",
         [this] { return setupFor(kMakeComplex, newDouble(1.5), newDouble(-2.25), 2); }},
        {"new_standard_instance of two moving conses",
         [this] {
           global(kInstanceSerial) = 0;
           return setupFor(kNewStandardInstance, cons(1), cons(2), 2);
         }},
        {"new_remote_object of a moving cons",
         [this] {
           global(nbg::kRemoteObjectSerial) = 0;
           return setupFor(kNewRemoteObject, cons(1), 0x12345678, 2);
         }},
        {"make_trellon_upi", [this] { return setupFor(kMakeTrellonUpi, 0, 0, 0); }, A::Header},
        {"make_trellon_triple", [this] { return setupFor(kMakeTrellonTriple, 0, 0, 0); },
         A::Header},
        {"make_svector, a simple vector filled with a moving cons",
         [this] {
           return withStacked(setupFor(kMakeSvector, makeFixnum(6), cons(4), 5),
                              {makeFixnum(lisp::type_code::SimpleVector), t(), nil()});
         }},
        {"make_svector, 32-bit elements filled",
         [this] {
           return withStacked(setupFor(kMakeSvector, makeFixnum(5), makeFixnum(77), 5),
                              {makeFixnum(kUnsignedVectorType), t(), nil()});
         }},
        {"new_code_vector", [this] { return setupFor(kNewCodeVector, makeFixnum(20), 0, 1); },
         A::Header},
        // The hook gets (the counted function, a list of the arguments) and
        // lists them; the global is nil after it.
        {"count_call, a one-shot hook given a list of two moving conses",
         [this] {
           global(kCallCountHook) = listFunction_;
           LispCallSetup s = setupForRoutine(count_call, cons(1), cons(2), 2);
           s.esi = listFunction_;
           s.frame[frameIndex(0x18)] = nil();
           return s;
         },
         A::Open, false, {}, [this] { return describe(global(kCallCountHook)); }},
        // The placeholder function for a moving name, then the handler's
        // symbol's function (the stand-in length) with the arguments again.
        {"undeffunc, a placeholder for a moving name, then the length of a list",
         [this] {
           LispCallSetup s = setupForRoutine(undeffunc, list({cons(1), cons(2), cons(3)}), nil(), 2);
           s.frame[frameIndex(0x18)] = newSymbol();
           return s;
         },
         A::Open, false, [] { return std::string("1 values: 3"); }},
        // With the small-object old areas hidden for the call the vector is
        // placed in new space, where its allocation can collect.
        {"new_old_code_vector, placed in new space",
         [this] {
           savedOldArea_ = std::exchange(GsOldSmallOtherArea, nullptr);
           return setupForRoutine(new_old_code_vector, makeFixnum(20), 0, 1);
         },
         A::Header, false, {},
         [this] {
           GsOldSmallOtherArea = savedOldArea_;
           return std::string("old areas back");
         }},
        {"new_closure_vector, a closure",
         [this] {
           global(nbg::kFunctionSerial) = 0;
           return setupFor(kNewClosureVector, makeFixnum(4), makeFixnum(0), 2);
         }},
        {"new_closure_vector, a vector of a moving kind",
         [this] { return setupFor(kNewClosureVector, makeFixnum(4), cons(8), 2); }},
        {"new_weak_vector", [this] { return setupFor(kNewWeakVector, makeFixnum(5), 0, 1); }},
        {"new_weak_key_vector",
         [this] { return setupFor(kNewWeakKeyVector, makeFixnum(5), nil(), 2); }},
        {"new_finalization", [this] { return setupFor(kNewFinalization, 0, 0, 0); }},
        {"new_function of three constants",
         [this] {
           global(nbg::kFunctionSerial) = 0;
           return setupFor(kNewFunction, makeFixnum(3), 0, 2);
         }},
        {"new_compiled_function of a moving code vector and constants",
         [this] {
           global(nbg::kFunctionSerial) = 0;
           const lispval code = newCodeVector(12);
           return withStacked(setupFor(kNewCompiledFunction, code, list({cons(1), cons(2)}), 3),
                              {makeFixnum(2)});
         }},
        {"new_byte_compiled_function of moving code and constants",
         [this] {
           global(nbg::kFunctionSerial) = 0;
           return withStacked(
               setupFor(kNewByteCompiledFunction, cons(7), list({cons(1), cons(2)}), 3),
               {makeFixnum(2)});
         }},
        {"make_interp_function_obj of a moving definition",
         [this] {
           global(nbg::kFunctionSerial) = 0;
           return setupFor(kMakeInterpFunction, cons(3), 0, 1);
         }},
        {"new_closure of a moving function and environment",
         [this] {
           const lispval function = newFunction(2);
           return setupFor(kNewClosure, function, cons(5), 2);
         }},
        {"new_special_closure of a moving function, three slots",
         [this] {
           const lispval function = newFunction(1);
           return withStacked(setupFor(kNewSpecialClosure, function, cons(5), 3),
                              {makeFixnum(3)});
         }},
        {"make_spec_function_obj of a moving operator",
         [this] { return setupFor(kMakeSpecFunction, cons(6), 0, 1); }},
        {"make_macro_function_obj of a moving function",
         [this] { return setupFor(kMakeMacroFunction, newFunction(0), 0, 1); }},
        {"new_locative of a moving symbol and value",
         [this] { return setupFor(kNewLocative, newSymbol(), cons(4), 2); }},
        {"bind_one_spec, a new heap cell for a moving symbol",
         [this] {
           bound_ = newSymbol();
           return setupFor(kBindOneSpec, cons(5), bound_, 1);
         },
         A::Open, false, {}, [this] { return unbindRow(); }},
        {"extend_symbol_value_vector of a moving symbol",
         [this] {
           return setupForRoutine(extend_symbol_value_vector, newSymbol(), makeFixnum(3), 2);
         }},
        {"box_to_new_bignum", [this] { return setupFor(kBoxToNewBignum, 0x80000001u, 0, 1); }},
        {"intfloat_to_float, a double from a moving bignum",
         [this] {
           return setupFor(kIntfloatToFloat, boxUnsigned(0xc0000000u), makeFixnum(1), 2);
         }},
    };
  }
  // Undoes the bind_one_spec row's binding, and says what the symbol held
  // while bound and holds after.
  std::string unbindRow() {
    const lispval symbol = bound_;
    (void)symbol;
    std::string text = "top " + std::to_string(threadWord(tr::kBindingStackTop));
    call(setupFor(kUnbindOneSpec, nil(), nil(), 0));
    return text + " then " + std::to_string(threadWord(tr::kBindingStackTop));
  }

  // A Lisp integer as the dispatchers box a signed word, described.
  std::string signedText(int32_t word) {
    return describe(call(setupForRoutine(fixnum_or_bignum, static_cast<uint32_t>(word), 0, 1)).eax);
  }
  std::string valuesText(const std::vector<std::string>& items, bool errorWords) {
    std::string text = std::to_string(items.size()) + " values:";
    for (const std::string& item : items) text += " " + item;
    return errorWords ? text + " cl_error 0" : text;
  }
  // The remote-command queue emptied, then `commands` queued in order.
  struct Command {
    int32_t count;
    std::vector<uint32_t> words;  // for count 0, the text's bytes
    const char* text = nullptr;
  };
  static void drainRemoteCommands() {
    while (sy_get_next_remote_command() != nilval) {
    }
  }
  void queueCommands(const std::vector<Command>& commands) {
    drainRemoteCommands();
    for (const Command& c : commands) {
      const void* data = c.count == 0 ? static_cast<const void*>(c.text)
                         : c.count == 1 ? reinterpret_cast<const void*>(uintptr_t{c.words[0]})
                                        : static_cast<const void*>(c.words.data());
      ASSERT_EQ(remote_command(c.count, data), 1);
    }
  }
  // A child started through the process table that ends with status 5.
  int32_t startChild() {
    const char command[] = "sh -c \"exit 5\"";
    const lispval text =
        call(setupFor(kNewSimpleString, makeFixnum(sizeof command - 1), 0, 1)).eax;
    for (size_t k = 0; k + 1 < sizeof command; ++k)
      gc_test::at<uint16_t>(text - 0xa + 2 * static_cast<uint32_t>(k)) =
          static_cast<uint16_t>(command[k]);
    const lispval started = sy_run_shell2(text, nil(), makeFixnum(-4), makeFixnum(-4),
                                          makeFixnum(-4), makeFixnum(-1), nil(), nullptr);
    EXPECT_EQ(started, makeFixnum(0)) << "the child started";
    return lisp::fixnumValue(thread_mv_slots()[0]);
  }
  // A library name at an address past the fixnums (mapped once for the
  // process), so that code 91 boxes its answer.
  static const char* highLibraryName() {
    static const char* const name = [] {
      void* page =
          ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) return "stress-library";
      std::strcpy(static_cast<char*>(page), "stress-library");
      return static_cast<const char*>(page);
    }();
    EXPECT_GT(reinterpret_cast<uintptr_t>(name), uintptr_t{0x1fffffff}) << "past the fixnums";
    return name;
  }
  // An open file, descriptor as cl_open gives it.
  lispval seekableFile() {
    if (file_ == 0) {
      const std::string path = testing_support::processTempPath("stress-seek.bin");
      std::FILE* file = std::fopen(path.c_str(), "wb");
      EXPECT_NE(file, nullptr);
      if (file) std::fclose(file);
      file_ = cl_open(path.c_str(), t(), nil(), makeFixnum(0));
      EXPECT_TRUE(lisp::isFixnum(file_));
    }
    return file_;
  }

  std::vector<Row> serviceRows() {
    using A = Row::Answer;
    return {
        {"lisp_syscall 2, process times",
         [this] { return syscall(kProcessTimesCode); }, A::Open, false,
         [this] {
           return valuesText({signedText(s_utime), signedText(s_stime), signedText(s_gcutime),
                              signedText(s_gcstime)},
                             false);
         }},
        {"lisp_syscall 88, clock times",
         [this] { return syscall(kClockTimesCode); }, A::Open, false,
         [this] {
           return valuesText({signedText(s_utime), std::to_string(s_stime), std::to_string(s_secs),
                              std::to_string(s_days)},
                             false);
         }},
        {"lisp_syscall 40, microsecond times",
         [this] { return syscall(kMicroTimesCode); }, A::Open, false,
         [this] {
           std::vector<std::string> items;
           for (const int32_t n : {s_usec, s_uusec, s_ssec, s_susec, s_gcusec, s_gcuusec, s_gcssec,
                                   s_gcsusec})
             items.push_back(std::to_string(n));
           for (const lispval fault : {s_pfmajor, s_pfminor, s_gcpfmajor, s_gcpfminor})
             items.push_back(describe(fault));
           return valuesText(items, false);
         }},
        {"lisp_syscall 1, times into a record",
         [this] {
           record_ = arenaObject({lisp::headerWord(kWordVectorType), makeFixnum(4), 0, 0, 0, 0});
           return setupFor(kSyscall, makeFixnum(kRecordTimesCode), record_, 2);
         },
         A::Open, false,
         [this] {
           const auto word = [this](int32_t k) {
             return static_cast<int32_t>(lisp::wordAt(record_, -0xa + 4 * k));
           };
           return valuesText({signedText(word(0)), std::to_string(word(1)),
                              std::to_string(word(2)), std::to_string(word(3))},
                             false);
         }},
        {"lisp_syscall 13, the wait for a real child",
         [this] {
           child_ = startChild();
           return setupFor(kSyscall, makeFixnum(kChildWaitCode), makeFixnum(child_), 3);
         },
         A::Open, true,
         [this] { return valuesText({"5", std::to_string(child_), "nil"}, true); }},
        {"lisp_syscall 76, a text command first",
         [this] {
           queueCommands({{0, {}, "the first command"}, {3, {1, 2, 3}}, {0, {}, "third"}});
           return syscall(kRemoteCommandCode);
         },
         A::Open, true},
        {"lisp_syscall 76, a command of words first",
         [this] {
           queueCommands({{4, {9, 8, 7, 0xfffffff0u}}, {0, {}, "second"}});
           return syscall(kRemoteCommandCode);
         },
         A::Open, true},
        // Answers with extra words: a file's version (its four words nil),
        // the runtime library's name (an address past the fixnums, boxed)
        // and a command line run and waited for (its exit code, then nil).
        {"lisp_syscall 64, a file's version and its four words",
         [this] {
           return setupFor(kSyscall, makeFixnum(kFileVersionCode),
                           makeFixnum(static_cast<int32_t>(addressOf(g_stressFaslName))), 2);
         }},
        {"lisp_syscall 91, the library's name at an address past the fixnums",
         [this] {
           savedLibraryName_ = std::exchange(lisp_shared_library_name, highLibraryName());
           return syscall(kLibraryNameCode);
         },
         A::Open, false, {},
         [this] {
           lisp_shared_library_name = savedLibraryName_;
           return std::string("name given back");
         }},
        {"lisp_syscall 100, a moving command line run and waited for",
         [this] {
           const lispval none = makeFixnum(-4);
           return withStacked(setupFor(kSyscall, makeFixnum(kRunShellCode),
                                       newString("sh -c \"exit 5\""), 9),
                              {t(), none, none, none, makeFixnum(-1), nil(), makeFixnum(0)});
         }},
        {"filesys 5, a seek past the fixnums",
         [this] {
           return withStacked(setupFor(kFilesys, makeFixnum(kSeekCode), seekableFile(), 4),
                              {boxUnsigned(0x7ffffff0u), makeFixnum(0)});
         }},
    };
  }

  // An entry for ff_funcall: a direct call of `function`, or with `flags`
  // a semi-direct one through call_semidirect.
  lispval foreignEntry(const void* function, uint32_t flags = 0) {
    namespace ev = lisp::entry_vec;
    const uint32_t target = addressOf(function);
    const bool semiDirect = (flags & ev::kSemiDirect) != 0;
    return arenaObject({lisp::headerWithLength(lisp::type_code::EntryVector, 6), nil(),
                        semiDirect ? addressOf(call_semidirect) : target, 0, flags,
                        semiDirect ? target : 0, 0});
  }
  lispval foreignType(int32_t global) { return this->global(global); }
  lispval resultType(int32_t global) { return list({foreignType(global)}); }
  void prepareForeignTypes() {
    namespace ff = lisp::foreign_funcall;
    for (int32_t g : {ff::kSignedType, ff::kUnsignedType, ff::kSingleType, ff::kDoubleType})
      global(g) = symbol();
    gc_test::at<uint16_t>(nil() + lisp::nil_block::global::kFloatControlWord) = 0x27f;
    // The heap may be released around a semi-direct call: nothing forbids it.
    constexpr int32_t kReleaseForbiddenGlobal = -0xa9;
    const lispval forbidden = symbol();
    lisp::wordAt(forbidden, -0x13) = nil();
    lisp::wordAt(forbidden, 1) = arenaObject(
        {lisp::headerWithLength(lisp::type_code::SimpleVector, 1), makeFixnum(1), forbidden});
    global(kReleaseForbiddenGlobal) = forbidden;
  }

  std::vector<Row> foreignRows() {
    namespace ff = lisp::foreign_funcall;
    const uint32_t capturing = lisp::entry_vec::kSemiDirect | 0x1000 | 0x8;
    return {
        {"ff_funcall, an unsigned answer boxed as a bignum",
         [this] {
           return setupFor(kFfFuncall, foreignEntry(reinterpret_cast<const void*>(stress_unsigned_answer)),
                           resultType(ff::kUnsignedType), 2);
         }},
        {"ff_funcall, a double answer of a moving double",
         [this] {
           return withStacked(
               setupFor(kFfFuncall, foreignEntry(reinterpret_cast<const void*>(stress_scale)),
                        foreignType(ff::kSignedType), 6),
               {makeFixnum(3), foreignType(ff::kDoubleType), newDouble(2.5),
                resultType(ff::kDoubleType)});
         }},
        {"ff_funcall, a single answer",
         [this] {
           return withStacked(
               setupFor(kFfFuncall, foreignEntry(reinterpret_cast<const void*>(stress_third)),
                        foreignType(ff::kSignedType), 4),
               {makeFixnum(7), resultType(ff::kSingleType)});
         }},
        {"ff_funcall, a capturing call's unsigned answer and errno",
         [this, capturing] {
           return withStacked(
               setupFor(kFfFuncall,
                        foreignEntry(reinterpret_cast<const void*>(stress_fail_with), capturing),
                        foreignType(ff::kSignedType), 4),
               {makeFixnum(ENOTEMPTY), resultType(ff::kUnsignedType)});
         }},
    };
  }

  // A moving bignum of three digits or more: `high` * 2^32 + `low`, negated
  // when `negative`.
  lispval wideBignum(uint32_t high, uint32_t low, bool negative = false) {
    const lispval product = call(setupFor(kIntegerMultiply, boxUnsigned(high),
                                          boxUnsigned(0x80000000u), 2)).eax;
    const lispval shifted = call(setupFor(kIntegerAdd, product, product, 2)).eax;
    const lispval sum = call(setupFor(kIntegerAdd, shifted, boxUnsigned(low), 2)).eax;
    return negative ? call(setupFor(kIntegerSubtract, makeFixnum(0), sum, 2)).eax : sum;
  }
  // The integer routines on moving bignums, each making a bignum answer.
  std::vector<Row> integerRows() {
    const auto two = [this](int32_t slot, bool negative = false) {
      return [this, slot, negative] {
        return setupFor(slot, wideBignum(0x12345, 0x9abcdef0u, negative),
                        wideBignum(0x3, 0x10203u), 2);
      };
    };
    return {
        {"integer_subtract of two bignums", two(kIntegerSubtract)},
        {"integer_divide of two bignums", two(kIntegerDivide)},
        {"integer_truncate of two bignums", two(kIntegerTruncate, true)},
        {"integer_rem of two bignums", two(kIntegerRem, true)},
        {"bignum_rem of two bignums",
         [this] {
           return withStacked(setupFor(kBignumRem, wideBignum(0x12345, 0x9abcdef0u),
                                       wideBignum(0x3, 0x10203u), 3),
                              {nil()});
         }},
        {"logical_and of two bignums", two(kLogicalAnd, true)},
        {"logical_or of two bignums", two(kLogicalOr, true)},
        {"logical_xor of two bignums", two(kLogicalXor)},
        {"logical_not of a bignum",
         [this] { return setupFor(kLogicalNot, wideBignum(0x777, 0x5u), 0, 1); }},
        {"shift_right of a bignum",
         [this] { return setupFor(kShiftRight, wideBignum(0x7777777, 0x5u), makeFixnum(3), 2); }},
        {"ldb of a bignum's 40 bits",
         [this] {
           return withStacked(setupFor(kLdb, wideBignum(0x7777777, 0x5u), makeFixnum(4), 3),
                              {makeFixnum(40)});
         }},
        {"copybig", [this] { return setupFor(kCopybig, wideBignum(0x1234, 0x5678u), 0, 1); }},
        {"big_fix_prod of two fixnums",
         [this] {
           return setupFor(kBigFixProd, makeFixnum(0x1234567), makeFixnum(-0x12345), 2);
         }},
        {"new_bignum of five digits", [this] { return setupFor(kNewBignum, makeFixnum(5), 0, 1); },
         Row::Answer::Header},
    };
  }

  // new_lisp_obj for each of its kinds: the whole object where its
  // constructor writes all of it, else the header.
  std::vector<Row> nativeConstructorRows() {
    using A = Row::Answer;
    struct Kind {
      const char* name;
      uint8_t type;
      int32_t count;
      A answer;
    };
    const Kind kinds[] = {
        {"new_lisp_obj, a cons", 1, 0, A::Open},
        {"new_lisp_obj, a symbol", 7, 0, A::Open},
        {"new_lisp_obj, a function", 8, 3, A::Open},
        {"new_lisp_obj, a closure", 9, 2, A::Open},
        {"new_lisp_obj, a structure", 15, 4, A::Open},
        {"new_lisp_obj, a single-float", 16, 0, A::Header},
        {"new_lisp_obj, a double-float", 17, 0, A::Header},
        {"new_lisp_obj, a bignum", 18, 3, A::Header},
        {"new_lisp_obj, a ratio", 19, 0, A::Open},
        {"new_lisp_obj, a 16-bit vector", 99, 7, A::Header},
        {"new_lisp_obj, a code vector", 108, 9, A::Header},
        {"new_lisp_obj, a simple vector", 112, 5, A::Open},
        {"new_lisp_obj, a string", 117, 6, A::Header},
        {"new_lisp_obj, a structure of type 143", 143, 3, A::Open},
    };
    std::vector<Row> rows;
    for (const Kind& k : kinds)
      rows.push_back({k.name,
                      [this, k] {
                        global(lisp::nil_block::global::kFunctionSerial) = 0;
                        return setupForRoutine(native_object_probe, makeFixnum(k.type),
                                               makeFixnum(k.count), 2);
                      },
                      k.answer});
    return rows;
  }

  std::vector<Row> accessRows() {
    return {
        {"aref of a single-float vector",
         [this] {
           return setupFor(kAref, rawVector(kSingleVectorType, 3, bytesOf<float>({1.5f, -2.5f, 3.25f})),
                           makeFixnum(1), 2);
         }},
        {"aref of a double-float vector",
         [this] {
           return setupFor(kAref, rawVector(kDoubleVectorType, 3, bytesOf<double>({1.5, -2.5, 3.25})),
                           makeFixnum(2), 2);
         }},
        {"aref of a complex double vector",
         [this] {
           return setupFor(kAref,
                           rawVector(kComplexDoubleVectorType, 2, bytesOf<double>({1.5, -2.5, 7.0, 8.0})),
                           makeFixnum(1), 2);
         }},
        {"aref of a 32-bit vector, a bignum",
         [this] {
           return setupFor(kAref,
                           rawVector(kUnsignedVectorType, 2, bytesOf<uint32_t>({5u, 0xfffffff0u})),
                           makeFixnum(1), 2);
         }},
        {"make_array_header over a moving vector",
         [this] {
           global(lisp::nil_block::global::kArraySerial) = 0;
           const lispval data = call(setupFor(kNewSimpleVector, makeFixnum(6), makeFixnum(0), 2)).eax;
           const lispval dimensions = list({makeFixnum(2), makeFixnum(3)});
           const lispval held = call(setupFor(kQcons, nil(), data, 2)).eax;
           return withStacked(setupFor(kMakeArrayHeader, makeFixnum(2), nil(), 7),
                              {held, makeFixnum(0), dimensions, nil(), nil()});
         }},
        {"rs_bitop of two moving bit vectors into a new one",
         [this] {
           constexpr uint8_t kBitVectorType = 118;
           const lispval a = rawVector(kBitVectorType, 40, {0xf0, 0x0f, 0xaa, 0x55, 0xff});
           const lispval b = rawVector(kBitVectorType, 40, {0x3c, 0x3c, 0x0f, 0xf0, 0x81});
           return withStacked(setupFor(kRsBitop, a, b, 4), {nil(), makeFixnum(6)});
         }},
        {"mathlib sin of a moving double",
         [this] { return setupFor(kMathlib, makeFixnum(4), newDouble(0.5), 2); }},
        {"mathlib sqrtf of a moving single",
         [this] { return setupFor(kMathlib, makeFixnum(7), newSingle(2.0f), 2); }},
    };
  }
  // mathlib's codes of two doubles (atan2, hypot, pow) and scalb (a double
  // and a fixnum), each of moving doubles.
  std::vector<Row> mathRows() {
    struct Code {
      const char* name;
      int32_t code;
      double first, second;
      bool fixnumSecond = false;
    };
    const Code codes[] = {
        {"mathlib atan2 of two moving doubles", 3, -0.75, 2.5},
        {"mathlib hypot of two moving doubles", 8, 3.0, -4.5},
        {"mathlib pow of two moving doubles", 15, 1.5, 3.25},
        {"mathlib scalb of a moving double and a fixnum", 29, -1.375, 7, true},
    };
    std::vector<Row> rows;
    for (const Code& c : codes)
      rows.push_back({c.name, [this, c] {
                        const lispval first = newDouble(c.first);
                        const lispval second = c.fixnumSecond
                                                   ? makeFixnum(static_cast<int32_t>(c.second))
                                                   : newDouble(c.second);
                        return withStacked(setupFor(kMathlib, makeFixnum(c.code), first, 3),
                                           {second});
                      }});
    return rows;
  }

  // ---- rows that need a caller's function, a foreign-callable function or a file ----

  // A simple vector of no elements: a value vector that covers no thread.
  lispval emptyValueVector() {
    return call(setupFor(kNewSimpleVector, makeFixnum(0), makeFixnum(0), 2)).eax;
  }
  // The symbols the newest `count` bindings bound, newest last.
  std::vector<lispval> boundSymbols(uint32_t count) {
    std::vector<lispval> symbols;
    const lispval stack = threadWord(tr::kBindingStack);
    const uint32_t top = threadWord(tr::kBindingStackTop);
    for (uint32_t k = count; k > 0; --k)
      symbols.push_back(lisp::wordAt(stack, static_cast<int32_t>(top - 8 * k) - 2));
    return symbols;
  }
  // What bind_specs left: each symbol's value for the thread and its value
  // vector's length; then the bindings undone and each global value.
  std::string specsAfter(uint32_t count) {
    std::string text;
    const std::vector<lispval> symbols = boundSymbols(count);
    for (const lispval s : symbols) {
      const lispval vector = lisp::wordAt(s, 1);
      text += describe(call(setupFor(kQsymeval, s, 0, 1)).eax) + " in " +
              std::to_string(lisp::fixnumValue(lisp::wordAt(vector, -0xe))) + "; ";
    }
    for (uint32_t k = 0; k < count; ++k) call(setupFor(kUnbindOneSpec, nil(), nil(), 0));
    for (const lispval s : symbols) {
      text += (call(setupFor(kQsymeval, s, 0, 1)).eax == global(lisp::nil_block::global::kUnboundMarker) ? "unbound "
                                                                                : "bound ");
    }
    return text + "top " + std::to_string(threadWord(tr::kBindingStackTop));
  }

  // A moving foreign-callable function whose code is `code` (a prologue
  // into immed_arg_hook, then its body) and whose descriptor is `descriptor`.
  lispval immediateFunction(void (*code)(), uint32_t descriptor) {
    constexpr uint32_t kForeignCallableFlags = 0x10;
    const lispval function =
        call(setupFor(kNewFunction, makeFixnum(0), kForeignCallableFlags, 2)).eax;
    lisp::wordAt(function, -0xe) = addressOf(code);
    lisp::wordAt(function, 0xa) = makeFixnum(static_cast<int32_t>(descriptor));
    return function;
  }
  // A call of the function, as Lisp code calls it: into its prologue.
  LispCallSetup callOf(lispval function, std::initializer_list<lispval> arguments) {
    const std::vector<lispval> a(arguments);
    LispCallSetup s = setupFor(0, a.size() > 0 ? a[0] : nil(), a.size() > 1 ? a[1] : nil(),
                               static_cast<uint32_t>(a.size()));
    for (size_t k = 2; k < a.size(); ++k) s.stack[k] = a[k];
    s.target = lisp::wordAt(function, -0xe);
    s.esi = function;
    return s;
  }

  std::vector<Row> callerAndLoaderRows() {
    using A = Row::Answer;
    // Descriptor bits of immed_arg_hook: the result kind, then two bits
    // per argument (set: passed in native form).
    constexpr uint32_t kSingleResult = 1, kDoubleResult = 2, kIntegerResult = 3;
    static constexpr auto native = [](uint32_t argument) { return 1u << (2 * argument + 2); };
    return {
        // The caller's function (moving) holds the three symbols from its
        // first constant on (m = 14 at the caller's ebp-0x18); their value
        // vectors cover no thread, so each is extended first, while the
        // three moving values wait in the routine's frame and arguments.
        {"bind_specs, three moving symbols whose vectors it extends first",
         [this] {
           global(lisp::nil_block::global::kFunctionSerial) = 0;
           const lispval vectors[3] = {emptyValueVector(), emptyValueVector(), emptyValueVector()};
           const lispval symbols[3] = {newSymbol(), newSymbol(), newSymbol()};
           const lispval caller = newFunction(3);
           const lispval values[3] = {cons(1), cons(2), cons(3)};
           for (int32_t j = 0; j < 3; ++j) {
             lisp::wordAt(symbols[j], 1) = vectors[j];
             lisp::wordAt(caller, 0x12 + 4 * j) = symbols[j];
           }
           const lispval cells = addressOf(arenaWords(3 * 8)) + 0x17;
           LispCallSetup s = withStacked(setupFor(kBindSpecs, cells, values[0], 4),
                                         {values[1], values[2]});
           s.frame[frameIndex(4)] = caller;
           s.frame[frameIndex(0x18)] = makeFixnum(14);
           return s;
         },
         A::Open, false, {}, [this] { return specsAfter(3); }},
        {"immed_arg_hook, a double answer of a moving double and single",
         [this] {
           const lispval function = immediateFunction(
               immediate_sum_double_code, kDoubleResult | native(0) | native(1));
           return callOf(function, {newDouble(1.25), newSingle(2.5f)});
         }},
        {"immed_arg_hook, a single answer of a moving single",
         [this] {
           const lispval function =
               immediateFunction(immediate_square_single_code, kSingleResult | native(0));
           return callOf(function, {newSingle(-1.5f)});
         }},
        {"immed_arg_hook, an integer answer of two moving bignums, boxed",
         [this] {
           const lispval function = immediateFunction(immediate_sum_words_code,
                                                      kIntegerResult | native(0) | native(1));
           return callOf(function, {boxUnsigned(0x60000000u), boxUnsigned(0x20000000u)});
         }},
        // The world saved right after the dump's own collection (the hook
        // runs in it too), then restored by another process.
        {"dumplisp, the world saved after its collection, then restored",
         [this] {
           const uint32_t name = addressOf(g_stressImageName);
           EXPECT_LT(name, 1u << 29) << "a fixnum address";
           return setupFor(kDumplisp, makeFixnum(static_cast<int32_t>(name)), nil(), 1);
         },
         A::Open, false, {}, [this] { return restoredWorld(); }, true},
        {"load_fasl, a whole fasl through the runtime loader",
         [this] {
           return withStacked(setupFor(kLoadFasl, faslDescriptor(), thread_, 5),
                              {nil(), nil(), nil()});
         },
         A::HomeSlot, false, {},
         [this] {
           ::close(static_cast<int>(hostTable_[kFaslDescriptor].handle));
           hostTable_[kFaslDescriptor] = {};
           return std::string("closed");
         }},
        {"bundle_load, a whole fasl from the bundle through the native loader",
         [this] { return setupFor(kBundleLoad, newString(kBundledName), 0, 1); }, A::HomeSlot},
        // The file named by its native address, opened and closed by the
        // loader.
        {"load_fasl_name, a whole fasl by name through the runtime loader",
         [this] {
           const uint32_t name = addressOf(g_stressFaslName);
           EXPECT_LT(name, 1u << 29) << "a fixnum address";
           return withStacked(
               setupFor(kLoadFaslName, makeFixnum(static_cast<int32_t>(name)), nil(), 4),
               {nil(), nil()});
         },
         A::HomeSlot},
        // A descriptor the native loader closes itself.
        {"fasldesc, a whole fasl through the native loader",
         [this] {
           return withStacked(setupFor(kFasldesc, nil(), makeFixnum(0), 4),
                              {nil(), faslDescriptor()});
         },
         A::HomeSlot, false, {},
         [this] {
           hostTable_[kFaslDescriptor] = {};
           return std::string("closed by the loader");
         }},
        // The hook of global 299 undefined: fasl_bundle2 with numbered
        // copies looked for (there are none).
        {"fasl_bundle, a whole fasl from the bundle",
         [this] {
           return withStacked(setupFor(kFaslBundle, newString("Stress"), newString("Group"), 3),
                              {makeFixnum(1)});
         },
         A::HomeSlot},
        // A scan of patch items: each blob a new byte vector, filled, then
        // handed to the patch function (which records its bytes).
        {"scan_fasl, three patch items handed to the patch function",
         [this] {
           g_patchesSeen.clear();
           return setupFor(kScanFasl, faslDescriptor(g_stressPatchFaslName), nil(), 2);
         },
         A::Open, false, {},
         [this] {
           ::close(static_cast<int>(hostTable_[kFaslDescriptor].handle));
           hostTable_[kFaslDescriptor] = {};
           return patchesSeen();
         }},
        {"scan_fasl_name, three patch items handed to the patch function",
         [this] {
           g_patchesSeen.clear();
           const uint32_t name = addressOf(g_stressPatchFaslName);
           EXPECT_LT(name, 1u << 29) << "a fixnum address";
           return setupFor(kScanFaslName, makeFixnum(static_cast<int32_t>(name)), nil(), 2);
         },
         A::Open, false, {}, [] { return patchesSeen(); }},
        // Jettisoned functions: the code read back from the code file into
        // a new vector; the function entered again as it was called.
        {"residentfunction of a moving jettisoned function",
         [this] { return setupFor(kResidentFunction, jettisonedFunction(functionfault), 0, 1); }},
        {"function_fault_entry1, a moving jettisoned function called with moving conses",
         [this] { return faultingCall(kFaultEntry1, functionfault); }},
        {"function_fault_entry2, a moving jettisoned function entered at its start + 6",
         [this] { return faultingCall(kFaultEntry2, functionfault_2); }},
        // An entry whose version is past the fixnums: boxed.
        {"bundle_lookup, a version boxed as a bignum",
         [this] { return setupFor(kBundleLookup, newString("stress/late.fasl"), 0, 1); }},
        {"mi_in_new_bignum of a word past the fixnums",
         [this] { return setupFor(kMiInNewBignum, 0x80000001u, 0, 1); }},
        // No vector given: it makes one, counting the areas again after the
        // allocation, whose collection adds one here (old space is asked to
        // have more free than it has); the map's figures change from run to
        // run, so the answer is compared with the map built again at once.
        {"gsgc_build_map, the vector it makes while a collection adds an area",
         [this] {
           uint32_t free = 0;
           for (const gc::GsOldArea* area = GsOpenOldAreaFence; area; area = area->next)
             free += area->freeBytes;
           GsMinFreeOldOther = free + 0x4000;
           return setupFor(kGsgcBuildMap, t(), nil(), 1);
         },
         A::HeapMap, false, {},
         [] {
           GsMinFreeOldOther = 0;
           return std::string("asked for no free old space");
         }},
        {"new_double_float", [this] { return setupFor(kNewDoubleFloat, 0, 0, 1); }, A::Header},
        {"new_single_float", [this] { return setupFor(kNewSingleFloat, 0, 0, 1); }, A::Header},
        // Count 0: the value popped from the x87 stack waits in the frame
        // while the box is made.
        {"new_double_float of a value on the x87 stack",
         [this] { return onX87(setupFor(kNewDoubleFloat, 0, 0, 0), -1.0 / 3.0); }},
        {"new_single_float of a value on the x87 stack",
         [this] { return onX87(setupFor(kNewSingleFloat, 0, 0, 0), 2.75); }},
        // ff_funcall's arguments laid out from two moving lists.
        {"ff_apply, a double answer from moving lists of types and values",
         [this] {
           namespace ff = lisp::foreign_funcall;
           const lispval types =
               call(setupFor(kLispList, foreignType(ff::kSignedType), foreignType(ff::kDoubleType), 2))
                   .eax;
           const lispval values = call(setupFor(kLispList, makeFixnum(3), newDouble(2.5), 2)).eax;
           return withStacked(
               setupFor(kFfApply, foreignEntry(reinterpret_cast<const void*>(stress_scale)),
                        resultType(ff::kDoubleType), 4),
               {types, values});
         }},
        // The bundle's copy (no disk copy, numbered copies not looked for),
        // quietly, then the collection bundfasl runs after a load while
        // its count is positive (not in the reference run, which measures
        // the load's own allocations).
        {"fasl_bundle2, a whole fasl from the bundle, then a collection",
         [this] {
           auto_gc_count = referenceRun_ ? 0 : 1;
           return withStacked(setupFor(kFaslBundle2, nil(), newString("Stress"), 5),
                              {newString("Group"), makeFixnum(1), makeFixnum(0)});
         },
         A::HomeSlot},
    };
  }

  // special_throw from the catcher of catch_probes.S, its frame return
  // naming the catcher's own frame (the list's first element is patched to
  // its ebp), so that it lands back in the harness. `cleanup`: the catcher
  // links a cleanup frame, where the return stops first and whose code
  // closes the values again and throws on.
  LispCallSetup frameReturnCall(const std::vector<lispval>& rest, lispval mode,
                                const std::vector<lispval>& thrown, bool cleanup) {
    catch_log = {};
    catch_setup = {};
    catch_setup.target = global(kSpecialThrow);
    catch_setup.frames = cleanup ? 1 : 0;
    catch_setup.tags[0] = global(lisp::catch_frames::kUnwindMarker);
    catch_setup.rethrow = cleanup ? 1 : 0;
    catch_setup.callerTag = global(lisp::catch_frames::kFrameReturnTag);
    catch_setup.area[0] = catch_setup.area[1] = nil();
    std::vector<lispval> items{makeFixnum(0), nil(), nil(), mode};
    items.insert(items.end(), rest.begin(), rest.end());
    std::vector<lispval> values = thrown;
    values[0] = list(items);
    catch_setup.patchList = values[0];
    LispCallSetup s = openForm(0, values);
    s.target = addressOf(catch_probe);
    s.esi = catcherFunction_;
    return s;
  }
  std::string catchArrivals() {
    std::string text = std::to_string(catch_log.arrivals) + " arrivals";
    for (uint32_t k = 0; k < catch_log.arrivals && k < catch_test::kMaxArrivals; ++k)
      text += ", at frame " + std::to_string(catch_log.arrival[k].frame) + " with count " +
              std::to_string(catch_log.arrival[k].ecx);
    return text + (catch_log.returned ? ", returned" : "") + "; chain " +
           std::to_string(threadWord(tr::kCatchChain));
  }
  std::vector<Row> throwRows() {
    using A = Row::Answer;
    const lispval returnMode = makeFixnum(0), applyMode = makeFixnum(1);
    return {
        {"special_throw, a frame return of two moving values",
         [this, returnMode] {
           return frameReturnCall({makeFixnum(2), cons(1)}, returnMode, {0, cons(2)}, false);
         },
         A::FrameReturn, false, {}, [this] { return catchArrivals(); }},
        {"special_throw, a frame return applying the list function to moving conses",
         [this, applyMode] {
           return frameReturnCall({listFunction_, cons(7), cons(8), cons(9)}, applyMode, {0},
                                  false);
         },
         A::Open, false, {}, [this] { return catchArrivals(); }},
        {"special_throw, a frame return through a cleanup frame that throws on",
         [this, returnMode] {
           return frameReturnCall({makeFixnum(2), cons(1)}, returnMode, {0, cons(2)}, true);
         },
         A::FrameReturn, false, {}, [this] { return catchArrivals(); }},
    };
  }

  // A readable form of a value: fixnums, nil, conses, bignums, values
  // vectors, and the type code of anything else.
  std::string describe(lispval value, int depth = 0) {
    if (value == nil()) return "nil";
    if (lisp::isFixnum(value)) return std::to_string(lisp::fixnumValue(value));
    if (depth > 40) return "...";
    if (lisp::isCons(value))
      return "(" + describe(lisp::car(value), depth + 1) + " . " +
             describe(lisp::cdr(value), depth + 1) + ")";
    if ((value & 7) == static_cast<uint32_t>(lisp::Tag::Symbol))
      return "#<symbol " + describe(lisp::wordAt(value, -0x13), depth + 1) + ">";  // its value
    if (!lisp::isOther(value)) return "#<word " + std::to_string(value) + ">";
    const uint32_t header = lisp::wordAt(value, lisp::kHeaderOffset);
    const uint8_t type = lisp::typeCodeOf(header);
    if (type == lisp::type_code::Bignum) {
      // Sign and length in the header, then the 16-bit digits.
      std::string text = "#big(" + std::to_string(header >> 8);
      const uint32_t digits = std::min<uint32_t>(header >> 16, 8);
      for (uint32_t k = 0; k < digits; ++k)
        text += " " + std::to_string(gc_test::at<uint16_t>(value - 0xe + 2 * k));
      return text + ")";
    }
    if (type == lisp::type_code::ValuesVector) {
      const lispval count = element(value, 0);
      if (!lisp::isFixnum(count) || lisp::fixnumValue(count) < 0 ||
          static_cast<uint32_t>(lisp::fixnumValue(count)) >= elementCount(value))
        return "#mv[" + std::to_string(elementCount(value)) + " elements]";
      std::string text = "#mv(";
      for (const lispval item : closedValues(value)) text += describe(item, depth + 1) + " ";
      return text + ")";
    }
    if (type == lisp::type_code::CodeVector) {
      // Its code units and a digest of their bytes.
      const uint32_t units = (header >> 8) - lisp::kCodeVectorExtraUnits;
      uint32_t digest = 2166136261u;
      for (uint32_t k = 0; k < 2 * units; ++k)
        digest = (digest ^ gc_test::at<uint8_t>(value - 0xe + k)) * 16777619u;
      return "#code(" + std::to_string(units) + " units " + std::to_string(digest) + ")";
    }
    if (type == kShortVectorType) {
      std::string text = "#(";
      for (uint32_t k = 0; k < std::min<uint32_t>(header >> 8, 64); ++k)
        text += describe(lisp::wordAt(value, -0xe + 4 * static_cast<int32_t>(k)), depth + 1) + " ";
      return text + ")";
    }
    return describeWords(value, header, depth);
  }
  // Any other object: its type, then its words as the collector sizes it,
  // Lisp values described, raw words as they are. The two trellon kinds
  // only have their header written by their constructors.
  std::string describeWords(lispval value, uint32_t header, int depth) {
    const uint8_t type = lisp::typeCodeOf(header);
    std::string text = "#<type " + std::to_string(type);
    if (type == lisp::type_code::TrellonUpi || type == lisp::type_code::TrellonTriple)
      return text + ">";
    const uint32_t* words = reinterpret_cast<const uint32_t*>(
        static_cast<uintptr_t>(lisp::objectAddress(value)));
    if (const lisp::VectorType* vector = lisp::vectorType(type);
        vector && type != lisp::type_code::SimpleVector && type != lisp::type_code::LispVector)
      return text + " " + describeData(words, header, *vector) + ">";
    const gc::ObjectExtent extent = gc::extentOf(header, words[1]);
    if (!extent.row) return text + " unsized>";
    const auto isValueWord = [&](uint32_t k) {
      for (int r = 0; r < 2; ++r)
        if (k >= extent.firstWord[r] && k < extent.firstWord[r] + extent.wordCount[r]) return true;
      return extent.row->codeSlot && k == gc::kCodeSlotWord;
    };
    // Past its last Lisp value an object with values holds only padding,
    // which new space leaves as it was.
    uint32_t used = extent.bytes / 4;
    if (extent.wordCount[0] + extent.wordCount[1] > 0)
      used = std::max(extent.firstWord[0] + extent.wordCount[0],
                      extent.firstWord[1] + extent.wordCount[1]);
    const uint32_t count = std::min<uint32_t>(used, 96);
    for (uint32_t k = 1; k < count; ++k) {
      if (type == lisp::type_code::Function && k == 1 && lisp::isOther(words[gc::kCodeSlotWord]))
        text += " start+" + std::to_string(words[1] - words[gc::kCodeSlotWord]);  // moves with it
      else
        text += " " + (isValueWord(k) ? describe(words[k], depth + 1) : std::to_string(words[k]));
    }
    return text + ">";
  }
  // A vector of raw elements: its length and its data bytes (no padding).
  static std::string describeData(const uint32_t* words, uint32_t header,
                                  const lisp::VectorType& vector) {
    const uint32_t length = vector.fixnumLength ? (words[1] >> 2) : lisp::headerLength(header);
    const auto bytes = static_cast<uint32_t>(
        std::min<uint64_t>(lisp::vectorElementBytes(vector, length), 4096));
    const auto* data = reinterpret_cast<const uint8_t*>(words) + lisp::vectorDataOffset(vector);
    std::string text = "[" + std::to_string(length) + "]";
    char hex[4];
    for (uint32_t k = 0; k < bytes; ++k) {
      std::snprintf(hex, sizeof hex, "%02x", data[k]);
      text += hex;
    }
    return text;
  }
  // Whether `vector` holds the heap map of every area as GsBuildMap gives
  // it now.
  static std::string heapMapText(lispval vector) {
    const uint32_t words = gc::buildMapWords(GsOldAreaCt);
    if (!lisp::isOther(vector)) return "no vector";
    const lispval length = lisp::wordAt(vector, lisp::offsetFromWord(4, lisp::Tag::Other));
    if (!lisp::isFixnum(length) || static_cast<uint32_t>(lisp::fixnumValue(length)) < words)
      return "a vector of " + std::to_string(lisp::fixnumValue(length)) + " words for " +
             std::to_string(GsOldAreaCt) + " areas";
    std::vector<uint32_t> now(words);
    GsBuildMap(now.data(), 1);
    const uint32_t* held = &lisp::wordAt(vector, lisp::offsetFromWord(8, lisp::Tag::Other));
    for (uint32_t k = 0; k < words; ++k)
      if (held[k] != now[k]) return "map word " + std::to_string(k) + " differs";
    return "the map of every area";
  }
  std::string answerOf(const Row& row, const LispCallResult& result) {
    std::string text;
    if (row.answer == Row::Answer::Closed) {
      text = describe(result.eax);
    } else if (row.answer == Row::Answer::Tag) {
      text = lisp::isOther(result.eax) ? "an other object" : describe(result.eax);
    } else if (row.answer == Row::Answer::HomeSlot) {
      text = describe(result.eax) + " / " + describe(result.stack[0]);
    } else if (row.answer == Row::Answer::FrameReturn) {
      const auto signedCount = static_cast<int32_t>(result.ecx);
      const uint32_t count = static_cast<uint32_t>(signedCount < 0 ? -signedCount : signedCount);
      text = "ecx " + std::to_string(signedCount) + " carry " + std::to_string(result.carry) + ":";
      for (uint32_t i = 0; i < count && i < 64; ++i)
        text += " " + describe(i == 0 ? result.eax : element(head(), i + 1));
    } else if (row.answer == Row::Answer::HeapMap) {
      text = heapMapText(result.eax);
    } else if (row.answer == Row::Answer::Header) {
      text = lisp::isOther(result.eax)
                 ? "#<header " + std::to_string(lisp::wordAt(result.eax, lisp::kHeaderOffset)) + ">"
                 : describe(result.eax);
    } else {
      const uint32_t count = result.carry ? result.ecx : 1;
      text = std::to_string(count) + " values:";
      for (uint32_t i = 0; i < count; ++i)
        text += " " + describe(i == 0 ? result.eax : i == 1 ? result.edx : element(head(), i + 1));
    }
    if (row.errorWords) text += " cl_error " + std::to_string(cl_error);
    if (row.after) text += " / " + row.after();
    return text;
  }

  // One run of the row, with new space left `left` bytes free.
  LispCallResult run(const Row& row, uint32_t left, bool consPageUsedUp) {
    head() = nil();
    cl_error = 0;
    const LispCallSetup setup = setUpWithoutCollecting(row, left);
    testing_support::useUpNewSpace(left);
    if (consPageUsedUp) global(gc::global::kConsFill) = global(gc::global::kConsLimit);
    return testing_support::callAsWalkBase(walked(setup), thread_);
  }
  // A row's set-up keeps the objects it makes in C++ until the call, where
  // no collection updates them: it must not collect. It finds free at least
  // what it took in the reference run, a cons page or two it may start
  // besides, and the `left` bytes the run leaves after it.
  LispCallSetup setUpWithoutCollecting(const Row& row, uint32_t left) {
    constexpr uint32_t kSlack = 2 * gc::kPageBytes + 24;
    if (static_cast<int64_t>(newFree()) < int64_t{setupBytes_} + kSlack + left) collect();
    const uint32_t scavenges = ScavengeCt;
    LispCallSetup setup = row.setup();
    EXPECT_EQ(ScavengeCt, scavenges) << "the set-up collected: the objects it made are stale";
    return setup;
  }
  // A scavenge through the runtime's gc routine.
  void collect() { call(setupFor(kGc, nil(), 0, 1)); }

  // The harness frame as the base of the collector's walk: a runtime-frame
  // marker at its ebp-4, unless the row put its caller's function there
  // (bind_specs reads its symbols from that function).
  static LispCallSetup walked(const LispCallSetup& setup) {
    return setup.frame[frameIndex(4)] == kCallerFunction ? walkedFrame(setup) : setup;
  }

  // The rows swept under the hostile hook making `calls`, the evacuated
  // half made inaccessible after each collection.
  void sweepAll(const std::vector<HostileCall>& calls) { sweepRows(calls, allRows()); }
  void sweepRows(const std::vector<HostileCall>& calls, const std::vector<Row>& rows) {
    const testing_support::HostileAfterHook hook(calls);
    const testing_support::PoisonedEvacuatedHalf poisoned(lisp::collector_calls::callFromCollector);
    for (const Row& row : rows) sweep(row);
    EXPECT_GT(poisoned.poisonings(), 0u);
  }

  void sweep(const Row& row) {
    SCOPED_TRACE(row.name);
    testing_support::PoisonedEvacuatedHalf::nameActivity(row.name);
    // The reference: a run without a collection (a second one when the
    // first found new space short and collected).
    std::string reference;
    uint32_t taken = 0;
    referenceRun_ = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
      collect();  // room for the set-up, which is measured
      const uint32_t scavenges = ScavengeCt;
      head() = nil();
      const int32_t freeBeforeSetup = newFree();
      const LispCallSetup setup = row.setup();
      setupBytes_ = static_cast<uint32_t>(std::max(freeBeforeSetup - newFree(), 0));
      const uint32_t start = next();
      cl_error = 0;
      reference = answerOf(row, testing_support::callAsWalkBase(walked(setup), thread_));
      taken = next() - start;
      if (row.expected) {
        EXPECT_EQ(reference, row.expected()) << "without a collection";
      }
      EXPECT_EQ(recorded(), std::vector<Signalled>{}) << "a runtime error was signalled";
      lisp_recorder_log.count = 0;
      if (ScavengeCt == scavenges) break;
      if (row.collectsItself) {
        taken = 0;
        break;
      }
      ASSERT_EQ(attempt, 0) << "the reference run collected twice";
    }
    referenceRun_ = false;
    uint32_t collections = 0;
    for (uint32_t left = 0; left <= taken + 8; left += 8 * stride()) {
      for (const bool consPageUsedUp : {false, true}) {
        const uint32_t scavenges = ScavengeCt;
        const LispCallResult result = run(row, left, consPageUsedUp);
        collections += ScavengeCt - scavenges;
        const std::string answer = answerOf(row, result);
        EXPECT_EQ(answer, row.expected ? row.expected() : reference)
            << left << " bytes left" << (consPageUsedUp ? ", the cons page used up" : "");
      }
    }
    EXPECT_GT(collections, 0u);
  }

  sd::Tables tables_{};
  const fd::FileRows* const savedFileRows_ = fd::activeFileRows;
  fd::FileRows fileRows_{};
  lispval special_ = 0;
  lispval listFunction_ = 0;
  lispval catcherFunction_ = 0;
  bool referenceRun_ = false;  // the run without a collection is being made
  uint32_t setupBytes_ = 0;    // the new-space bytes the row's set-up takes
  gc::GsOldArea* savedOldArea_ = nullptr;
  lispval bound_ = 0;
  lispval record_ = 0;
  int32_t child_ = 0;
  lispval file_ = 0;
  const char* savedLibraryName_ = nullptr;
  std::array<uint32_t, 6> savedLoaders_{};
  char savedBundleName_[sizeof bu_fname] = {};
  char savedHome_[sizeof home_location] = {};
  int32_t savedGcCount_ = 0;
  lispval savedPatchSymbol_ = 0;
  // The code file is named relative to the working directory (its name
  // has room for 99 characters only).
  const testing_support::TempWorkingDirectory workingDirectory_;
  static constexpr char kCodeFileName[] = "stress.code";
  lispval codePlace_ = 0;
  std::string faslPath_;
  static constexpr int32_t kFaslDescriptor = host::kDescriptorCount - 1;
  static constexpr std::string_view kBundledName = "Stress/Group.fasl";
  std::vector<host::DescriptorEntry> hostTable_ =
      std::vector<host::DescriptorEntry>(host::kDescriptorCount);
  host::HostRecord hostRecord_{};
  uint32_t* savedHostRecord_ = nullptr;
};

TEST_F(AllocationStress, EveryAllocationOfEachRoutineCollectsUnderAHostileHook) {
  sweepAll(hostileCalls());
  EXPECT_EQ(lisp_recorder_log.count, 0u) << "a runtime error was signalled";
  EXPECT_EQ(threadWord(tr::kBindingStackTop), 0u) << "the hook's binding was undone";
}

// The sweep's check of itself: a routine that keeps its first new object
// in a C++ local across its second allocation (which no collection
// updates) uses that object after the collection, and that use faults.
using AllocationStressDeathTest = AllocationStress;
TEST_F(AllocationStressDeathTest, SeesAnObjectKeptWhereNoCollectionUpdatesIt) {
  const Row kept{"a routine keeping an object in C++ across an allocation",
                 [this] { return setupForRoutine(kept_object_probe); }};
  EXPECT_EXIT(sweepRows(hostileCalls(), {kept}),
              testing::ExitedWithCode(testing_support::PoisonedEvacuatedHalf::kStaleUseExitCode),
              "a stale use at 0x[0-9a-f]+, in the evacuated half .*, in a routine keeping");
}

// The same, with a hook whose last call answers more values (40) than any
// head vector the routines make holds, so that it replaces the head.
TEST_F(AllocationStress, EveryAllocationCollectsUnderAHookAnsweringMoreValuesThanTheHeadHolds) {
  std::vector<HostileCall> calls = hostileCalls();
  calls.back() = {
      .target = global(kValuesList), .eax = list(fixnums(201, 40)), .edx = nil(), .ecx = 1};
  sweepAll(calls);
  EXPECT_EQ(lisp_recorder_log.count, 0u) << "a runtime error was signalled";
}

// The same, with a hook that after its five values appends them to a
// closed vector of 19 values with room for 21 (append_values copies it and
// takes its own head vector off the list meanwhile), then answers five
// values again.
TEST_F(AllocationStress, EveryAllocationCollectsUnderAHookThatAppendsValues) {
  std::vector<uint32_t> words{lisp::headerWithLength(lisp::type_code::ValuesVector, 21),
                              makeFixnum(19)};
  for (const lispval v : fixnums(301, 19)) words.push_back(v);
  words.push_back(nil());
  words.push_back(nil());
  uint32_t* storage = arenaWords(static_cast<uint32_t>(words.size()));
  std::copy(words.begin(), words.end(), storage);
  hostile_append_vector = lisp::wordOf(storage, lisp::Tag::Other);
  std::vector<HostileCall> calls = hostileCalls();
  const HostileCall five = calls.back();
  calls.push_back({.target = addressOf(hostile_append_probe),
                   .eax = makeFixnum(101),
                   .edx = makeFixnum(102),
                   .ecx = 5});
  calls.push_back(five);
  sweepAll(calls);
  EXPECT_EQ(lisp_recorder_log.count, 0u) << "a runtime error was signalled";
  EXPECT_EQ(closedValues(hostile_append_vector), fixnums(301, 19)) << "copied, not filled";
}

// The same, with a hook that first packs the heap (pack_heap, keeping no
// free old space): a packing run from inside each collection, whose own
// scavenges run the hook again and ask for a packing within the packing.
TEST_F(AllocationStress, EveryAllocationCollectsUnderAHookThatPacksTheHeap) {
  std::vector<HostileCall> calls = hostileCalls();
  HostileCall pack{
      .target = global(kPackHeap), .eax = makeFixnum(0), .edx = makeFixnum(0), .ecx = 3};
  pack.stacked[0] = nil();
  calls.insert(calls.begin(), pack);
  const uint32_t semispace = GsNewSemiSize;
  sweepAll(calls);
  EXPECT_EQ(lisp_recorder_log.count, 0u) << "a runtime error was signalled";
  EXPECT_LT(GsNewSemiSize, semispace) << "the packings ran";
}

// The same, with a hook that first goes through real services that box
// their answers: the time into a record of its own (four values; the
// process-time globals the rows read are left alone), mathlib's sin, ff_funcall's
// unsigned answer, a seek through filesys and a wait for an unknown child.
TEST_F(AllocationStress, EveryAllocationCollectsUnderAHookThatCallsRealServices) {
  namespace ff = lisp::foreign_funcall;
  uint32_t doubleWords[4] = {lisp::headerWord(lisp::type_code::DoubleFloat), 0};
  const double half = 0.5;
  std::memcpy(&doubleWords[2], &half, sizeof half);
  uint32_t* storage = arenaWords(4);
  std::copy(std::begin(doubleWords), std::end(doubleWords), storage);
  const lispval arenaDouble = lisp::wordOf(storage, lisp::Tag::Other);
  const lispval hookRecord =
      arenaObject({lisp::headerWord(kWordVectorType), makeFixnum(4), 0, 0, 0, 0});
  HostileCall seek{.target = global(kFilesys), .eax = makeFixnum(kSeekCode),
                   .edx = seekableFile(), .ecx = 4};
  seek.stacked[0] = makeFixnum(0x1000);
  seek.stacked[1] = makeFixnum(0);
  std::vector<HostileCall> calls = {
      {.target = global(kSyscall), .eax = makeFixnum(kRecordTimesCode), .edx = hookRecord, .ecx = 2},
      {.target = global(kMathlib), .eax = makeFixnum(4), .edx = arenaDouble, .ecx = 2},
      {.target = global(kFfFuncall),
       .eax = foreignEntry(reinterpret_cast<const void*>(stress_unsigned_answer)),
       .edx = resultType(ff::kUnsignedType),
       .ecx = 2},
      seek,
      {.target = global(kSyscall), .eax = makeFixnum(kChildWaitCode), .edx = makeFixnum(1),
       .ecx = 2},
  };
  for (const HostileCall& call : hostileCalls()) calls.push_back(call);
  sweepAll(calls);
  EXPECT_EQ(lisp_recorder_log.count, 0u) << "a runtime error was signalled";
}

}  // namespace
}  // namespace calling_protocol_test

// A load of the row's code (0) or of the library's second vector (1), as
// the native fasl loader makes its code vectors.
extern "C" lisp::lispval code_vector_load_native(lisp::lispval which) {
  using namespace calling_protocol_test;
  const bool rowCode = which == lisp::makeFixnum(0);
  const std::vector<uint8_t>& code = rowCode ? missingCode() : libraryCode(1);
  lisp::fasl::MemorySource source(code);
  lisp::fasl::FaslReader reader(source);
  return lisp::fasl::cached_or_new_codevec(static_cast<uint32_t>(code.size()),
                                           rowCode ? kSharedHash : kFoundHash, false, reader,
                                           false, new_lisp_obj);
}
// The patch function's body: the blob's length and bytes, recorded.
extern "C" void patch_record_native(lisp::lispval blob) {
  const auto length = static_cast<uint32_t>(lisp::fixnumValue(lisp::wordAt(blob, -0xe)));
  g_patchesSeen += " [" + std::to_string(length) + "]";
  char hex[4];
  for (uint32_t k = 0; k < length; ++k) {
    std::snprintf(hex, sizeof hex, "%02x", gc_test::at<uint8_t>(blob - 0xa + k));
    g_patchesSeen += hex;
  }
}
// Broken on purpose: the first new vector is kept only in a C++ local
// across the second allocation, then given the second as its element and
// answered.
extern "C" lisp::lispval kept_object_native() {
  const lisp::lispval first = new_lisp_obj(lisp::type_code::SimpleVector, 1, 0);
  const lisp::lispval second = new_lisp_obj(lisp::type_code::SimpleVector, 1, 0);
  lisp::wordAt(first, lisp::offsetFromWord(8, lisp::Tag::Other)) = second;
  return first;
}
// The native constructor dispatch, as the runtime's C++ calls it.
extern "C" lisp::lispval native_object_native(lisp::lispval type, lisp::lispval count) {
  return new_lisp_obj(static_cast<uint32_t>(lisp::fixnumValue(type)),
                      static_cast<uint32_t>(lisp::fixnumValue(count)), 0);
}
