// Jettisoned functions through the function-fault entries, with a stand-in
// for the code file's reader: the code comes back, the function is entered
// again as it was called; a failed read is error 51 and enters nothing.
// Also residentfunction, dump_codevectors and original_fcn_codevec.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/gc/jetcode.h"
#include "runtime/rs/call_glue.h"
#include "runtime/rs/function_fault_services.h"
#include "runtime/rs/tests/calling_protocol_fixture.h"
#include "testing/captured_output.h"

extern "C" {
extern uint32_t probe_code_vector_block[];
extern uint32_t probe_code_vector_block_2[];
}

namespace calling_protocol_test {
namespace {

constexpr int32_t kFaultEntry1 = 0x1f7;
constexpr int32_t kFaultEntry2 = 0x1fb;
constexpr int32_t kResidentFunction = 0x2df;
constexpr int32_t kDumpCodeVectors = 0x2db;
constexpr int32_t kOriginalCodeVector = 0x2ab;
constexpr int32_t kNewSymbol = 0x127;
constexpr int32_t kEmptyKeySymbol = -0x1ad;
constexpr int32_t kOriginalTableSymbol = -0x1d1;
// Error code that the first fault entry reports, as a fixnum in eax, when the page-in does not
// answer with a code vector.
constexpr uint32_t kPageInFailed = 51;
// Place in the code file, stored as a fixnum in word -2 of a jettisoned function. The page-in must
// receive it unboxed, as 12.
constexpr int32_t kPlace = 12;

// The stand-in code file: what it answers and what it was asked.
struct CodeFile {
  // Returned unchanged by every page-in, so a test chooses success or failure by setting it.
  // calls, place and name record the last request.
  lispval answer = 0;
  uint32_t calls = 0, place = 0, name = 0;
};
// A global because code_vector_page_in is a plain function pointer with no context. SetUp clears
// it before each test.
CodeFile codeFile;
lispval pageInFromTheStandIn(uint32_t place, uint32_t name) {
  ++codeFile.calls;
  codeFile.place = place;
  codeFile.name = name;
  return codeFile.answer;
}

class FunctionFaults : public CallingProtocolHeap {
 protected:
  // Builds the name: a four-word simple string of length 3, and a symbol whose word -7 points at
  // it. The tests expect the page-in to receive the string's address plus 8, which is past its
  // header and length words.
  void SetUp() override {
    CallingProtocolHeap::SetUp();
    codeFile = CodeFile{};
    code_vector_page_in = pageInFromTheStandIn;
    nameCharacters_ = arenaWords(4);
    nameCharacters_[0] = lisp::type_code::SimpleString;
    nameCharacters_[1] = makeFixnum(3);
    name_ = symbol();
    lisp::wordAt(name_, -7) = lisp::wordOf(nameCharacters_, lisp::Tag::Other);
  }
  void TearDown() override {
    code_vector_page_in = pageinfcn;
    CallingProtocolHeap::TearDown();
  }
  // A function whose code vector went to the code file at kPlace.
  lispval jettisoned(void (*start)()) {
    // A fixnum place in word -2, where a paged-in function holds its code vector, marks the
    // function as jettisoned. Word -6 supplies the name that is passed to the page-in.
    const lispval function = objects_->makeFunction(addressOf(start));
    lisp::wordAt(function, -2) = makeFixnum(kPlace);
    lisp::wordAt(function, -6) = name_;
    return function;
  }
  LispCallSetup callOf(int32_t entry, lispval function) {
    // Three arguments: 1 and 2 arrive as eax and edx, 3 sits in stack slot 2, and ecx carries the
    // count 3. Frame slot 0x18 holds name_ so the entered call can be checked for the same caller
    // frame.
    LispCallSetup setup = setupFor(entry, makeFixnum(1), makeFixnum(2), 3);
    setup.esi = function;
    setup.stack[2] = makeFixnum(3);
    setup.frame[frameIndex(0x18)] = name_;
    return setup;
  }
  static lispval codeVector(uint32_t* block) { return addressOf(block) + 0x12; }

  uint32_t* nameCharacters_ = nullptr;
  lispval name_ = 0;
};

TEST_F(FunctionFaults, EntriesPageTheCodeInAndEnterItAsCalled) {
  const struct {
    const char* name;
    int32_t entry;
    void (*start)();
    uint32_t* block;
  } cases[] = {
      {"entry 1", kFaultEntry1, functionfault, probe_code_vector_block},
      {"entry 2 enters at start + 6", kFaultEntry2, functionfault_2, probe_code_vector_block_2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const lispval function = jettisoned(c.start);
    // The answer is the block's code vector, so the page-in succeeds.
    codeFile = CodeFile{codeVector(c.block)};
    // The recorder returns fixnum 5 as the entered function's value. The fault entry must hand it
    // back unchanged in eax.
    testing_support::resetRecorder(makeFixnum(5));
    const LispCallResult result = call(callOf(c.entry, function));
    EXPECT_EQ(codeFile.calls, 1u);
    EXPECT_EQ(codeFile.place, static_cast<uint32_t>(kPlace));
    EXPECT_EQ(codeFile.name, addressOf(nameCharacters_) + 8);
    // After the page-in, word -2 holds the code vector and word -0xe is re-pointed at code vector
    // minus 0xe.
    EXPECT_EQ(lisp::wordAt(function, -2), codeVector(c.block));
    EXPECT_EQ(lisp::wordAt(function, -0xe), codeVector(c.block) - 0xe);
    EXPECT_EQ(threadWord(lisp::thread_record::kLeafCallStack), nil());
    ASSERT_EQ(lisp_recorder_log.count, 1u);
    const RecordedCall& entered = lisp_recorder_log.calls[0];
    EXPECT_EQ(entered.esi, function);
    EXPECT_EQ(entered.ecx, 3u);
    EXPECT_EQ(entered.eax, makeFixnum(1));
    EXPECT_EQ(entered.edx, makeFixnum(2));
    EXPECT_EQ(entered.stack[2], makeFixnum(3));
    EXPECT_EQ(entered.callerFrame[frameIndex(0x18)], name_);
    EXPECT_EQ(entered.callerFrame[frameIndex(4)],
              kCallerFunction);  // entered from the caller itself
    EXPECT_EQ(result.eax, makeFixnum(5));
  }
}

TEST_F(FunctionFaults, AFailedPageInIsError51AndEntersNothing) {
  // A fixnum and nil are both answers that are not code vectors. Each one must raise error 51 with
  // (answer . function) in edx, and the recorder sees only that error call.
  for (lispval answer : {makeFixnum(2), nil()}) {
    SCOPED_TRACE(answer);
    const lispval function = jettisoned(functionfault);
    codeFile.answer = answer;
    testing_support::resetRecorder(kErrorValue);
    const LispCallResult result = call(callOf(kFaultEntry1, function));
    ASSERT_EQ(lisp_recorder_log.count, 1u);
    const RecordedCall& error = lisp_recorder_log.calls[0];
    EXPECT_EQ(error.eax, makeFixnum(kPageInFailed));
    ASSERT_TRUE(lisp::isCons(error.edx));
    EXPECT_EQ(lisp::car(error.edx), answer);
    EXPECT_EQ(lisp::cdr(error.edx), function);
    EXPECT_EQ(lisp::wordAt(function, -2), makeFixnum(kPlace));  // still jettisoned
    EXPECT_EQ(result.eax, kErrorValue);
  }
}

TEST_F(FunctionFaults, WithoutACodeFileThePageInCannotOpenIt) {
  // The real reader with no code file. With a nil name the file address is 0, and the error's car
  // is kReloadCannotOpen.
  code_vector_page_in = pageinfcn;
  const lispval function = jettisoned(functionfault);
  lisp::wordAt(function, -6) = nil();  // no name: address 0
  testing_support::resetRecorder(kErrorValue);
  call(callOf(kFaultEntry1, function));
  ASSERT_EQ(lisp_recorder_log.count, 1u);
  EXPECT_EQ(lisp::car(lisp_recorder_log.calls[0].edx), jetcode::kReloadCannotOpen);
}

// The jettisoned function ends at codeVector(block) - 0xe = block + 0x12 - 0xe = block + 4. The
// resident function was made to start at block + 4. So both must agree, and only the jettisoned
// one costs a page-in.
TEST_F(FunctionFaults, ResidentFunctionPagesInOnlyAJettisonedFunction) {
  codeFile.answer = codeVector(probe_code_vector_block);
  const lispval jettisonedFunction = jettisoned(functionfault);
  const lispval resident = objects_->makeFunction(addressOf(probe_code_vector_block) + 4);
  for (lispval function : {jettisonedFunction, resident}) {
    codeFile.calls = 0;
    const LispCallResult result = call(setupFor(kResidentFunction, function, 0, 1));
    // residentfunction returns its argument in both cases.
    EXPECT_EQ(result.eax, function);
    EXPECT_EQ(codeFile.calls, function == resident ? 0u : 1u);
    EXPECT_EQ(lisp::wordAt(function, -0xe), addressOf(probe_code_vector_block) + 4);
  }
}

// Without a path a dump cannot be opened: the writer's error bits come back as they are.
TEST_F(FunctionFaults, DumpCodeVectorsReturnsTheWritersWordUnconverted) {
  LispCallSetup setup = setupFor(kDumpCodeVectors, nil(), nil(), 3);
  // The third argument, t, goes on the stack.
  setup.stack[2] = t();
  // The dump's output is captured so it does not reach the test log.
  testing_support::captureStdout();
  const uint32_t answer = call(setup).eax;
  testing_support::capturedStdout();
  EXPECT_EQ(answer, jetcode::kOpenFailed);
}

TEST_F(FunctionFaults, OriginalCodeVectorIsLookedUpInTheThreadsTable) {
  const lispval empty = symbol();
  // A fresh symbol whose value cell (word -0x13) holds the empty-key marker, bound as the global
  // under kEmptyKeySymbol.
  const lispval emptySymbol = call(setupFor(kNewSymbol, nil(), makeFixnum(0), 2)).eax;
  lisp::wordAt(emptySymbol, -0x13) = empty;
  global(kEmptyKeySymbol) = emptySymbol;
  // A second fresh symbol whose value cell holds the table under test, set separately in each
  // case.
  const lispval tableSymbol = call(setupFor(kNewSymbol, nil(), makeFixnum(0), 2)).eax;
  global(kOriginalTableSymbol) = tableSymbol;

  const lispval wrapped = objects_->makeFunction(0);
  lisp::wordAt(wrapped, -0xa) = 4u << 8;  // serial 4: slot 1 of 3
  const lispval other = objects_->makeFunction(0);
  const auto vectorOf = [&](std::vector<uint32_t> elements) {
    uint32_t* words = arenaWords(static_cast<uint32_t>(elements.size()) + 2);
    words[0] = lisp::type_code::SimpleVector;
    words[1] = makeFixnum(static_cast<int32_t>(elements.size()));
    for (size_t i = 0; i < elements.size(); ++i) words[2 + i] = elements[i];
    return lisp::wordOf(words, lisp::Tag::Other);
  };
  const lispval oldCode = codeVector(probe_code_vector_block);
  // A structure with the keys vector in word 1 and a parallel values vector in word 8. Only slot 1
  // has a key, wrapped, which maps to oldCode.
  const lispval table = arenaObject({lisp::type_code::Structure, vectorOf({empty, wrapped, empty}),
                                     0, 0, 0, 0, 0, 0, vectorOf({nil(), oldCode, nil()})});
  // Every key is other and no slot is empty, so looking up wrapped must end with nil.
  const lispval fullTable =
      arenaObject({lisp::type_code::Structure, vectorOf({other, other, other}), 0, 0, 0, 0, 0, 0,
                   vectorOf({oldCode, oldCode, oldCode})});
  // The unbound marker as the table value, expected to give nil like no table at all.
  const lispval unbound = global(lisp::nil_block::global::kUnboundMarker);
  const struct {
    const char* name;
    lispval tableValue;
    lispval function;
    lispval expected;
  } cases[] = {
      {"found", table, wrapped, oldCode},
      {"not in the table", table, other, nil()},
      {"a full table without it", fullTable, wrapped, nil()},
      {"no table", nil(), wrapped, nil()},
      {"unbound", unbound, wrapped, nil()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Installs this case's table in the table symbol's value cell before the lookup.
    lisp::wordAt(tableSymbol, -0x13) = c.tableValue;
    EXPECT_EQ(call(setupFor(kOriginalCodeVector, c.function, 0, 1)).eax, c.expected);
  }
}

}  // namespace
}  // namespace calling_protocol_test
