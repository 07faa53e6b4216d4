// The two fasl loaders' item actions: libfasl, which executes a fasl file
// from a stdio stream inside the runtime, and the runtime loader (load_fasl)
// over a descriptor's input stream, whose differences are marked where they
// are made.
//
// Every Lisp value the loader holds across an allocation lives on the load
// stack or in the segment cell, which the collector updates; values in C++
// locals are read again after each constructor call. Each item is acted on
// only after the format module has read its operands whole and checked its
// stack, so a malformed file ends with result 7 and never touches memory
// outside an object or below its segment's stack base.

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/gc/collector_errors.h"
#include "runtime/gc/gc_state.h"
#include "runtime/gc/write_barrier.h"
#include "runtime/load/cell_load_stack.h"
#include "runtime/load/fasl_format.h"
#include "runtime/load/fasl_input_stream.h"
#include "runtime/load/fasl_lists.h"
#include "runtime/load/fasl_loader.h"
#include "runtime/load/fasl_segment.h"
#include "runtime/load/load_stack.h"
#include "runtime/load/pure_cache.h"
#include "runtime/load/runtime_fasl_loader.h"
#include "runtime/load/small_services.h"
#include "runtime/load/startup_services.h"
#include "runtime/load/string_file.h"
#include "runtime/load/symbol_name_hash.h"
#include "runtime/load/symbol_names.h"
#include "runtime/os/console_printing.h"
#include "runtime/rs/allocation_routines.h"
#include "runtime/rs/lisp_world_services.h"
#include "runtime/rs/object_layout.h"
#include "runtime/rs/object_routines.h"
#include "runtime/rs/runtime_routines.h"

extern "C" lisp::lispval tval;

extern "C" {
lisp::lispval lastsym = 0;
uint32_t fd_open_p = 0;
uint32_t dbg = 0;
uint32_t dbgsym = 0;
int32_t auto_gc_count = 4;
uint32_t chars_are_16_bits_p = 1;
}

namespace lisp::fasl {

namespace {

namespace seg = segment_record;

// Object fields the items fill. The name slot is the one function groups
// rename. Decision: the formals go to the function's second Lisp slot and
// the frame size, local size and count to its three raw words, in that
// order; none of them is read by the runtime.
constexpr int32_t kFunctionName = -6;
constexpr int32_t kFunctionStart = -0xe;
constexpr int32_t kFunctionHash = -0xa;
constexpr int32_t kFunctionCode = -2;
constexpr int32_t kFunctionFormals = 2;
constexpr int32_t kFunctionFrameSize = 6;
constexpr int32_t kFunctionLocalSize = 0xa;
constexpr int32_t kFunctionCount = 0xe;
constexpr int32_t kFunctionConstants = 0x12;
constexpr int32_t kKindByte = kHeaderOffset + 1;
constexpr int32_t kClosureTemplate = -0xa;
constexpr int32_t kClosureEnvironment = -6;
constexpr int32_t kClosureSlots = -2;
constexpr int32_t kArrayData = -0xa;
constexpr int32_t kSymbolFunction = -0xb;
constexpr int32_t kFloatBytes[2] = {-0xe, -0xa};  // single, double
constexpr int32_t kBignumDigits = -0xe;
constexpr int32_t kStringData16 = -0xa;

constexpr uint8_t kByteCodeKind = 0xc8;
constexpr uint8_t kWrapKind = 0x80;
constexpr uint8_t kMarkedFloatBit = 1;

lispval global(uint32_t n) {
  return wordAt(nilval, runtimeGlobalOffset(n));
}

// The loading thread's value of a symbol (its binding when it has one);
// nil for anything else.
lispval symbolValue(lispval thread, lispval symbol) {
  return isSymbolTagged(symbol) ? small_services::threadSymbolValue(thread, symbol) : nilval;
}

uint32_t address(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// A store into an object that may be old.
void protectedStore(lispval object, int32_t offset, lispval value) {
  wordAt(object, offset) = value;
  fasl_protect(address(&wordAt(object, offset)));
}

lispval makeSimpleVector(uint32_t length) {
  return new_lisp_obj(type_code::SimpleVector, length, 0);
}

// The stack as the format module's checks see it: the height above the
// current segment's base.
class CheckedStack final : public StackView {
 public:
  CheckedStack(ItemStack& stack, const uint32_t& base) : stack_(stack), base_(base) {}
  uint32_t height() const override { return stack_.fill() - base_; }
  ValueShape shapeAt(uint32_t depth) const override { return shapeOf(nilval, stack_.at(depth)); }

 private:
  ItemStack& stack_;
  const uint32_t& base_;
};

// The native loader's sysvector stack as the item actions see it.
class SysvectorItemStack final : public ItemStack {
 public:
  explicit SysvectorItemStack(lispval thread) : stack_(thread) {}
  uint32_t fill() const override { return stack_.fill(); }
  bool makeRoom(uint32_t room) override { return stack_.makeRoom(room); }
  void push(lispval value) override { stack_.push(value); }
  lispval pop() override { return stack_.pop(); }
  lispval at(uint32_t depth) const override { return stack_.at(depth); }
  void put(uint32_t depth, lispval value) override { stack_.at(depth) = value; }
  void cutTo(uint32_t fill) override { stack_.cutTo(fill); }
  bool empty() const { return stack_.empty(); }

 private:
  mutable LoadStack stack_;
};

// One loader, two flavours: the native loader (libfasl) and the runtime
// loader (load_fasl). Both read items through the format module and act
// through the same table; `runtime_` selects the runtime loader's
// differences, each marked where it is made.
class FaslItemLoader {
 public:
  // The native loader over a stdio stream.
  FaslItemLoader(std::FILE* stream, ByteSource& source, ItemStack& stack, lispval* cell,
                 lispval link, lispval thread)
      : stream_(stream),
        source_(source),
        reader_(source_),
        cell_(cell),
        thread_(thread),
        stack_(stack),
        checked_(stack_, segmentBase_) {
    *cell_ = link;
  }
  // The runtime loader over its input stream.
  FaslItemLoader(FaslStreamSource& source, CellLoadStack& stack, lispval* cell,
                 const RuntimeLoad& load, lispval thread)
      : stream_(nullptr),
        source_(source),
        reader_(source_),
        cell_(cell),
        thread_(thread),
        stack_(stack),
        checked_(stack_, segmentBase_),
        runtime_(&load),
        streamSource_(&source),
        cells_(&stack) {
    *cell_ = nilval;
    caseState_ = startingCaseMode(fasl_strcvt_mode);  // the runtime loader's own table
  }

  int run() {
    if (runtime_) return runRuntime();
    segmentStart_ = source_.tell();
    if (!enter()) return finish(reportStackCannotGrow());
    entryHeight_ = segmentBase_ = stack_.fill();
    return finish(loop());
  }

 private:
  using Action = int (FaslItemLoader::*)();
  struct CodedAction {
    uint8_t code;
    Action action;
  };
  static const CodedAction kActions[];
  static const std::array<Action, kItemCodes> kActionByCode;

  // The first load on a thread's stack pushes the string buffer.
  bool enter() {
    if (!static_cast<SysvectorItemStack&>(stack_).empty()) return stack_.makeRoom(kItemRoom);
    if (!stack_.makeRoom(kItemRoom)) return false;
    const lispval buffer = new_lisp_obj(type_code::SimpleString, kStringBufferCharacters, 0);
    stack_.push(buffer);
    return true;
  }

  int finish(int result) {
    stack_.cutTo(entryHeight_ == 0 ? stack_.fill() : entryHeight_);
    if (!segmentMade_) *cell_ = nilval;
    std::fflush(stdout);
    std::fflush(stderr);
    std::fclose(stream_);
    fd_open_p = 0;
    return result;
  }

  int reportStackCannotGrow() {
    vxmfprintf(stderr, "%s", messages::kStackCannotGrow);
    return kMalformed;
  }

  int loop() {
    for (;;) {
      const long position = source_.tell();
      const int byte = source_.next();
      if (byte >= 0 && dbg) trace(byte, position);
      if (!stack_.makeRoom(kItemRoom)) return reportStackCannotGrow();
      if (boundary_) {
        icsFlags_ = 0;
        switch (classifyBoundaryByte(byte)) {
          case BoundaryByte::EndOfFile:
            return olderRelease_ ? kCleanOlderRelease : kClean;
          case BoundaryByte::NotFasl:
            return kNotFasl;
          case BoundaryByte::Comment:
            skipCommentLine(source_);
            continue;
          case BoundaryByte::SegmentStart:
            reader_.get32bit();
            if (reader_.ended()) return kTruncated;
            startSegment();
            std::fflush(stdout);
            continue;
        }
      }
      if (byte < 0) return kTruncated;
      if (const int result = item(static_cast<uint32_t>(byte)); result >= 0) return result;
    }
  }

  void trace(int byte, long position) {
    vxmprintf(messages::kTraceItem, static_cast<unsigned long>(address(stream_)),
              static_cast<int>(position));
    vxmprintf(messages::kTraceCode, byte, icsFlagsMark(icsFlags_), static_cast<int>(stack_.fill()));
    vxmprintf(" [");
    const uint32_t shown = stack_.fill() - kReservedDataWords;
    for (uint32_t i = 0; i < shown && i < 5; ++i)
      vxmprintf(i == 0 ? "%lx" : ",%lx", static_cast<unsigned long>(stack_.at(i)));
    vxmprintf("]\n");
  }

  // A fresh segment record in the cell; element 1 the link value, kept in
  // the cell (itself or in the previous record) while the record is made.
  void startSegment() {
    if (runtime_) return startRuntimeSegment();
    const lispval record = makeSimpleVector(seg::kElements);
    const lispval previous = *cell_;
    const lispval link = segmentMade_ ? simpleVectorElement(previous, seg::kLinkValue) : previous;
    for (uint32_t i = 0; i < seg::kElements; ++i) simpleVectorElement(record, i) = nilval;
    simpleVectorElement(record, seg::kLinkValue) = link;
    simpleVectorElement(record, seg::kSymtabCount) = makeFixnum(0);
    simpleVectorElement(record, seg::kFsymtabCount) = makeFixnum(0);
    *cell_ = record;
    segmentMade_ = true;
    boundary_ = false;
    depth_ = 0;
    segmentBase_ = stack_.fill();
  }

  void endSegment() {
    stack_.cutTo(segmentBase_);
    boundary_ = true;
    segmentStart_ = source_.tell();
  }

  lispval record() const { return *cell_; }

  // ---- the runtime loader's call ----
  //
  // One record for the whole call, in the cell: its tables stay, and a new
  // segment only resets their counts. Heights count on the cell stack from
  // the list the call found; the scratch string's cell, pushed by the first
  // load of a thread, stays under every height restored.

  int runRuntime() {
    if (cells_->emptyList()) cells_->scratch(0);
    cells_->makeRoom(kItemRoom);
    entryHeight_ = segmentBase_ = stack_.fill();
    const lispval made = makeSimpleVector(seg::kElements);
    for (uint32_t i = 0; i < seg::kElements; ++i) simpleVectorElement(made, i) = nilval;
    simpleVectorElement(made, seg::kSymtabCount) = makeFixnum(0);
    simpleVectorElement(made, seg::kFsymtabCount) = makeFixnum(0);
    *cell_ = made;
    segmentMade_ = true;
    const int result = runtimeLoop();
    stack_.cutTo(entryHeight_);
    if (runtime_->trace && !endByte_) vxmprintf("\n");
    return result;
  }

  int cleanEnd() const { return olderRelease_ ? kCleanOlderRelease : kClean; }

  int runtimeLoop() {
    for (;;) {
      cells_->makeRoom(kItemRoom);
      const int byte = source_.next();
      if (byte < 0) return streamSource_->failed() || !boundary_ ? kTruncated : cleanEnd();
      if (runtime_->trace) traceRuntime(byte);
      if (boundary_) {
        icsFlags_ = 0;
        switch (classifyBoundaryByte(byte)) {
          case BoundaryByte::EndOfFile:
            endByte_ = true;
            return cleanEnd();
          case BoundaryByte::NotFasl:
            return kNotFasl;
          case BoundaryByte::Comment:
            skipCommentLine(source_);
            continue;
          case BoundaryByte::SegmentStart: {
            const uint32_t timestamp = reader_.get32bit();
            if (reader_.ended()) return kTruncated;
            if (runtime_->trace) vxmprintf(messages::kTraceTimestamp, static_cast<int>(timestamp));
            startSegment();
            continue;
          }
        }
      }
      if (const int result = item(static_cast<uint32_t>(byte)); result >= 0) return result;
      if (streamSource_->failed()) return kTruncated;
    }
  }

  void traceRuntime(int byte) {
    vxmprintf(messages::kTraceRuntimeCode, byte, static_cast<int>(source_.tell()),
              icsFlagsMark(icsFlags_));
    vxmprintf(" [");
    for (uint32_t i = 0; i < stack_.fill() && i < 5; ++i)
      vxmprintf(i == 0 ? "%lx" : " %lx", static_cast<unsigned long>(stack_.at(i)));
    vxmprintf(messages::kTraceRuntimeDepth, static_cast<int>(stack_.fill()));
  }

  void startRuntimeSegment() {
    simpleVectorElement(record(), seg::kSymtabCount) = makeFixnum(0);
    simpleVectorElement(record(), seg::kFsymtabCount) = makeFixnum(0);
    boundary_ = false;
    depth_ = 0;
    segmentBase_ = stack_.fill();
  }

  // Back at a segment boundary after a seek: the stack as at the segment's start.
  void leaveSegmentAt(long target) {
    source_.seek(target);
    icsFlags_ = 0;
    endSegment();
  }

  bool tracing() const { return runtime_ ? runtime_->trace : dbg != 0; }

  // The reason goes through the console printer, in order with the
  // loader's other lines.
  int malformed(Fault fault) {
    vxmfprintf(stderr, messages::kMalformed, static_cast<int>(code_), operands_.position,
               faultText(fault));
    return kMalformed;
  }

  // One item; a loader result, or -1 to go on.
  int item(uint32_t code) {
    code_ = code;
    const ItemRow* row = itemRow(code, runtime_ ? LoaderKind::Runtime : LoaderKind::Native);
    if (row == nullptr) return kMalformed;
    const OperandsRead read = readItemOperands(code, *row, reader_, limits_, operands_);
    if (read.status == OperandsRead::Status::Truncated) return kTruncated;
    if (read.status == OperandsRead::Status::Malformed) return malformed(read.fault);
    acts_ = itemActs(*row, depth_, icsFlags_);
    // The runtime loader's package item ignores the ICS flags.
    if (runtime_ && code == kPackageCode) acts_ = depth_ == 0;
    if (acts_) {
      if (std::optional<Fault> fault = checkItemStack(*row, operands_, checked_))
        return malformed(*fault);
    }
    // Items 20, 65 and 76 fill their symtab slot even when not taken; in the
    // runtime loader only item 20 does, and 65 and 76 are gated like any
    // other item, storing nothing and leaving the count as it is.
    const bool fillsSlot = row->fillsTableSlot && (!runtime_ || acts_ || code == kPackageCode);
    // The runtime loader's symtab cannot grow: a store past it is refused
    // before the item builds anything.
    if (runtime_ && fillsSlot) {
      if (std::optional<Fault> fault = symtabStoreFault()) return malformed(*fault);
    }
    if (!acts_ && !fillsSlot) {
      source_.skip(operands_.rawBytes);
      return -1;
    }
    if (const Action action = kActionByCode[code]) return (this->*action)();
    source_.skip(operands_.rawBytes);
    return -1;
  }

  uint32_t operand(uint32_t i) const { return operands_.value[i]; }

  // ---- strings and symbols ----

  // The text operand as a Lisp string pushed on the stack, its bytes first
  // passed through the string buffer.
  int pushText(bool useCache, uint32_t mode) {
    const uint32_t count = static_cast<uint32_t>(operands_.text.size());
    // The runtime loader reads names into the scratch string and never
    // consults the pure-string cache.
    if (runtime_) useCache = false;
    const lispval buffer = runtime_ ? cells_->scratch(count) : faslbufstr(count, thread_);
    if (count != 0)
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(buffer + kStringData16)),
                  operands_.text.data(), count);
    const DecodedString decoded = buftostr(operands_.text.data(), count, operands_.encoding,
                                           useCache, mode, new_lisp_obj);
    if (decoded.fault) return malformed(*decoded.fault);
    stack_.push(decoded.string);
    return -1;
  }

  static uint32_t stringLength(lispval string) {
    const uint32_t header = wordAt(string, kHeaderOffset);
    return (header & kFixnumLengthBit) != 0
               ? static_cast<uint32_t>(fixnumValue(wordAt(string, -0xe)))
               : headerLength(header);
  }

  // The top (a name string) replaced by its symbol in the package number.
  int internTop(int32_t packageNumber, bool renamed) {
    const PackageRef ref = decodePackageNumber(packageNumber, bootmode);
    if (ref.kind == PackageRef::Kind::Bad) {
      vxmprintf(messages::kBadPackage, packageNumber);
      return kBadPackage;
    }
    const lispval name = stack_.at(0);
    if (bootmode != 0) {
      uint32_t number = ref.value;
      if (ref.kind == PackageRef::Kind::BootCurrent)
        number =
            static_cast<uint32_t>(fixnumValue(symbolValue(thread_, global(kCurrentPackageGlobal))));
      if (renamed) number = kBootDefaultPackage;
      stack_.put(0, addob(name, stringLength(name), number));
      return -1;
    }
    lispval package = nilval;
    switch (ref.kind) {
      case PackageRef::Kind::CurrentPackage:
        package = symbolValue(thread_, global(kCurrentPackageGlobal));
        break;
      case PackageRef::Kind::Global:
        package = global(ref.value);
        break;
      case PackageRef::Kind::SymtabEntry: {
        const uint32_t fill =
            static_cast<uint32_t>(fixnumValue(simpleVectorElement(record(), seg::kSymtabCount)));
        if (std::optional<Fault> fault = checkTableIndex(ref.value, fill)) return malformed(*fault);
        package = simpleVectorElement(simpleVectorElement(record(), seg::kSymtab), ref.value);
        break;
      }
      default:
        break;
    }
    if (renamed) package = global(kArgumentPackageGlobal);
    const lispval symbol =
        _fasl_make_symbol(name, makeFixnum(static_cast<int32_t>(stringLength(name))), package);
    if (symbol == 0) {
      vxmprintf(messages::kBadPackage, packageNumber);
      return kBadPackage;
    }
    stack_.put(0, symbol);
    return -1;
  }

  // The runtime loader: the package's own conversion (none for a
  // package-independent one), and the symbol from the function in global
  // 42; in boot mode the name string itself.
  int runtimeSymbol(int32_t packageNumber) {
    const PackageRef ref = decodePackageNumber(packageNumber, bootmode);
    if (ref.kind == PackageRef::Kind::Bad) return badPackage(packageNumber);
    if (bootmode != 0) {
      if (const int result = pushText(false, caseState_.conversion); result >= 0) return result;
      fasl_addob(stack_.at(0), stringLength(stack_.at(0)), ref.value);
      return -1;
    }
    lispval package = 0;
    if (const int result = resolvePackage(ref, package); result >= 0) return result;
    if (const int result = pushText(false, nameConversion(package)); result >= 0) return result;
    resolvePackage(ref, package);  // again: the string's allocation may have moved it
    const lispval name = stack_.at(0);
    const lispval symbol =
        _fasl_make_symbol(name, makeFixnum(static_cast<int32_t>(stringLength(name))), package);
    if (symbol == 0) return badPackage(packageNumber);
    stack_.put(0, symbol);
    return -1;
  }

  int badPackage(int32_t packageNumber) {
    vxmprintf(messages::kBadPackage, packageNumber);
    return kBadPackage;
  }

  int resolvePackage(const PackageRef& ref, lispval& package) {
    switch (ref.kind) {
      case PackageRef::Kind::CurrentPackage:
        package = symbolValue(thread_, global(kCurrentPackageGlobal));
        break;
      case PackageRef::Kind::Global:
        package = global(ref.value);
        break;
      case PackageRef::Kind::SymtabEntry: {
        if (std::optional<Fault> fault = checkTableIndex(ref.value, tableCount(seg::kSymtabCount)))
          return malformed(*fault);
        package = simpleVectorElement(simpleVectorElement(record(), seg::kSymtab), ref.value);
        break;
      }
      default:
        package = nilval;
        break;
    }
    return -1;
  }

  // Both loaders convert a symbol's name by the file's case mode, outside
  // boot mode only when the function held by runtime global 263 does not
  // call its package package-independent (an undefined one never does).
  uint32_t nameConversion(lispval package) {
    if (bootmode != 0) return caseState_.conversion;
    return _fasl_package_independent(package) != nilval ? kKeepCase : caseState_.conversion;
  }

  int doSymbol() {
    const int32_t number = operands_.signedValue(1);
    if (runtime_) return runtimeSymbol(number);
    uint32_t mode = caseState_.conversion;
    if (const PackageRef ref = decodePackageNumber(number, bootmode);
        bootmode == 0 && ref.kind != PackageRef::Kind::Bad) {
      lispval package = 0;
      if (const int result = resolvePackage(ref, package); result >= 0) return result;
      mode = nameConversion(package);
    }
    if (const int result = pushText(true, mode); result >= 0) return result;
    return internTop(number, false);
  }

  int doArgumentSymbol() {
    if (load_real_args == 0) {
      stack_.push(nilval);
      return -1;
    }
    // The runtime loader loads the symbol as written for 1 and 2 alike.
    if (load_real_args == 1 || runtime_) return doSymbol();
    char name[24];
    const int length = std::snprintf(name, sizeof name, "arg%d", static_cast<int>(operand(2)));
    const DecodedString decoded =
        buftostr(reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(length), 1, true,
                 nameConversion(global(kArgumentPackageGlobal)), new_lisp_obj);
    stack_.push(decoded.string);
    return internTop(operands_.signedValue(1), true);
  }

  int doString() {
    if (const int result = pushText(true, kKeepCase); result >= 0) return result;
    const lispval string = stack_.at(0);
    if (tracing()) {
      // Each character's low byte, as the string printers print it.
      const Characters chars = charactersOf(string);
      vxmprintf("%s", messages::kTraceString);
      for (uint32_t i = 0; i < chars.count; ++i) vxmprintf("%c", chars.data[i] & 0xff);
      vxmprintf("\n");
    }
    if (str_file != 0 && operands_.encoding != 0)
      write_str_file(reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(string + kStringData16)),
                     stringLength(string), 0);
    return -1;
  }

  // ---- tables ----

  uint32_t tableCount(uint32_t countIndex) {
    return static_cast<uint32_t>(fixnumValue(simpleVectorElement(record(), countIndex)));
  }

  // Stores the top (or nil) in the next slot of symtab or fsymtab.
  int fillTable(bool symtab, bool fromTop) {
    if (!segmentMade_) return -1;
    const uint32_t table = symtab ? seg::kSymtab : seg::kFsymtab;
    const uint32_t count = symtab ? seg::kSymtabCount : seg::kFsymtabCount;
    if (runtime_) {
      // symtab is sized by the table of contents alone; fsymtab grows.
      if (!symtab)
        growFsymtab();
      else if (std::optional<Fault> fault = symtabStoreFault())
        return malformed(*fault);
    } else if (symtab)
      need_fasl_symtab_slot(cell_, makeSimpleVector);
    else
      need_fasl_fsymtab_slot(cell_, makeSimpleVector);
    const uint32_t index = tableCount(count);
    const lispval vector = simpleVectorElement(record(), table);
    simpleVectorElement(vector, index) = fromTop ? stack_.at(0) : nilval;
    fasl_protect(address(&simpleVectorElement(vector, index)));
    simpleVectorElement(record(), count) = makeFixnum(static_cast<int32_t>(index + 1));
    return -1;
  }

  std::optional<Fault> symtabStoreFault() {
    const lispval vector = simpleVectorElement(record(), seg::kSymtab);
    const uint32_t capacity = vector == nilval ? 0 : simpleVectorLength(vector);
    return checkTableStore(tableCount(seg::kSymtabCount), capacity);
  }

  // A full fsymtab replaced by alloc_lsymtab's larger copy.
  void growFsymtab() {
    const lispval vector = simpleVectorElement(record(), seg::kFsymtab);
    const uint32_t capacity = vector == nilval ? 0 : simpleVectorLength(vector);
    if (tableCount(seg::kFsymtabCount) < capacity) return;
    const lispval grown = alloc_lsymtab(cell_, seg::kFsymtab);
    protectedStore(record(), -0xa + 4 * static_cast<int32_t>(seg::kFsymtab), grown);
  }

  int pushTableEntry(uint32_t table, uint32_t count) {
    const uint32_t index = operand(0);
    if (std::optional<Fault> fault = checkTableIndex(index, tableCount(count)))
      return malformed(*fault);
    stack_.push(simpleVectorElement(simpleVectorElement(record(), table), index));
    return -1;
  }

  // ---- the items ----

  int doDone() {
    endSegment();
    return -1;
  }
  int doNil() {
    stack_.push(nilval);
    return -1;
  }

  // Conses the item below the top onto the top, n times.
  void consDown(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      const lispval cell = new_lisp_obj(1, 0, 0);
      car(cell) = stack_.at(1);
      cdr(cell) = stack_.at(0);
      stack_.pop();
      stack_.put(0, cell);
    }
  }

  int doList() {
    if (runtime_ && runtime_->trace)
      vxmprintf(messages::kTraceRuntimeList, static_cast<int>(operand(0)));
    else if (dbg)
      vxmprintf(messages::kTraceListSize, static_cast<int>(operand(0)));
    stack_.push(nilval);
    consDown(operand(0));
    return -1;
  }
  int doListStar() {
    if (runtime_ && runtime_->trace)
      vxmprintf(messages::kTraceRuntimeListStar, static_cast<int>(operand(0)));
    if (operand(0) > 1) consDown(operand(0) - 1);
    return -1;
  }

  int codeVector(bool pure) {
    // The runtime loader makes every code vector itself, its bytes never swapped.
    const lispval vector =
        runtime_ ? cached_or_heap_codevec(operand(0), operand(1), pure ? global(2) : nilval,
                                          &reader_, reader_.swapped())
                 : cached_or_new_codevec(operand(0), operand(1), pure, reader_, reader_.swapped(),
                                         new_lisp_obj);
    if (vector == nilval) return kTruncated;
    codeBytes_ += operand(0);
    stack_.push(vector);
    return -1;
  }
  int doCodeVector() { return codeVector(false); }
  int doPureCodeVector() { return codeVector(true); }

  int doIcsFlags() {
    icsFlags_ = static_cast<uint8_t>(operand(0));
    if (runtime_ && runtime_->trace)
      vxmprintf(messages::kTraceRuntimeIcsFlags, icsFlags_);
    else if (dbg)
      vxmprintf(messages::kTraceIcsFlags, icsFlags_);
    return -1;
  }

  int doRestruct() {
    if (bootmode != 0) return -1;
    const lispval result = restructurify(stack_.at(0));
    if (runtime_) stack_.put(0, result);  // the runtime loader keeps the result
    return -1;
  }

  // Code vector or nil into the function below; the entry address with it.
  int setCode(bool entry) {
    const lispval code = stack_.at(0);
    const lispval function = stack_.at(1);
    protectedStore(function, kFunctionCode, code);
    if (entry && code != nilval) wordAt(function, kFunctionStart) = code + kCodeVectorCodeOffset;
    stack_.pop();
    return -1;
  }
  int doSetcode() { return setCode(true); }
  int doSetbcode() { return setCode(false); }

  int define(lispval third) {
    const lispval symbol = stack_.at(1);
    const lispval function = stack_.at(0);
    if (bootmode != 0) {
      protectedStore(symbol, kSymbolFunction, function);
      protectedStore(function, kFunctionName, symbol);
    } else {
      _setfunction(symbol, function, third);
      _clearfundoc(stack_.at(1));
    }
    lastsym = stack_.at(1);
    stack_.pop();
    stack_.pop();
    return -1;
  }
  int doSetd() { return define(nilval); }
  int doSetdpl() { return define(runtime_ ? tval : makeFixnum(0)); }

  // The symbol's function with no arguments (an undefined one lands in the
  // undefined-function trap, as any call does).
  int doEvalit() {
    if (tracing()) vxmprintf("%s", messages::kTraceEvalit);
    _call_symbol_function(stack_.at(0), 0, nilval, nilval);
    stack_.pop();
    return -1;
  }
  int doFuncallit() {
    if (tracing()) vxmprintf("%s", messages::kTraceFuncallit);
    rfun(stack_.at(0));
    stack_.pop();
    return -1;
  }

  int setFunctionWord(int32_t offset, bool lispValue) {
    const lispval value = stack_.at(0);
    const lispval function = stack_.at(1);
    if (lispValue)
      protectedStore(function, offset, value);
    else
      wordAt(function, offset) = value;
    stack_.pop();
    return -1;
  }
  int doSetformals() {
    if (load_real_args == 0) {
      stack_.pop();
      return -1;
    }
    if (!isSymbolTagged(stack_.at(0))) stack_.put(0, share_conses(stack_.at(0)));
    return setFunctionWord(kFunctionFormals, true);
  }
  int doSetcframeSize() { return setFunctionWord(kFunctionFrameSize, false); }
  int doSetlocalSize() { return setFunctionWord(kFunctionLocalSize, false); }
  int doSetcount() { return setFunctionWord(kFunctionCount, false); }

  int doCharacter() {
    const uint32_t bits = operand(0), font = operand(1), code = operand(2);
    // The runtime loader builds every character without a range check.
    if (!runtime_ && !characterFitsImage(bits, font))
      vxmprintf(messages::kCharacterIncompatible, code, bits, font);
    stack_.push(characterValue(bits, font, code));
    return -1;
  }

  int floatItem(bool isDouble, bool marked) {
    const lispval number = new_lisp_obj(isDouble ? type_code::DoubleFloat : type_code::SingleFloat,
                                        0, 0);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(number + kFloatBytes[isDouble]));
    if (!reader_.readRaw(bytes, isDouble ? 8 : 4)) return kTruncated;
    if (marked) *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(number + kKindByte)) |= kMarkedFloatBit;
    stack_.push(number);
    return -1;
  }
  int doDouble() { return floatItem(true, false); }
  int doMarkedDouble() { return floatItem(true, true); }
  int doSingle() { return floatItem(false, false); }
  int doMarkedSingle() { return floatItem(false, true); }

  int doPackage() {
    if (!acts_) return fillTable(true, false);
    if (bootmode != 0) {
      const std::string name(operands_.text.begin(), operands_.text.end());
      vxmprintf("%s%s%s",
                runtime_ ? messages::kRuntimeNewPackageInBootMode : messages::kNewPackageInBootMode,
                name.c_str(), messages::kInBootMode);
      std::fflush(stdout);
      vxmabort();
    }
    // A package's name is always converted by the file's case mode.
    if (const int result = pushText(false, caseState_.conversion); result >= 0) return result;
    const lispval package = fpackage(stack_.at(0));
    if (package == 0) {
      const std::string name(operands_.text.begin(), operands_.text.end());
      vxmprintf(messages::kNoPackageFunction, name.c_str());
      return kBadPackage;
    }
    stack_.put(0, package);
    if (const int result = fillTable(true, true); result >= 0) return result;
    stack_.pop();
    return -1;
  }

  // Element i of a vector of Lisp values (types 96 and 112 keep a length word).
  static lispval& element(lispval vector, uint32_t i) {
    const bool lengthWord = (wordAt(vector, kHeaderOffset) & kFixnumLengthBit) != 0;
    return wordAt(vector, (lengthWord ? -0xa : -0xe) + 4 * static_cast<int32_t>(i));
  }

  int doVector() {
    const uint32_t n = operand(0);
    const lispval vector = new_lisp_obj(operand(1), n, 0);
    const bool made = madeAs(vector, operand(1));
    for (uint32_t i = n; i-- > 0;) {
      const lispval value = stack_.pop();
      if (made) element(vector, i) = value;
    }
    stack_.push(vector);
    return -1;
  }

  int doBignum() {
    const uint32_t n = operand(0);
    const lispval number = new_lisp_obj(type_code::Bignum, n, 0);
    *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(number + kKindByte)) =
        static_cast<uint8_t>(operand(1));
    if (!reader_.readRaw(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(number + kBignumDigits)),
                         2 * n))
      return kTruncated;
    stack_.push(number);
    return -1;
  }

  int doFixnum() {
    stack_.push(makeFixnum(static_cast<int32_t>(operand(0))));
    return -1;
  }

  int twoPart(uint8_t type) {
    const lispval object = new_lisp_obj(type, 0, 0);
    wordAt(object, -0xe) = stack_.at(1);
    wordAt(object, -0xa) = stack_.at(0);
    stack_.pop();
    stack_.put(0, object);
    return -1;
  }
  int doRatio() { return twoPart(type_code::Ratio); }
  int doComplex() { return twoPart(type_code::Complex); }

  int doCasemode() {
    caseModeItem(static_cast<uint8_t>(operand(0)), caseState_,
                 runtime_ ? fasl_strcvt_mode : strcvt_mode);
    return -1;
  }

  int doNconc() {
    const std::optional<lispval> joined = faslNconc(stack_.at(1), stack_.at(0));
    if (!joined) return malformed(Fault::CircularList);
    stack_.pop();
    stack_.put(0, *joined);
    return -1;
  }

  // Whether a constructor made an object of the type: one that refuses
  // (its error signalled) gives something else, which nothing is written into.
  static bool madeAs(lispval object, uint32_t type) {
    return isOther(object) && typeCodeOf(wordAt(object, kHeaderOffset)) == type;
  }

  int doRawVector() {
    const lispval vector = new_lisp_obj(operand(0), operand(1), 0);
    if (!madeAs(vector, operand(0))) {
      source_.skip(operand(2));
      stack_.push(vector);
      return -1;
    }
    const uint32_t header = wordAt(vector, kHeaderOffset);
    const int32_t data = (header & kFixnumLengthBit) != 0 ? -0xa : -0xe;
    if (!reader_.readRaw(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(vector + data)),
                         operand(2)))
      return kTruncated;
    stack_.push(vector);
    return -1;
  }

  int doSymget() { return pushTableEntry(seg::kFsymtab, seg::kFsymtabCount); }
  int doGensymget() { return pushTableEntry(seg::kSymtab, seg::kSymtabCount); }

  int doEvallispobj() {
    stack_.put(0, _lispeval(stack_.at(0)));
    return -1;
  }

  int doArrayHeader() {
    const lispval header = narheader(stack_.at(6), stack_.at(5), stack_.at(4), stack_.at(3),
                                     stack_.at(2), stack_.at(1), stack_.at(0));
    for (int i = 0; i < 6; ++i) stack_.pop();
    stack_.put(0, header);
    return -1;
  }

  // The macro maker follows closures to their templates: a file can make a
  // closure that is its own template, so the chain is checked first.
  static bool templateChainEnds(lispval x) {
    const auto next = [](lispval c) -> lispval {
      return isOther(c) && (wordAt(c, kHeaderOffset) & 0xff) == type_code::Closure
                 ? wordAt(c, kClosureTemplate)
                 : 0;
    };
    lispval slow = x, fast = x;
    while (fast != 0 && next(fast) != 0) {
      slow = next(slow);
      fast = next(next(fast));
      if (fast != 0 && fast == slow) return false;
    }
    return true;
  }

  int doMakemacro() {
    if (!templateChainEnds(stack_.at(0))) return malformed(Fault::CircularList);
    stack_.put(0, mkmacro(stack_.at(0)));
    return -1;
  }

  int newFunction(uint8_t kind) {
    const uint32_t n = operand(0);
    const lispval function = new_lisp_obj(type_code::Function, n, kind);
    for (uint32_t i = n; i-- > 0;) wordAt(function, kFunctionConstants + 4 * i) = stack_.pop();
    stack_.push(function);
    return -1;
  }
  int doBfunction() { return newFunction(kByteCodeKind); }
  int doWfunction() { return newFunction(kWrapKind); }

  // The runtime loader compares the whole text, byte by byte, with the
  // runtime's characters over the shorter length.
  int runtimeCversion(lispval runtimeText) {
    const uint32_t length = stringLength(runtimeText);
    const int32_t data = (wordAt(runtimeText, kHeaderOffset) & kFixnumLengthBit) != 0 ? -0xa : -0xe;
    const uint16_t* characters =
        reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(runtimeText + data));
    const std::vector<uint8_t>& text = operands_.text;
    const size_t shorter = std::min<size_t>(length, text.size());
    for (size_t i = 0; i < shorter; ++i) {
      if (characters[i] == text[i]) continue;
      const std::string whole(text.begin(), text.end());
      vxmprintf(messages::kRuntimeVersionMismatch, whole.c_str());
      vxmprintf("%s", messages::kRecompileRecommended);
      break;
    }
    return -1;
  }

  int doCversion() {
    const lispval runtimeText = global(kRuntimeVersionGlobal);
    if (runtimeText == 0 || machineKind_ != 0 || !isOther(runtimeText)) return -1;
    if (runtime_) return runtimeCversion(runtimeText);
    std::vector<uint16_t> characters;
    if (decodeText(operands_.text, operands_.encoding, characters)) return -1;
    const std::span<const uint16_t> cut = cutVersionText(characters);
    const uint32_t length = stringLength(runtimeText);
    const int32_t data = (wordAt(runtimeText, kHeaderOffset) & kFixnumLengthBit) != 0 ? -0xa : -0xe;
    std::vector<uint16_t> runtime(length + 1, 0);
    std::memcpy(runtime.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(runtimeText + data)),
                2 * length);
    if (!versionTextDiffers(cut, runtime)) return -1;
    std::string text;
    for (uint16_t c : cut) text.push_back(static_cast<char>(c));
    vxmprintf(messages::kVersionMismatch, text.c_str());
    return -1;
  }

  int doMachineId() {
    const MachineId id{static_cast<uint8_t>(operand(0)), static_cast<uint16_t>(operand(1)),
                       static_cast<uint16_t>(operand(2)), static_cast<uint16_t>(operand(3))};
    const MachineVerdict verdict =
        checkMachineId(id, {min_faslversion, faslversion, min_rsversion, rsversion},
                       global(kRuntimeVersionGlobal) != 0);
    machineKind_ = id.kind;
    if (verdict.result != kClean) return verdict.result;
    olderRelease_ = olderRelease_ || verdict.olderRelease;
    if (verdict.swapped) reader_.setSwapped(true);
    return -1;
  }

  int doTableOfContents() {
    segmentLength_ = operands_.toc[0];
    if (!segmentMade_ || operands_.tocCount < 2) return -1;
    if (const int result = sizeSymtab(); result >= 0) return result;
    return selectSection();
  }

  int sizeSymtab() {
    const uint32_t wanted = operands_.toc[1];
    const lispval table = simpleVectorElement(record(), seg::kSymtab);
    const uint32_t length = table == nilval ? 0 : simpleVectorLength(table);
    if (wanted <= length) return -1;
    const lispval fresh = makeSimpleVector(wanted);
    if (runtime_)
      for (uint32_t i = 0; i < wanted; ++i) simpleVectorElement(fresh, i) = global(2);
    const lispval old = simpleVectorElement(record(), seg::kSymtab);
    const uint32_t count = tableCount(seg::kSymtabCount);
    for (uint32_t i = 0; i < count && i < length; ++i)
      simpleVectorElement(fresh, i) = simpleVectorElement(old, i);
    protectedStore(record(), -0xa + 4 * static_cast<int32_t>(seg::kSymtab), fresh);
    return -1;
  }

  // With a section key: load only that section of the segment (from base
  // position + its offset to base position + word 0), or nothing of the
  // segment when its offset is 0.
  int selectSection() {
    if (runtime_ == nullptr || runtime_->sectionWord == 0) return -1;
    if (std::optional<Fault> fault = checkTocHasSections(operands_)) return malformed(*fault);
    const uint32_t offset = operands_.toc[runtime_->sectionWord];
    endPosition_ = operands_.toc[0];
    depth_ = 0;
    simpleVectorElement(record(), seg::kSymtabCount) = makeFixnum(0);
    simpleVectorElement(record(), seg::kFsymtabCount) = makeFixnum(0);
    const long target = runtime_->basePosition + static_cast<long>(offset == 0 ? *endPosition_ : offset);
    if (std::optional<Fault> fault = checkForwardSeek(target, source_.tell())) return malformed(*fault);
    if (offset == 0) {
      endPosition_.reset();
      leaveSegmentAt(target);
    } else {
      source_.seek(target);
    }
    return -1;
  }

  int doFcnflags() {
    const FunctionFlags flags = splitFunctionFlags(static_cast<uint16_t>(operand(0)));
    const lispval function = stack_.at(0);
    *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(function + kKindByte)) |= flags.kindBits;
    *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(function + kFunctionHash)) |= flags.hashBits;
    return -1;
  }

  int doBeginSymchk() {
    if (depth_ > 0) {
      ++depth_;
      return -1;
    }
    const uint32_t g = operand(0);
    if (std::optional<Fault> fault = checkSymchkGlobal(g)) return malformed(*fault);
    // The runtime loader tests globals 121 to 124 only, and a failing test
    // of any of them only raises the depth.
    if (runtime_ && (g < kFirstRuntimeSymchkGlobal || g > kSkipSegmentGlobal)) return -1;
    const lispval symbol = global(g);
    if (!isSymbolTagged(symbol) || symbolValue(thread_, symbol) != nilval) return -1;
    if (runtime_ || g != kSkipSegmentGlobal) {
      ++depth_;
      return -1;
    }
    const long target = segmentStart_ + static_cast<long>(segmentLength_);
    if (std::optional<Fault> fault = checkForwardSeek(target, source_.tell())) return malformed(*fault);
    source_.seek(target);
    endSegment();
    return -1;
  }
  // In the runtime loader, the end of the section being loaded: on to the
  // segment's end. Decision: the end position is used once, so a later
  // end symchk cannot seek back to it.
  int doEndSymchk() {
    if (depth_ > 0) --depth_;
    if (runtime_ == nullptr || !endPosition_) return -1;
    const long target = runtime_->basePosition + static_cast<long>(*endPosition_);
    endPosition_.reset();
    if (std::optional<Fault> fault = checkForwardSeek(target, source_.tell())) return malformed(*fault);
    leaveSegmentAt(target);
    return -1;
  }

  int doSetdtpl() {
    protectedStore(stack_.at(0), kFunctionName, stack_.at(1));
    stack_.put(1, stack_.at(0));
    stack_.pop();
    return -1;
  }

  // The digits come most significant first. Decision: the loader builds the
  // integer itself, a fixnum when it fits and else a bignum of its
  // significant digits (sign byte 0x80 when negative), instead of the
  // runtime's shift-and-add, whose raw result is an integer only while it
  // stays a fixnum. A single digit is a fixnum of the digit, sign ignored.
  int doInteger() {
    const uint32_t n = operand(0);
    std::vector<uint16_t> digits(n);
    for (uint32_t i = 0; i < n; ++i) digits[i] = static_cast<uint16_t>(reader_.getword());
    if (reader_.ended()) return kTruncated;
    size_t first = 0;
    while (first < digits.size() && digits[first] == 0) ++first;
    const bool negative = n > 1 && operand(1) != 0;
    const size_t significant = digits.size() - first;
    if (significant <= 2) {
      int64_t value = 0;
      for (size_t i = first; i < digits.size(); ++i) value = (value << 16) | digits[i];
      if (negative) value = -value;
      if (fitsFixnum(value)) {
        stack_.push(makeFixnum(static_cast<int32_t>(value)));
        return -1;
      }
    }
    const lispval number = new_lisp_obj(type_code::Bignum, static_cast<uint32_t>(significant), 0);
    *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(number + kKindByte)) = negative ? 0x80 : 0;
    uint16_t* out = reinterpret_cast<uint16_t*>(static_cast<uintptr_t>(number + kBignumDigits));
    for (size_t i = 0; i < significant; ++i) out[i] = digits[digits.size() - 1 - i];
    stack_.push(number);
    return -1;
  }

  int doCleargsyms() {
    if (segmentMade_) simpleVectorElement(record(), seg::kSymtabCount) = makeFixnum(0);
    return -1;
  }
  int doClearsyms() {
    if (segmentMade_) simpleVectorElement(record(), seg::kFsymtabCount) = makeFixnum(0);
    return -1;
  }

  // Decision: in the native loader a gensym symbol not taken fills its
  // slot with nil, keeping later indices aligned without making a symbol
  // (the runtime loader never gets here for one not taken).
  int doGensymSymbol() {
    if (!acts_) return fillTable(true, false);
    if (const int result = pushText(true, caseState_.conversion); result >= 0) return result;
    const lispval name = stack_.at(0);
    if (bootmode != 0 && runtime_) {
      fasl_addob(name, stringLength(name), kUninternedPackage);  // the name stays
    } else if (bootmode != 0) {
      stack_.put(0, addob(name, stringLength(name), kUninternedPackage));
    } else {
      const Characters chars = charactersOf(name);
      stack_.put(0, new_lisp_obj(kSymbolTypeByte, name, sshashOf(chars)));
    }
    return fillTable(true, true);
  }

  struct Characters {
    const uint16_t* data;
    uint32_t count;
  };
  static Characters charactersOf(lispval string) {
    const bool lengthWord = (wordAt(string, kHeaderOffset) & kFixnumLengthBit) != 0;
    return {reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(string + (lengthWord ? -0xa : -0xe))),
            stringLength(string)};
  }
  static uint32_t sshashOf(const Characters& chars);

  int doPrewfunction() {
    const uint32_t n = operand(0);
    const lispval function = new_lisp_obj(type_code::Function, n, kWrapKind);
    protectedStore(function, kFunctionName, stack_.at(0));
    const uint32_t flags = static_cast<uint32_t>(fixnumValue(stack_.at(1)));
    *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(function + kKindByte)) =
        static_cast<uint8_t>(flags);
    *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(function + kFunctionHash)) =
        static_cast<uint8_t>(flags >> 8);
    wordAt(function, kFunctionFrameSize) = stack_.at(2);
    stack_.pop();
    stack_.pop();
    stack_.put(0, function);
    _fix_symdef(function);
    return -1;
  }

  int doPostwfunction() {
    const uint32_t n = operand(0);
    const lispval function = stack_.pop();
    for (uint32_t i = n; i-- > 0;) protectedStore(function, kFunctionConstants + 4 * i, stack_.pop());
    const lispval code = stack_.at(0);
    protectedStore(function, kFunctionCode, code);
    wordAt(function, kFunctionStart) =
        isOther(code) ? code + kCodeVectorCodeOffset : global(kInterpretedEntryGlobal);
    stack_.put(0, function);
    return -1;
  }

  int doPrecons() {
    stack_.push(new_lisp_obj(1, 0, 0));
    return -1;
  }
  int doPostcons() {
    const lispval cell = stack_.pop();
    const lispval tail = stack_.pop();
    car(cell) = stack_.at(0);
    fasl_protect(address(&car(cell)));
    cdr(cell) = tail;
    fasl_protect(address(&cdr(cell)));
    stack_.put(0, cell);
    return -1;
  }
  int doCons() {
    consDown(1);
    return -1;
  }

  int doPreLispVector() {
    stack_.push(new_lisp_obj(operand(1), operand(0), 0));
    return -1;
  }
  int doPostLispVector() {
    const uint32_t n = operand(0);
    const lispval vector = stack_.pop();
    for (uint32_t i = n; i-- > 0;) {
      element(vector, i) = stack_.pop();
      fasl_protect(address(&element(vector, i)));
    }
    stack_.push(vector);
    return -1;
  }

  int storeBelowIntoTop(int32_t offset) {
    const lispval object = stack_.pop();
    protectedStore(object, offset, stack_.at(0));
    stack_.put(0, object);
    return -1;
  }
  int doPostarray() { return storeBelowIntoTop(kArrayData); }
  int doPostmacro() { return storeBelowIntoTop(kClosureTemplate); }

  // Decision: in the native loader a defglobal not taken fills its slot
  // with nil, as a package not taken does: the top then belongs to no item
  // of the skipped section (the runtime loader never gets here for one not
  // taken).
  int doDefglobal() { return fillTable(true, acts_); }
  int doDeflocal() { return fillTable(false, true); }
  int doPop() {
    stack_.pop();
    return -1;
  }

  // Pushes onto the loading thread's value of the symbol: its binding's
  // cell when it has one (a binding cell may be old: the store is guarded).
  int doPushData() {
    const lispval cell = new_lisp_obj(1, 0, 0);
    lispval* value = small_services::threadSymbolLocative(thread_, stack_.at(1));
    car(cell) = stack_.at(0);
    cdr(cell) = *value;
    *value = cell;
    fasl_protect(address(value));
    stack_.pop();
    stack_.pop();
    return -1;
  }

  int doFunctionGroup() {
    if (global(kFunctionGroupSwitchGlobal) != 0 && global(kFunctionGroupSwitchGlobal) != nilval) {
      fix_fwrap(stack_.at(0));
      if (!runtime_) nfgroup(stack_.at(0));  // the runtime loader registers no group
    }
    stack_.pop();
    return -1;
  }

  int doPreclosure() {
    const lispval closure = new_lisp_obj(type_code::Closure, operand(0), 0);
    *reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(closure + kKindByte)) =
        static_cast<uint8_t>(fixnumValue(stack_.at(0)));
    stack_.put(0, closure);
    return -1;
  }
  int doPostclosure() {
    const uint32_t n = operand(0);
    const lispval closure = stack_.pop();
    for (uint32_t i = n; i-- > 0;) protectedStore(closure, kClosureSlots + 4 * i, stack_.pop());
    protectedStore(closure, kClosureEnvironment, stack_.pop());
    protectedStore(closure, kClosureTemplate, stack_.at(0));
    stack_.put(0, closure);
    return -1;
  }

  int doPick() {
    const lispval picked = stack_.at(operand(0));
    stack_.push(picked);
    return -1;
  }

  int doSkipRaw() {
    source_.skip(operands_.rawBytes);
    return -1;
  }

  // Objects a file asks for must fit the heap's size limit.
  const Limits limits_{maxheapsize};

  std::FILE* stream_;
  ByteSource& source_;
  FaslReader reader_;
  lispval* cell_;
  lispval thread_;
  ItemStack& stack_;
  uint32_t segmentBase_ = 0;
  CheckedStack checked_;
  ItemOperands operands_;
  uint32_t code_ = 0;
  bool acts_ = false;
  bool boundary_ = true;
  bool segmentMade_ = false;
  bool olderRelease_ = false;  // the mismatch flag
  uint8_t icsFlags_ = 0;
  uint8_t machineKind_ = 0;
  int32_t depth_ = 0;
  CaseModeState caseState_ = startingCaseMode();
  long segmentStart_ = 0;
  uint32_t segmentLength_ = 0;
  uint32_t entryHeight_ = 0;
  uint32_t codeBytes_ = 0;
  // The runtime loader's call.
  const RuntimeLoad* runtime_ = nullptr;
  FaslStreamSource* streamSource_ = nullptr;
  CellLoadStack* cells_ = nullptr;
  std::optional<uint32_t> endPosition_;
  bool endByte_ = false;
};

uint32_t FaslItemLoader::sshashOf(const Characters& chars) {
  return sshash(chars.data, chars.count);
}

const FaslItemLoader::CodedAction FaslItemLoader::kActions[] = {
    {1, &FaslItemLoader::doDone},
    {2, &FaslItemLoader::doNil},
    {3, &FaslItemLoader::doSymbol},
    {4, &FaslItemLoader::doString},
    {5, &FaslItemLoader::doList},
    {6, &FaslItemLoader::doListStar},
    {7, &FaslItemLoader::doArgumentSymbol},
    {8, &FaslItemLoader::doCodeVector},
    {9, &FaslItemLoader::doIcsFlags},
    {10, &FaslItemLoader::doRestruct},
    {11, &FaslItemLoader::doSetcode},
    {12, &FaslItemLoader::doSetd},
    {13, &FaslItemLoader::doSetbcode},
    {15, &FaslItemLoader::doEvalit},
    {16, &FaslItemLoader::doSetformals},
    {17, &FaslItemLoader::doCharacter},
    {18, &FaslItemLoader::doDouble},
    {19, &FaslItemLoader::doSetcframeSize},
    {20, &FaslItemLoader::doPackage},
    {21, &FaslItemLoader::doSingle},
    {22, &FaslItemLoader::doVector},
    {23, &FaslItemLoader::doBignum},
    {24, &FaslItemLoader::doFixnum},
    {25, &FaslItemLoader::doRatio},
    {26, &FaslItemLoader::doComplex},
    {27, &FaslItemLoader::doCasemode},
    {29, &FaslItemLoader::doNconc},
    {30, &FaslItemLoader::doRawVector},
    {33, &FaslItemLoader::doSymget},
    {34, &FaslItemLoader::doEvallispobj},
    {36, &FaslItemLoader::doArrayHeader},
    {37, &FaslItemLoader::doCodeVector},
    {38, &FaslItemLoader::doMarkedSingle},
    {39, &FaslItemLoader::doMakemacro},
    {40, &FaslItemLoader::doBfunction},
    {41, &FaslItemLoader::doCversion},
    {42, &FaslItemLoader::doMachineId},
    {43, &FaslItemLoader::doSetlocalSize},
    {44, &FaslItemLoader::doTableOfContents},
    {45, &FaslItemLoader::doSetdpl},
    {47, &FaslItemLoader::doWfunction},
    {48, &FaslItemLoader::doFcnflags},
    {49, &FaslItemLoader::doMarkedDouble},
    {50, &FaslItemLoader::doBeginSymchk},
    {51, &FaslItemLoader::doEndSymchk},
    {52, &FaslItemLoader::doPureCodeVector},
    {53, &FaslItemLoader::doSetdtpl},
    {54, &FaslItemLoader::doFuncallit},
    {59, &FaslItemLoader::doInteger},
    {60, &FaslItemLoader::doGensymget},
    {63, &FaslItemLoader::doCleargsyms},
    {64, &FaslItemLoader::doClearsyms},
    {65, &FaslItemLoader::doGensymSymbol},
    {67, &FaslItemLoader::doPrewfunction},
    {68, &FaslItemLoader::doPostwfunction},
    {69, &FaslItemLoader::doPrecons},
    {70, &FaslItemLoader::doPostcons},
    {71, &FaslItemLoader::doCons},
    {72, &FaslItemLoader::doPreLispVector},
    {73, &FaslItemLoader::doPostLispVector},
    {74, &FaslItemLoader::doPostarray},
    {75, &FaslItemLoader::doPostmacro},
    {76, &FaslItemLoader::doDefglobal},
    {77, &FaslItemLoader::doDeflocal},
    {78, &FaslItemLoader::doPop},
    {79, &FaslItemLoader::doPushData},
    {81, &FaslItemLoader::doFunctionGroup},
    {82, &FaslItemLoader::doPreclosure},
    {83, &FaslItemLoader::doPostclosure},
    {84, &FaslItemLoader::doPick},
    {85, &FaslItemLoader::doSetcount},
    {87, &FaslItemLoader::doFunctionGroup},
    {88, &FaslItemLoader::doSkipRaw},
};
const std::array<FaslItemLoader::Action, kItemCodes> FaslItemLoader::kActionByCode = [] {
  std::array<Action, kItemCodes> table{};
  for (const CodedAction& entry : kActions) table[entry.code] = entry.action;
  return table;
}();

}  // namespace

}  // namespace lisp::fasl

namespace lisp::fasl {
int runRuntimeLoader(FaslInputStream& stream, lispval* cell, const RuntimeLoad& load,
                     lispval thread) {
  FaslStreamSource source(stream, load.basePosition);
  CellLoadStack stack(thread);
  return FaslItemLoader(source, stack, cell, load, thread).run();
}
}  // namespace lisp::fasl

extern "C" int libfasl(std::FILE* stream, lisp::lispval* segmentCell, lisp::lispval linkValue,
                       lisp::lispval thread) {
  lisp::fasl::StdioSource source(stream);
  lisp::fasl::SysvectorItemStack stack(thread);
  return lisp::fasl::FaslItemLoader(stream, source, stack, segmentCell, linkValue, thread).run();
}
