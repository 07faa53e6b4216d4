// lisp_apply, applyn and fwrap_apply through their entry slots: the callee
// (the recorder) must see the spread arguments in order, the count, and the
// frame words the call sets; errors hand back their value and call nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/rs/runtime_routines.h"
#include "runtime/rs/tests/calling_protocol_fixture.h"
#include "runtime/rs/thread_record.h"

extern "C" {
// Entered as the call target in the applyn test. It reads the four words declared below, which are
// set before each call.
void applyn_probe();
void wrong_entry_probe();
// Its address plus 0x12 is stored as the code vector of the compiled functions, so entering that
// function's own code has to reach this block.
extern uint32_t probe_code_vector_block[];
// Written before each applyn_probe call: the function it applies, the two byte offsets into the
// caller's argument words, and the closure word the callee's caller frame is expected to hold at
// 0x14.
extern uint32_t applyn_probe_function, applyn_probe_from, applyn_probe_to, applyn_probe_closure;
}

namespace calling_protocol_test {
namespace {

// Positive values are routine offsets given to setupFor. The negative ones index global():
// FwrapApply points them at a probe or the recorder, or checks that they are left alone.
constexpr int32_t kLispApply = 0x53;
constexpr int32_t kFwrapApply = 0x1cb;
constexpr int32_t kCompToInterp = -0x1f1;
constexpr int32_t kCompToByte = -0x285;
constexpr int32_t kIllegalCall = -0x1ed;
constexpr int32_t kClosureEntry = -0x1b9;
// Error codes compared with what the recorder was signalled.
constexpr uint32_t kNotAFunction = 24;
constexpr uint32_t kBadApplyList = 33;
constexpr uint32_t kTooFewApplyArguments = 49;
// Stored in the caller's frame at 0x14 so each test can check what the callee's caller frame holds
// there. wrapApply passes this value plus 4 as its first argument.
constexpr uint32_t kCallerClosure = makeFixnum(0x5550);

class Apply : public CallingProtocolHeap {
 protected:
  // Consecutive fixnums; fixnums(3, 4) gives 3, 4, 5, 6.
  std::vector<lispval> fixnums(int from, int count) {
    std::vector<lispval> items;
    for (int i = 0; i < count; ++i) items.push_back(makeFixnum(from + i));
    return items;
  }
  // The arguments the recorded call received, in order.
  static std::vector<uint32_t> argumentsOf(const RecordedCall& call) {
    // Argument 0 comes from eax and argument 1 from edx. Argument i from 2 on is read at stack[i],
    // so stack[0] and stack[1] are never looked at. With ecx 0 the vector is empty.
    std::vector<uint32_t> arguments;
    for (uint32_t i = 0; i < call.ecx; ++i)
      arguments.push_back(i == 0 ? call.eax : i == 1 ? call.edx : call.stack[i]);
    return arguments;
  }
  // lisp_apply with eax = function and the further arguments.
  LispCallResult apply(lispval function, const std::vector<lispval>& rest) {
    // The count includes the function itself, so an empty rest is a one-argument call.
    LispCallSetup setup = setupFor(kLispApply, function, 0, static_cast<uint32_t>(rest.size() + 1));
    // rest[i] is argument i + 1, because the function is argument 0. So rest[0] goes in edx and
    // the others go at stack[i + 1], matching argumentsOf's layout.
    for (size_t i = 0; i < rest.size(); ++i) {
      if (i == 0)
        setup.edx = rest[0];
      else
        setup.stack[i + 1] = rest[i];
    }
    // Marks the caller's frame, so the callee's caller frame can be checked for this word at 0x14.
    setup.frame[frameIndex(0x14)] = kCallerClosure;
    return call(setup);
  }
};

// Cases include an empty spread list, a list-only call and lists of 40 or more, all numbered so
// the callee sees 1 to total in order.
TEST_F(Apply, SpreadsTheListAfterTheFixedArguments) {
  const struct {
    const char* name;
    std::vector<lispval> fixed;
    int listLength;
  } cases[] = {
      {"f 1 2 '(3 4)", {makeFixnum(1), makeFixnum(2)}, 2},
      {"f '()", {}, 0},
      {"f 1 '()", {makeFixnum(1)}, 0},
      {"f '(1)", {}, 1},
      {"f '(1 ... 40)", {}, 40},
      {"f 1 2 3 '(4 ... 45)", {makeFixnum(1), makeFixnum(2), makeFixnum(3)}, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::resetRecorder(makeFixnum(5));
    std::vector<lispval> rest = c.fixed;
    // The list continues the fixed numbering. With fixed 1 and 2 and a length of 2, the list is (3
    // 4) and the callee sees 1 2 3 4.
    const int first = static_cast<int>(c.fixed.size()) + 1;
    rest.push_back(list(fixnums(first, c.listLength)));
    const LispCallResult result = apply(recorderFunction_, rest);
    ASSERT_EQ(lisp_recorder_log.count, 1u);
    const RecordedCall& callee = lisp_recorder_log.calls[0];
    // For "f 1 2 3 '(4 ... 45)" this is 3 + 42 = 45 arguments.
    const uint32_t total = static_cast<uint32_t>(c.fixed.size()) + c.listLength;
    EXPECT_EQ(callee.ecx, total);
    EXPECT_EQ(argumentsOf(callee), fixnums(1, static_cast<int>(total)));
    EXPECT_EQ(callee.esi, recorderFunction_);
    EXPECT_EQ(callee.callerFrame[frameIndex(0x14)], kCallerClosure);
    EXPECT_EQ(callee.callerFrame[frameIndex(0x4)], lisp::nil_block::marker::kRuntimeRoutine);
    EXPECT_EQ(result.eax, makeFixnum(5));
    EXPECT_EQ(result.carry, 0u);
    // The caller's function register comes back as it was before the call.
    EXPECT_EQ(result.esi, kCallerFunction);
  }
}

// Through a symbol, the caller frame's 0x18 word holds the symbol itself.
TEST_F(Apply, CallsSymbolsThroughTheirFunctionAndPassesSeveralValuesBack) {
  testing_support::resetRecorder(0);
  // Makes the recorder return three values, 7, 8 and a third. A carry of 1 and ecx 3 on return
  // show that they reach the caller.
  testing_support::setRecorderValues(3, makeFixnum(7), makeFixnum(8));
  const LispCallResult result = apply(recorderSymbol_, {makeFixnum(1), list({makeFixnum(2)})});
  ASSERT_EQ(lisp_recorder_log.count, 1u);
  EXPECT_EQ(lisp_recorder_log.calls[0].callerFrame[frameIndex(0x18)], recorderSymbol_);
  EXPECT_EQ(argumentsOf(lisp_recorder_log.calls[0]), fixnums(1, 2));
  EXPECT_EQ(result.carry, 1u);
  EXPECT_EQ(result.ecx, 3u);
  EXPECT_EQ(result.eax, makeFixnum(7));
  EXPECT_EQ(result.edx, makeFixnum(8));
  // Sets the recorder back to a single value at the end of the test.
  testing_support::resetRecorder(0);
}

TEST_F(Apply, ABadListOrTooFewArgumentsIsAnErrorWhoseValueComesBack) {
  // (1 2 . 3).
  const lispval dotted = list({makeFixnum(1), makeFixnum(2)}, makeFixnum(3));
  const lispval circular = list({makeFixnum(1), makeFixnum(2), makeFixnum(3)});
  lisp::cdr(lisp::cdr(lisp::cdr(circular))) = circular;  // (1 2 3 1 2 3 ...)
  const lispval loopAtTwo = list({makeFixnum(1), makeFixnum(2)});
  // The second cons's cdr points to itself, so the loop starts after the first element.
  lisp::cdr(lisp::cdr(loopAtTwo)) = lisp::cdr(loopAtTwo);
  const lispval selfLoop = list({makeFixnum(1)});
  lisp::cdr(selfLoop) = selfLoop;
  const struct {
    const char* name;
    std::vector<lispval> rest;
    Signalled expected;
  } cases[] = {
      {"dotted", {makeFixnum(0), dotted}, error(kBadApplyList, dotted)},
      {"circular", {circular}, error(kBadApplyList, circular)},
      {"circular from its second cons", {loopAtTwo}, error(kBadApplyList, loopAtTwo)},
      {"circular cons", {selfLoop}, error(kBadApplyList, selfLoop)},
      {"an atom", {makeFixnum(4)}, error(kBadApplyList, makeFixnum(4))},
      {"one argument", {}, error(kTooFewApplyArguments, makeFixnum(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::resetRecorder(kErrorValue);
    const LispCallResult result = apply(recorderFunction_, c.rest);
    // Exactly one signal, with the whole list or atom as datum, never a tail of it. The recorder's
    // return value, kErrorValue, is what the caller gets back.
    EXPECT_EQ(recorded(), std::vector<Signalled>{c.expected});
    EXPECT_EQ(result.eax, kErrorValue);
    EXPECT_EQ(result.carry, 0u);
  }
}

TEST_F(Apply, ASpreadPastTheStackLimitIsReportedAsStackOverflow) {
  testing_support::resetRecorder(kErrorValue);
  // Set high enough that spreading even three elements crosses it. The signal checked is fixnum
  // 1000 with t.
  threadWord(lisp::thread_record::kStackLimit) = 0xfffffff0;  // every spread passes it
  const LispCallResult result = apply(recorderFunction_, {list(fixnums(1, 3))});
  // Set back to 0 before the checks, so a failing expectation still leaves the thread word
  // cleared.
  threadWord(lisp::thread_record::kStackLimit) = 0;
  EXPECT_EQ(recorded(), std::vector<Signalled>({{makeFixnum(1000), t()}}));
  EXPECT_EQ(result.eax, kErrorValue);
}

// The limit the thread ran the overflow's report under.
uint32_t g_reportThread = 0;
uint32_t g_limitInReport = 0;
void noteLimitInReport() {
  // Runs inside the recorder's call, so it captures the limit in force during the report, not
  // before or after it.
  g_limitInReport = lisp::wordAt(g_reportThread, lisp::thread_record::kStackLimit);
}

// The overflow's report of a spread runs under a lowered limit, within the
// stack, as the stack-overflow trap's does (so the report's own runaway is
// found, not the guard page), and the limit goes back when it returns.
TEST_F(Apply, ASpreadsOverflowIsReportedUnderALoweredLimit) {
  constexpr uint32_t kLimit = 0xfffffff0;  // every spread passes it
  g_reportThread = thread_;
  lisp_recorder_observer = noteLimitInReport;
  // A symbol whose function is the observing recorder is placed in the condition global, so the
  // overflow's report passes through the observer.
  const lispval observing =
      objects_->makeSymbol(objects_->makeFunction(testing_support::observingRecorderAddress()));
  global(kConditionSymbol) = observing;
  // A floor of 0 leaves room for the limit to be lowered.
  threadWord(lisp::thread_record::kStackFloor) = 0;
  threadWord(lisp::thread_record::kStackLimit) = kLimit;
  g_limitInReport = 0;
  testing_support::resetRecorder(kErrorValue);
  const LispCallResult result = apply(recorderFunction_, {list(fixnums(1, 3))});
  // Read before the limit is cleared, to see what the call left behind.
  const uint32_t limitAfter = threadWord(lisp::thread_record::kStackLimit);
  threadWord(lisp::thread_record::kStackLimit) = 0;
  lisp_recorder_observer = nullptr;
  EXPECT_EQ(recorded(), std::vector<Signalled>({{makeFixnum(1000), t()}}));
  EXPECT_EQ(result.eax, kErrorValue);
  // The address of this test's frame is a point on the stack the report ran on. The lowered limit
  // must lie below it.
  const uint32_t below = addressOf(__builtin_frame_address(0));
  EXPECT_LT(g_limitInReport, below) << "lowered below the stack pointer";
  EXPECT_EQ(limitAfter, kLimit) << "given back";
}

// from and to are byte offsets into the caller's six argument words, 4 bytes each. The case 4 to
// 12 takes words 1 and 2, fixnums 2 and 3. When to is not above from, nothing is spread.
TEST_F(Apply, ApplynSpreadsTheCallersOwnArgumentWords) {
  const struct {
    const char* name;
    uint32_t from, to;
    std::vector<lispval> expected;  // after the fixed argument 100
  } cases[] = {
      {"all six", 0, 24, fixnums(1, 6)},      {"two from the second", 4, 12, fixnums(2, 2)},
      {"stacked only", 8, 24, fixnums(3, 4)}, {"to equals from", 8, 8, {}},
      {"to below from", 12, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::resetRecorder(makeFixnum(5));
    applyn_probe_function = recorderFunction_;
    applyn_probe_from = c.from;
    applyn_probe_to = c.to;
    applyn_probe_closure = kCallerClosure;
    // Routine 0 is replaced by the probe as target. The caller's arguments are 1 in eax, 2 in edx,
    // and 3 to 6 on the stack.
    LispCallSetup setup = setupFor(0, makeFixnum(1), makeFixnum(2), 6);
    setup.target = addressOf(applyn_probe);
    for (int i = 2; i < 6; ++i) setup.stack[i] = makeFixnum(i + 1);
    const LispCallResult result = call(setup);
    ASSERT_EQ(lisp_recorder_log.count, 1u);
    const RecordedCall& callee = lisp_recorder_log.calls[0];
    // Every case expects the fixnum 100 as the callee's first argument, ahead of the spread words.
    std::vector<uint32_t> expected{makeFixnum(100)};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(argumentsOf(callee), expected);
    EXPECT_EQ(callee.callerFrame[frameIndex(0x14)], kCallerClosure);
    EXPECT_EQ(result.eax, makeFixnum(5));
  }
}

TEST_F(Apply, ApplynWithoutItsTwoOffsetsIsError49) {
  testing_support::resetRecorder(kErrorValue);
  // applyn reached directly with only two arguments, so it has no offsets. The error's datum is
  // that count, 2.
  LispCallSetup setup = setupFor(0x177, recorderFunction_, makeFixnum(0), 2);
  const LispCallResult result = call(setup);
  EXPECT_EQ(recorded(), std::vector<Signalled>{error(kTooFewApplyArguments, makeFixnum(2))});
  EXPECT_EQ(result.eax, kErrorValue);
}

class FwrapApply : public Apply {
 protected:
  void SetUp() override {
    Apply::SetUp();
    // Any entry a case does not expect leads to the wrong-entry probe, not the recorder. Each case
    // redirects only the one slot it expects, and only for its own call.
    for (int32_t entry : {kCompToInterp, kCompToByte, kIllegalCall})
      global(entry) = routineAddress(wrong_entry_probe);
  }
  lispval functionOfKind(uint8_t kind, lispval codeVector) {
    // The header is overwritten with the Function type and the given kind byte. The word at -2 is
    // set to the code vector that a compiled kind is entered through.
    const lispval function = objects_->makeFunction(0);
    lisp::wordAt(function, lisp::kHeaderOffset) = lisp::headerWord(lisp::type_code::Function, kind);
    lisp::wordAt(function, -2) = codeVector;
    return function;
  }
  lispval closureOfKind(uint8_t kind, lispval templateFunction) {
    // Four words: header with the kind, 0, the template function, nil. The plain closure case
    // enters through its template, recorderFunction_.
    return arenaObject(
        {lisp::headerWord(lisp::type_code::Closure, kind), 0, templateFunction, nil()});
  }
  LispCallResult wrapApply(lispval function, lispval source, int32_t count) {
    // Five arguments: kCallerClosure + 4 in eax, the function in edx, then the source, 77 and the
    // count. Non-closure cases expect the eax word to show up in the caller frame's 0x14 slot.
    LispCallSetup setup = setupFor(kFwrapApply, kCallerClosure + 4, function, 5);
    setup.stack[2] = source;
    setup.stack[3] = makeFixnum(77);
    setup.stack[4] = makeFixnum(count);
    return call(setup);
  }
};

// Kinds 0x80 go to their own code vector, 0xc8 through kCompToByte, 0x48 through kCompToInterp,
// and macro or special-operator closures through kIllegalCall. A plain closure runs its template
// with the closure in the 0x14 slot.
TEST_F(FwrapApply, EntersTheCodeTheKindOfTheFunctionSelects) {
  const lispval codeVector = addressOf(probe_code_vector_block) + 0x12;
  const lispval compiled = functionOfKind(0x80, codeVector);
  const lispval byteCompiled = functionOfKind(0xc8, nil());
  const lispval interpreted = functionOfKind(0x48, nil());
  const lispval macro = closureOfKind(0x20, recorderFunction_);
  const lispval special = closureOfKind(0x10, recorderFunction_);
  const lispval closure = closureOfKind(0, recorderFunction_);
  const lispval named = symbol(compiled);
  const struct {
    const char* name;
    lispval function;
    int32_t entryGlobal;  // 0: the function's own code
    lispval esi, symbolSlot, closureSlot;
  } cases[] = {
      {"compiled code", compiled, 0, compiled, nil(), kCallerClosure + 4},
      {"through a symbol", named, 0, compiled, named, kCallerClosure + 4},
      {"byte-compiled", byteCompiled, kCompToByte, byteCompiled, nil(), kCallerClosure + 4},
      {"interpreted", interpreted, kCompToInterp, interpreted, nil(), kCallerClosure + 4},
      {"macro", macro, kIllegalCall, macro, nil(), kCallerClosure + 4},
      {"special operator", special, kIllegalCall, special, nil(), kCallerClosure + 4},
      {"closure", closure, kClosureEntry, recorderFunction_, nil(), closure},
  };
  const lispval arguments = list(fixnums(1, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved so that no case, the closure one included, can be seen rewriting the closure-entry
    // slot.
    const uint32_t closureEntry = global(kClosureEntry);
    // The own-code and closure cases redirect nothing. Any other case points its slot at the
    // recorder for this call only and sets it back right after.
    if (c.entryGlobal && c.entryGlobal != kClosureEntry)
      global(c.entryGlobal) = testing_support::recorderAddress();
    testing_support::resetRecorder(makeFixnum(5));
    const LispCallResult result = wrapApply(c.function, arguments, 3);
    if (c.entryGlobal && c.entryGlobal != kClosureEntry)
      global(c.entryGlobal) = routineAddress(wrong_entry_probe);
    EXPECT_EQ(global(kClosureEntry), closureEntry);
    ASSERT_EQ(lisp_recorder_log.count, 1u);
    const RecordedCall& callee = lisp_recorder_log.calls[0];
    EXPECT_EQ(argumentsOf(callee), fixnums(1, 3));
    EXPECT_EQ(callee.esi, c.esi);
    EXPECT_EQ(callee.callerFrame[frameIndex(0x18)], c.symbolSlot);
    EXPECT_EQ(callee.callerFrame[frameIndex(0x14)], c.closureSlot);
    EXPECT_EQ(result.eax, makeFixnum(5));
  }
}

TEST_F(FwrapApply, SpreadsFromAWordAddressOrAList) {
  const lispval compiled = functionOfKind(0x80, addressOf(probe_code_vector_block) + 0x12);
  // Four raw fixnum words, 11 to 14, that the calls spread from by address.
  uint32_t* words = arenaWords(4);
  for (int i = 0; i < 4; ++i) words[i] = makeFixnum(11 + i);
  const struct {
    const char* name;
    lispval source;
    int32_t count;
    std::vector<lispval> expected;
  } cases[] = {
      {"four words", addressOf(words), 4, fixnums(11, 4)},
      {"no words", addressOf(words), 0, {}},
      {"negative count", addressOf(words), -3, {}},
      {"first two of a list", list(fixnums(1, 3)), 2, fixnums(1, 2)},
      {"nil, no words", nil(), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::resetRecorder(makeFixnum(5));
    wrapApply(compiled, c.source, c.count);
    ASSERT_EQ(lisp_recorder_log.count, 1u);
    EXPECT_EQ(argumentsOf(lisp_recorder_log.calls[0]), c.expected);
  }
}

TEST_F(FwrapApply, WhatCannotBeEnteredIsAnError) {
  const lispval plain = functionOfKind(0, nil());
  const lispval shortList = list(fixnums(1, 2));
  const lispval compiled = functionOfKind(0x80, addressOf(probe_code_vector_block) + 0x12);
  // The datum for this symbol is 3, the value it was made with, not the symbol.
  const lispval undefinedSymbol = symbol(makeFixnum(3));
  const struct {
    const char* name;
    lispval function, source;
    int32_t count;
    Signalled expected;
  } cases[] = {
      {"a fixnum", makeFixnum(3), nil(), 0, error(kNotAFunction, makeFixnum(3))},
      {"nil", nil(), nil(), 0, error(kNotAFunction, nil())},
      {"a symbol without a function", undefinedSymbol, nil(), 0,
       error(kNotAFunction, makeFixnum(3))},
      {"a function of no kind", plain, nil(), 0, error(kNotAFunction, plain)},
      {"a list shorter than the count", compiled, shortList, 3, error(kBadApplyList, shortList)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::resetRecorder(kErrorValue);
    const LispCallResult result = wrapApply(c.function, c.source, c.count);
    EXPECT_EQ(recorded(), std::vector<Signalled>{c.expected});
    EXPECT_EQ(result.eax, kErrorValue);
  }
}

}  // namespace
}  // namespace calling_protocol_test
