// Named cases of the integer and bignum routines through their entry slots:
// the edge values, the runtime errors and what follows them, objects shrunk
// in place, and the temporaries fixnum operands borrow.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "runtime/gc/allocation.h"
#include "runtime/gc/heap_reservation.h"
#include "runtime/gc/native_heap.h"
#include "runtime/gc/object_extent.h"
#include "runtime/gc/scavenger.h"
#include "runtime/rs/tests/integer_test_support.h"

namespace integer_test {
namespace {

using gc_test::at;
using lisp::lispval;
using lisp::makeFixnum;
using testing_support::LispCallResult;
namespace nbg = lisp::nil_block::global;

// Entry-slot numbers that callSlot hands to slotCall. Each test reaches its routine only through
// one of these, so a wrong number makes every case that uses it call another routine.
constexpr int32_t kIntegerAdd = 0x18b;
constexpr int32_t kIntegerMultiply = 0x193;
constexpr int32_t kIntegerDivide = 0x197;
constexpr int32_t kShiftLeft = 0x1a7;
constexpr int32_t kShiftRight = 0x1ab;
constexpr int32_t kIntegerSubtract = 0x18f;
constexpr int32_t kLdb = 0x1b3;
constexpr int32_t kLogicalAnd = 0x1b7;
constexpr int32_t kLogicalOr = 0x1bb;
constexpr int32_t kLogicalXor = 0x1bf;
constexpr int32_t kLogicalNot = 0x1c3;
constexpr int32_t kIntegerTruncate = 0x1d3;
constexpr int32_t kIntegerRem = 0x1d7;
// Unlike most slots here, this one and kMiInBignum take a raw 32-bit word rather than a fixnum.
// The boxing test passes 0x80000000u, and the in-place test passes 5 and
// static_cast<uint32_t>(-6).
constexpr int32_t kBoxToNewBignum = 0x4b;
constexpr int32_t kMiInBignum = 0xc3;
constexpr int32_t kOneBigitDivInPlace = 0xcf;
constexpr int32_t kNewBignum = 0x217;
constexpr int32_t kBignumRem = 0x313;
constexpr int32_t kPrunebig = 0x317;

// Read through global() after a fixnum operand borrows a temporary. The tests expect 0 when
// scratch bignum 1 was taken, and 4 when a native heap block was used because that slot held nil.
constexpr int32_t kTemporaryFlag = -0xd9;
// resetRecorder(kErrorValue) makes every recorded error call return this word. Error tests compare
// r.eax with it to show that the routine hands back the error function's value unchanged.
constexpr lispval kErrorValue = makeFixnum(4242);  // what the stand-in error function returns

// Fixture with helpers over IntegerHeap's calls, readers and builders. Tests combine callSlot with
// text and big to state cases as hex strings.
class IntegerEdges : public IntegerHeap {
 protected:
  // Builds the slot call with slotCall and runs it. The result holds the registers the tests read
  // (eax, edx, ecx) and the carry flag.
  LispCallResult callSlot(int32_t slot, const std::vector<uint32_t>& arguments) {
    return call(slotCall(slot, arguments));
  }
  // Reads any integer word, fixnum or bignum, and formats it as signed hex text such as "-0x3" or
  // "0x0". The expected strings in every test are in this form.
  std::string text(lispval word) { return formatNumber(readInteger(word)); }
  // Parses signed hex text and builds the word with makeInteger. makeBignum is used instead
  // wherever a test needs an explicit digit count.
  lispval big(const char* hex) { return makeInteger(parseNumber(hex)); }
  // Sums the nmalloc counters, starting from 0u so the total is unsigned 32-bit. Tests compare it
  // before and after a call to see a native block taken and given back.
  uint32_t nativeBlocksInUse() {
    return std::accumulate(std::begin(nmalloc), std::end(nmalloc), 0u);
  }
};

// ---- edge values ----

TEST_F(IntegerEdges, TheLargestFixnumPlusOneIsTheTwoDigitBignumTwoTo29) {
  // kMostPositiveFixnum is 2^29 - 1, so the sum is 2^29. In 16-bit digits, lowest first, that is
  // digit 0 = 0x0000 and digit 1 = 0x2000, since 0x2000 * 0x10000 = 2^29.
  const LispCallResult r =
      callSlot(kIntegerAdd, {makeFixnum(lisp::kMostPositiveFixnum), makeFixnum(1)});
  // Two digits and sign byte 0: the sum does not fit a fixnum, so it is a positive bignum.
  EXPECT_EQ(bignumHeader(r.eax), lisp::bignumHeader(2, 0));
  EXPECT_EQ(digit(r.eax, 0), 0x0000);
  EXPECT_EQ(digit(r.eax, 1), 0x2000);
}

// Each case is a / b with the expected quotient and remainder as text.
TEST_F(IntegerEdges, DivideReturnsQuotientAndRemainderAsTwoValues) {
  struct Case {
    int32_t a, b;
    const char *quotient, *remainder;
  };
  // Most-negative-fixnum / -1 gives 2^29, which is too big for a fixnum, so the quotient is a
  // bignum. The other two cases truncate toward zero: -7/2 gives -3 rem -1, and 7/-2 gives -3 rem
  // 1. The remainder takes the dividend's sign.
  for (const Case& c : {Case{lisp::kMostNegativeFixnum, -1, "0x20000000", "0x0"},
                        Case{-7, 2, "-0x3", "-0x1"}, Case{7, -2, "-0x3", "0x1"}}) {
    const LispCallResult r = callSlot(kIntegerDivide, {makeFixnum(c.a), makeFixnum(c.b)});
    // Carry set with ecx = 2 is how this routine returns two values: the quotient in eax and the
    // remainder in edx.
    EXPECT_EQ(r.carry, 1u);
    EXPECT_EQ(r.ecx, 2u);
    EXPECT_EQ(normalFormFault(r.eax), "");
    EXPECT_EQ(text(r.eax), c.quotient) << c.a << " / " << c.b;
    EXPECT_EQ(text(r.edx), c.remainder) << c.a << " / " << c.b;
  }
}

// Position 0, size 40 of -1 is forty one-bits, ten hex f digits. This is a bignum, since it
// exceeds 29 bits.
TEST_F(IntegerEdges, LdbOfMinusOneGivesAllOnesOfTheSize) {
  EXPECT_EQ(text(callSlot(kLdb, {makeFixnum(-1), makeFixnum(0), makeFixnum(40)}).eax),
            "0xffffffffff");
  // Shifted first, the value stays negative: it is masked, not taken as it is.
  EXPECT_EQ(callSlot(kLdb, {makeFixnum(-1), makeFixnum(5), makeFixnum(29)}).eax,
            makeFixnum(lisp::kMostPositiveFixnum));
}

// lognot(2^29 - 1) = -2^29, the most negative fixnum.
TEST_F(IntegerEdges, LogicalNotCrossesTheFixnumBoundaryBothWays) {
  EXPECT_EQ(callSlot(kLogicalNot, {makeFixnum(lisp::kMostPositiveFixnum)}).eax,
            makeFixnum(lisp::kMostNegativeFixnum));
  // lognot(-(2^29 + 1)) = 2^29. That is one past the fixnum range, so the result must come back as
  // a two-digit positive bignum.
  const LispCallResult r = callSlot(kLogicalNot, {big("-0x20000001")});
  EXPECT_EQ(bignumHeader(r.eax), lisp::bignumHeader(2, 0));
  EXPECT_EQ(text(r.eax), "0x20000000");
}

// 0x123456789abc is 48 bits. Taking a field at position 4 leaves 0x123456789ab, whatever the size
// beyond that.
TEST_F(IntegerEdges, LdbOfAPositiveBignumWithAHugeSizeIsTheShiftedValue) {
  // 2^24 bits would be more digits than a bignum may have; the value has 3.
  testing_support::resetRecorder(kErrorValue);
  EXPECT_EQ(text(callSlot(kLdb, {big("0x123456789abc"), makeFixnum(4), makeFixnum(1 << 24)}).eax),
            "0x123456789ab");
  // No error was recorded, so the huge size did not reach the digit-count check.
  EXPECT_EQ(lisp_recorder_log.count, 0u);
}

TEST_F(IntegerEdges, NewBignumHoldsTwoTo29UntilTheCallerWritesItsDigits) {
  // Asks for a 4-digit bignum. Only the first two digits are checked, and they hold the 2^29
  // pattern, 0x0000 then 0x2000.
  const LispCallResult r = callSlot(kNewBignum, {makeFixnum(4)});
  EXPECT_EQ(bignumHeader(r.eax), lisp::bignumHeader(4, 0));
  EXPECT_EQ(digit(r.eax, 0), 0x0000);
  EXPECT_EQ(digit(r.eax, 1), 0x2000);
}

// The longer operand is the value 1 padded to 3 digits, and the shorter is 0xffffffff in 2 digits.
// The answers 1 and 0xffffffff (-1) show the digit count decides before any magnitude does.
TEST_F(IntegerEdges, CBignumsComparesCountsBeforeDigits) {
  const lispval longer = makeBignum(parseNumber("0x1"), 3);
  const lispval shorter = big("0xffffffff");
  EXPECT_EQ(call(operationCall(INTOP_C_BIGNUMS, {longer, shorter})).eax, 1u);
  EXPECT_EQ(call(operationCall(INTOP_C_BIGNUMS, {shorter, longer})).eax, 0xffffffffu);
}

TEST_F(IntegerEdges, BoxingMinusTwoTo31GivesMagnitudeTwoTo31) {
  // 0x80000000 read as signed 32-bit is -2^31. Its magnitude 2^31 is digits 0x0000, 0x8000, and
  // sign byte 0x80 marks it negative.
  const LispCallResult r = callSlot(kBoxToNewBignum, {0x80000000u});
  EXPECT_EQ(bignumHeader(r.eax), lisp::bignumHeader(2, 0x80));
  EXPECT_EQ(digit(r.eax, 0), 0x0000);
  EXPECT_EQ(digit(r.eax, 1), 0x8000);
}

// -2^29 fits a fixnum, so prunebig returns the most negative fixnum.
TEST_F(IntegerEdges, PrunebigOfTwoTo29KeepsOnlyThePositiveAsABignum) {
  const lispval negative = makeBignum(parseNumber("-0x20000000"));
  EXPECT_EQ(callSlot(kPrunebig, {negative}).eax, makeFixnum(lisp::kMostNegativeFixnum));
  const lispval positive = makeBignum(parseNumber("0x20000000"));
  // +2^29 does not fit a fixnum. The same object comes back with its two-digit header unchanged.
  EXPECT_EQ(callSlot(kPrunebig, {positive}).eax, positive);
  EXPECT_EQ(bignumHeader(positive), lisp::bignumHeader(2, 0));
}

// (2^32 + 1) * (2^64 + 1) = 2^96 + 2^64 + 2^32 + 1, which is the expected text below.
TEST_F(IntegerEdges, OddCountFactorsAreReadWithAZeroDigitAndLeftAsTheyWere) {
  const lispval a = makeBignum(parseNumber("0x100000001"));          // 3 digits
  const lispval b = makeBignum(parseNumber("0x10000000000000001"));  // 5 digits
  // Whatever the spare bytes after the last digit held before.
  at<uint16_t>(a - 0xe + 2 * 3) = 0xbeef;
  at<uint16_t>(b - 0xe + 2 * 5) = 0xbeef;
  const LispCallResult r = callSlot(kIntegerMultiply, {a, b});
  EXPECT_EQ(text(r.eax), "0x1000000010000000100000001");
  // Headers and values stay as they were after the multiply, so the operands are not left padded.
  EXPECT_EQ(bignumHeader(a), lisp::bignumHeader(3, 0));
  EXPECT_EQ(bignumHeader(b), lisp::bignumHeader(5, 0));
  EXPECT_EQ(text(a), "0x100000001");
  EXPECT_EQ(text(b), "0x10000000000000001");
}

// ---- runtime errors ----

TEST_F(IntegerEdges, DivisionByZeroReturnsTheErrorFunctionsValueWithoutDividing) {
  // Three dividing slots are run, each with a fixnum and a 3-digit bignum dividend.
  const lispval bignum = big("0x10000000000");
  for (const int32_t slot : {kIntegerDivide, kIntegerTruncate, kIntegerRem}) {
    for (const lispval dividend : {makeFixnum(7), bignum}) {
      testing_support::resetRecorder(kErrorValue);
      const LispCallResult r = callSlot(slot, {dividend, makeFixnum(0)});
      // Exactly one error call per case. Its eax is code 17 and its edx is the dividend.
      ASSERT_EQ(lisp_recorder_log.count, 1u) << "slot 0x" << std::hex << slot;
      EXPECT_EQ(lisp_recorder_log.calls[0].eax, makeFixnum(17));
      EXPECT_EQ(lisp_recorder_log.calls[0].edx, dividend);
      EXPECT_EQ(r.eax, kErrorValue);
      // Divide also returns its two-value form here: carry set, with nil as the second value in
      // edx.
      if (slot == kIntegerDivide) {
        EXPECT_EQ(r.carry, 1u);
        EXPECT_EQ(r.edx, nil());
      }
    }
  }
}

TEST_F(IntegerEdges, DividingInPlaceRefusesDivisorsOutsideOneDigit) {
  struct Case {
    lispval divisor;
    lispval code;
  };
  // A zero divisor is error 17. A divisor of 0x10000, one past the largest 16-bit digit, a
  // negative one, or nil is error 22.
  const Case cases[] = {{makeFixnum(0), makeFixnum(17)},
                        {makeFixnum(0x10000), makeFixnum(22)},
                        {makeFixnum(-3), makeFixnum(22)},
                        {nil(), makeFixnum(22)}};
  for (const Case& c : cases) {
    const lispval a = big("0x123456789abcdef");
    testing_support::resetRecorder(kErrorValue);
    const LispCallResult r = callSlot(kOneBigitDivInPlace, {a, c.divisor});
    ASSERT_EQ(lisp_recorder_log.count, 1u);
    EXPECT_EQ(lisp_recorder_log.calls[0].eax, c.code);
    // Only the zero-divisor error passes the dividend in edx.
    if (c.code == makeFixnum(17)) {
      EXPECT_EQ(lisp_recorder_log.calls[0].edx, a);
    }
    EXPECT_EQ(r.eax, kErrorValue);
    // In every refused case the dividend is left unchanged.
    EXPECT_EQ(text(a), "0x123456789abcdef");
  }
}

TEST_F(IntegerEdges, DividingInPlaceOverwritesTheDividend) {
  // 0x123456789abcdef / 10 gives 0x1d208a5a912e31 remainder 5. With the dividend negative, both
  // the quotient and the remainder are negative.
  const lispval a = big("-0x123456789abcdef");
  const LispCallResult r = callSlot(kOneBigitDivInPlace, {a, makeFixnum(10)});
  // The routine returns the dividend object itself, now holding the quotient.
  EXPECT_EQ(r.eax, a);
  EXPECT_EQ(text(a), "-0x1d208a5a912e31");
  EXPECT_EQ(r.edx, makeFixnum(-5));
}

TEST_F(IntegerEdges, LdbWithABadFieldSignalsError36OnceAndReturnsItsValue) {
  // A negative size, a negative position, and a nil position each signal error 36 exactly once.
  for (const auto& field :
       {std::pair{makeFixnum(0), makeFixnum(-1)}, std::pair{makeFixnum(-3), makeFixnum(8)},
        std::pair{nil(), makeFixnum(8)}}) {
    testing_support::resetRecorder(kErrorValue);
    const LispCallResult r = callSlot(kLdb, {big("0x10000000000"), field.first, field.second});
    ASSERT_EQ(lisp_recorder_log.count, 1u);
    EXPECT_EQ(lisp_recorder_log.calls[0].eax, makeFixnum(36));
    EXPECT_EQ(r.eax, kErrorValue);
  }
}

// 16 * 70000 bits need 70,000 digits, past the 65,535-digit limit.
TEST_F(IntegerEdges, ABignumTooLongReturnsError35sValueAndGivesTheTemporaryBack) {
  const uint32_t first = global(nbg::kScratchBignum1);
  testing_support::resetRecorder(kErrorValue);
  const LispCallResult r = callSlot(kShiftLeft, {makeFixnum(3), makeFixnum(16 * 70000)});
  ASSERT_EQ(lisp_recorder_log.count, 1u);
  EXPECT_EQ(lisp_recorder_log.calls[0].eax, makeFixnum(35));
  EXPECT_EQ(r.eax, kErrorValue);
  // The fixnum 3 borrowed scratch bignum 1. After the error path, the slot holds its original
  // object again.
  EXPECT_EQ(global(nbg::kScratchBignum1), first);
}

// Results of the longest bignum's 65,535 digits are made whatever room
// their intermediate forms or their worst case would take; error 35 comes
// only for a result longer than that.
TEST_F(IntegerEdges, OnlyAResultPastTheLongestBignumIsError35) {
  constexpr uint32_t kLongest = lisp::kMaxBignumDigits;
  // Builds count digits all equal to rest, with top as the most significant digit.
  const auto number = [](bool negative, uint32_t count, uint16_t top, uint16_t rest) {
    Number n;
    n.negative = negative;
    n.digits.assign(count, rest);
    n.digits.back() = top;
    return n;
  };
  const Number x = number(false, kLongest, 0xffff, 0xffff);        // 2^1048560 - 1
  const Number minusX = number(true, kLongest, 0xffff, 0xffff);
  const Number y = number(false, kLongest, 0x0001, 0x0000);        // 2^1048544
  const Number minusHalf = number(true, kLongest, 0x8000, 0x0000);  // -2^1048559
  const Number minusY = number(true, kLongest, 0x0001, 0x0000);
  const Number twoY = number(false, kLongest, 0x0002, 0x0000);
  const Number threeY = number(false, kLongest, 0x0003, 0x0000);
  // Made when the row runs: a collection may move what an earlier row made.
  struct Operand {
    const Number* number;
    int32_t fixnum = 0;
  };
  const auto word = [this](const Operand& operand) {
    return operand.number ? makeInteger(*operand.number) : makeFixnum(operand.fixnum);
  };
  const struct {
    const char* what;
    int32_t slot;
    Operand a, b;
    const Number* expected;  // null: error 35
  } rows[] = {
      {"x * -1", kIntegerMultiply, Operand{&x}, Operand{nullptr, -1}, &minusX},
      {"-x * -1", kIntegerMultiply, Operand{&minusX}, Operand{nullptr, -1}, &x},
      {"y * 3", kIntegerMultiply, Operand{&y}, Operand{nullptr, 3}, &threeY},
      {"logand(-x, -x)", kLogicalAnd, Operand{&minusX}, Operand{&minusX}, &minusX},
      {"logand(-x, -1)", kLogicalAnd, Operand{&minusX}, Operand{nullptr, -1}, &minusX},
      {"logxor(-x, 0)", kLogicalXor, Operand{&minusX}, Operand{nullptr, 0}, &minusX},
      {"logior(-x, 0)", kLogicalOr, Operand{&minusX}, Operand{nullptr, 0}, &minusX},
      {"shift_right(-x, 1)", kShiftRight, Operand{&minusX}, Operand{nullptr, 1}, &minusHalf},
      {"shift_right(-x, 16)", kShiftRight, Operand{&minusX}, Operand{nullptr, 16}, &minusY},
      {"y + y", kIntegerAdd, Operand{&y}, Operand{&y}, &twoY},
      {"y - -y", kIntegerSubtract, Operand{&y}, Operand{&minusY}, &twoY},
      {"shift_left(y, 1)", kShiftLeft, Operand{&y}, Operand{nullptr, 1}, &twoY},
      {"x + 1", kIntegerAdd, Operand{&x}, Operand{nullptr, 1}, nullptr},
      {"x * 3", kIntegerMultiply, Operand{&x}, Operand{nullptr, 3}, nullptr},
      {"shift_left(x, 1)", kShiftLeft, Operand{&x}, Operand{nullptr, 1}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing_support::resetRecorder(kErrorValue);
    lispval a = 0, b = 0;
    // Starting one below ScavengeCt forces the first pass. The loop repeats only while a pass saw
    // a collection, so a and b are both current when the call is made.
    for (uint32_t collections = ScavengeCt - 1; collections != ScavengeCt;) {
      collections = ScavengeCt;  // made again when making b moved a
      a = word(row.a);
      b = word(row.b);
    }
    const LispCallResult r = callSlot(row.slot, {a, b});
    // A row with no expected value must record exactly one error, code 35.
    if (!row.expected) {
      ASSERT_EQ(lisp_recorder_log.count, 1u);
      EXPECT_EQ(lisp_recorder_log.calls[0].eax, makeFixnum(35));
      continue;
    }
    // On failure, the message prints the recorded code word divided by 4. It reads calls[0] only
    // when the count is not 0.
    EXPECT_EQ(lisp_recorder_log.count, 0u) << "error " << lisp_recorder_log.calls[0].eax / 4;
    // Once an error fired, r.eax holds the error value, so comparing digits would only add noise.
    if (lisp_recorder_log.count != 0) continue;
    EXPECT_EQ(normalFormFault(r.eax), "");
    const Number got = readInteger(r.eax);
    EXPECT_EQ(got.negative, row.expected->negative);
    // Digits are compared as whole vectors. The message gives the count and the top digit, since
    // 65,535-digit values are too long to print.
    EXPECT_TRUE(got.digits == row.expected->digits)
        << got.digits.size() << " digits, top 0x" << std::hex
        << (got.digits.empty() ? 0 : got.digits.back());
  }
}

// Every operation at the longest bignum's edge: a result of 65,535 digits
// is made, one of 65,536 is error 35, from bignum and fixnum operands.
TEST_F(IntegerEdges, EveryOperationMakesResultsUpToTheLongestBignumAndRefusesOneDigitMore) {
  constexpr uint32_t kLongest = lisp::kMaxBignumDigits;
  // Like the earlier builder, but lowest also overrides digit 0. This allows values such as x - 1,
  // whose low digit is 0xfffe.
  const auto number = [](bool negative, uint32_t count, uint16_t top, uint16_t rest,
                         uint16_t lowest) {
    Number n;
    n.negative = negative;
    n.digits.assign(count, rest);
    n.digits.front() = lowest;
    n.digits.back() = top;
    return n;
  };
  const Number x = number(false, kLongest, 0xffff, 0xffff, 0xffff);  // 2^1048560 - 1
  const Number minusX = number(true, kLongest, 0xffff, 0xffff, 0xffff);
  const Number xLess1 = number(false, kLongest, 0xffff, 0xffff, 0xfffe);
  const Number minusXLess1 = number(true, kLongest, 0xffff, 0xffff, 0xfffe);
  const Number half = number(false, kLongest, 0x8000, 0, 0);  // 2^1048559
  const Number minusHalf = number(true, kLongest, 0x8000, 0, 0);
  const Number halfLess1 = number(false, kLongest, 0x7fff, 0xffff, 0xffff);
  const Number y = number(false, kLongest, 0x0001, 0, 0);  // 2^1048544
  const Number minusY = number(true, kLongest, 0x0001, 0, 0);
  const Number minusOne = numberOf(-1);
  const Number one = numberOf(1);
  const Number zero = numberOf(0);
  struct Operand {
    const Number* number;
    int32_t fixnum = 0;
  };
  const auto word = [this](const Operand& operand) {
    return operand.number ? makeInteger(*operand.number) : makeFixnum(operand.fixnum);
  };
  const auto fix = [](int32_t value) { return Operand{nullptr, value}; };
  const struct {
    const char* what;
    int32_t slot;
    Operand a, b;
    const Number* expected;  // null: error 35
  } rows[] = {
      {"x + 0", kIntegerAdd, Operand{&x}, fix(0), &x},
      {"-x + 1", kIntegerAdd, Operand{&minusX}, fix(1), &minusXLess1},
      {"-x + -1", kIntegerAdd, Operand{&minusX}, fix(-1), nullptr},
      {"x - 1", kIntegerSubtract, Operand{&x}, fix(1), &xLess1},
      {"0 - -x", kIntegerSubtract, fix(0), Operand{&minusX}, &x},
      {"x - -1", kIntegerSubtract, Operand{&x}, fix(-1), nullptr},
      {"-x - 1", kIntegerSubtract, Operand{&minusX}, fix(1), nullptr},
      {"x * 1", kIntegerMultiply, Operand{&x}, fix(1), &x},
      {"-1 * -x", kIntegerMultiply, fix(-1), Operand{&minusX}, &x},
      {"half * 2", kIntegerMultiply, Operand{&half}, fix(2), nullptr},
      {"-half * -1", kIntegerMultiply, Operand{&minusHalf}, fix(-1), &half},
      {"y * y", kIntegerMultiply, Operand{&y}, Operand{&y}, nullptr},
      {"truncate(x, 1)", kIntegerTruncate, Operand{&x}, fix(1), &x},
      {"truncate(x, -1)", kIntegerTruncate, Operand{&x}, fix(-1), &minusX},
      {"truncate(-x, -1)", kIntegerTruncate, Operand{&minusX}, fix(-1), &x},
      {"truncate(x, x)", kIntegerTruncate, Operand{&x}, Operand{&x}, &one},
      {"rem(-x, x)", kIntegerRem, Operand{&minusX}, Operand{&x}, &zero},
      {"lognot(-x)", kLogicalNot, Operand{&minusX}, fix(0), &xLess1},
      {"lognot(x)", kLogicalNot, Operand{&x}, fix(0), nullptr},
      {"lognot(-half)", kLogicalNot, Operand{&minusHalf}, fix(0), &halfLess1},
      {"lognot(half - 1)", kLogicalNot, Operand{&halfLess1}, fix(0), &minusHalf},
      {"logand(x, -1)", kLogicalAnd, Operand{&x}, fix(-1), &x},
      {"logand(-half, -half)", kLogicalAnd, Operand{&minusHalf}, Operand{&minusHalf}, &minusHalf},
      {"logior(-x, x)", kLogicalOr, Operand{&minusX}, Operand{&x}, &minusOne},
      {"logior(-half, 0)", kLogicalOr, Operand{&minusHalf}, fix(0), &minusHalf},
      {"logior(x, 0)", kLogicalOr, Operand{&x}, fix(0), &x},
      {"logxor(-x, -1)", kLogicalXor, Operand{&minusX}, fix(-1), &xLess1},
      {"logxor(x, -1)", kLogicalXor, Operand{&x}, fix(-1), nullptr},
      {"logxor(-half, 0)", kLogicalXor, Operand{&minusHalf}, fix(0), &minusHalf},
      {"shift_left(1, 1048559)", kShiftLeft, fix(1), fix(1048559), &half},
      {"shift_left(-1, 1048559)", kShiftLeft, fix(-1), fix(1048559), &minusHalf},
      {"shift_left(1, 1048560)", kShiftLeft, fix(1), fix(1048560), nullptr},
      {"shift_left(-y, 15)", kShiftLeft, Operand{&minusY}, fix(15), &minusHalf},
      {"shift_left(-half, 1)", kShiftLeft, Operand{&minusHalf}, fix(1), nullptr},
      {"shift_left(x, 0)", kShiftLeft, Operand{&x}, fix(0), &x},
      {"shift_right(-half, 0)", kShiftRight, Operand{&minusHalf}, fix(0), &minusHalf},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing_support::resetRecorder(kErrorValue);
    lispval a = 0, b = 0;
    for (uint32_t collections = ScavengeCt - 1; collections != ScavengeCt;) {
      collections = ScavengeCt;  // made again when making b moved a
      a = word(row.a);
      b = word(row.b);
    }
    // lognot takes a single argument, so b is made but not passed.
    const LispCallResult r =
        row.slot == kLogicalNot ? callSlot(row.slot, {a}) : callSlot(row.slot, {a, b});
    if (!row.expected) {
      ASSERT_EQ(lisp_recorder_log.count, 1u);
      EXPECT_EQ(lisp_recorder_log.calls[0].eax, makeFixnum(35));
      continue;
    }
    EXPECT_EQ(lisp_recorder_log.count, 0u) << "error " << lisp_recorder_log.calls[0].eax / 4;
    if (lisp_recorder_log.count != 0) continue;
    EXPECT_EQ(normalFormFault(r.eax), "");
    const Number got = readInteger(r.eax);
    EXPECT_EQ(got.negative, row.expected->negative);
    EXPECT_TRUE(got.digits == row.expected->digits)
        << got.digits.size() << " digits, top 0x" << std::hex
        << (got.digits.empty() ? 0 : got.digits.back());
  }
}

TEST_F(IntegerEdges, ALongDivisionByADivisorWithATopZeroDigitSignalsError22) {
  testing_support::resetRecorder(kErrorValue);
  // The divisor holds 0x12345 but is given 3 digits, so its top digit is zero.
  const LispCallResult r =
      callSlot(kBignumRem, {big("0x1000000000000000000"), makeBignum(parseNumber("0x12345"), 3)});
  ASSERT_EQ(lisp_recorder_log.count, 1u);
  EXPECT_EQ(lisp_recorder_log.calls[0].eax, makeFixnum(22));
  EXPECT_EQ(r.eax, kErrorValue);
}

// ---- objects changed in place ----

TEST_F(IntegerEdges, MiInBignumSetsTheSignFromTheValue) {
  const lispval b = big("-0x123456789");
  // The routine returns the same object. Only its low two digits take |5|, so the old third digit
  // 1 stays and the value reads 0x100000005. The sign comes from 5, not from the old negative
  // value.
  EXPECT_EQ(callSlot(kMiInBignum, {b, 5}).eax, b);
  EXPECT_EQ(text(b), "0x100000005");
  // -6 makes the object negative, with magnitude low digits 6.
  callSlot(kMiInBignum, {b, static_cast<uint32_t>(-6)});
  EXPECT_EQ(text(b), "-0x100000006");
}

TEST_F(IntegerEdges, BignumRemFillsOnlyADestinationLongEnough) {
  // The remainder of a by b is the same for both destinations below.
  const lispval a = big("0x1234567890abcdef1234567890");  // 7 digits: the buffer needs 8
  const lispval b = big("0x10000000007");
  const char* remainder = "0xc6431fdb99";

  const lispval shortDestination = makeBignum(parseNumber("0x5"), 7);
  // A 7-digit destination is too short. The remainder comes back in a new object, and the
  // destination keeps its 7-digit header and value 0x5.
  const LispCallResult shortCall = callSlot(kBignumRem, {a, b, shortDestination});
  EXPECT_EQ(text(shortCall.eax), remainder);
  EXPECT_NE(shortCall.eax, shortDestination);
  EXPECT_EQ(bignumHeader(shortDestination), lisp::bignumHeader(7, 0));
  EXPECT_EQ(text(shortDestination), "0x5");

  const lispval longDestination = makeBignum(parseNumber("0x5"), 20);
  // A 20-digit destination is filled and returned. It must then be in normal form, and new space
  // must still walk object by object.
  const LispCallResult longCall = callSlot(kBignumRem, {a, b, longDestination});
  EXPECT_EQ(longCall.eax, longDestination);
  EXPECT_EQ(text(longDestination), remainder);
  EXPECT_EQ(normalFormFault(longDestination), "");
  EXPECT_TRUE(newSpaceWalksCleanly());
}

TEST_F(IntegerEdges, PrunebigLeavesAFillerTheWalksStepOver) {
  // In new space: a 12-digit object shrunk to 3 digits.
  const lispval young = makeBignum(parseNumber("0x10000000000"), 12);
  EXPECT_EQ(callSlot(kPrunebig, {young}).eax, young);
  EXPECT_EQ(bignumHeader(young), lisp::bignumHeader(3, 0));
  EXPECT_TRUE(newSpaceWalksCleanly());

  // Below the new-space boundary: the tail becomes an object of its own.
  const uint32_t address = other_from_old_xsmp(24);
  // Zero means no old-space room could be taken for 24 bytes.
  ASSERT_NE(address, 0u);
  auto* storage = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(address));
  ASSERT_LT(address, global(nbg::kNewSpaceBoundary));
  // The 9 digits fill 24 bytes, 3 units of 8, and the header's sign byte 0x80 makes the value
  // negative.
  storage[0] = lisp::bignumHeader(9, 0x80);  // 9 digits: 3 units of 8 bytes
  for (uint32_t i = 1; i < 6; ++i) storage[i] = 0;
  storage[2] = 0x100;  // digits 2 and 3: the value -2^40
  const lispval old = lisp::pointerWord(address, lisp::Tag::Other);
  EXPECT_EQ(callSlot(kPrunebig, {old}).eax, old);
  EXPECT_EQ(text(old), "-0x10000000000");
  // The shrunk object spans 16 bytes from word 0. The filler begins at word 4, byte 16, and spans
  // 8 bytes, so the two together cover the original 24.
  const gc::ObjectExtent shrunk = gc::extentOf(storage[0], storage[1]);
  ASSERT_EQ(shrunk.bytes, 16u);
  const gc::ObjectExtent filler = gc::extentOf(storage[4], storage[5]);
  ASSERT_NE(filler.row, nullptr);
  EXPECT_EQ(filler.bytes, 8u);
}

// ---- temporaries ----

TEST_F(IntegerEdges, FixnumOperandsBorrowTheTemporariesAndGiveThemBack) {
  // The scratch slots are read before the calls so they can be checked afterwards.
  const uint32_t first = global(nbg::kScratchBignum1), second = global(nbg::kScratchBignum2);
  const lispval bignum = big("0x10000000000");
  const uint32_t before = global(nbg::kNewSpaceNext);
  EXPECT_EQ(text(callSlot(kIntegerAdd, {makeFixnum(5), bignum}).eax), "0x10000000005");
  // The only object made is the sum: 3 + 1 digits, one 16-byte unit with its prefix.
  EXPECT_EQ(global(nbg::kNewSpaceNext) - before, 8u + 16u);
  EXPECT_EQ(text(callSlot(kLogicalAnd, {makeFixnum(-5), bignum}).eax), "0x10000000000");
  EXPECT_EQ(global(nbg::kScratchBignum1), first);
  EXPECT_EQ(global(nbg::kScratchBignum2), second);
}

TEST_F(IntegerEdges, TwoFixnumsThatFitAllocateNothing) {
  const lispval bignum = big("0x10000000000");
  const uint32_t before = global(nbg::kNewSpaceNext);
  // -5 + 7 and -5 * 7 fit a fixnum, and 0 times a bignum gives fixnum 0. None of these moves the
  // new-space pointer.
  EXPECT_EQ(callSlot(kIntegerAdd, {makeFixnum(-5), makeFixnum(7)}).eax, makeFixnum(2));
  EXPECT_EQ(callSlot(kIntegerMultiply, {makeFixnum(-5), makeFixnum(7)}).eax, makeFixnum(-35));
  EXPECT_EQ(callSlot(kIntegerMultiply, {makeFixnum(0), bignum}).eax, makeFixnum(0));
  EXPECT_EQ(global(nbg::kNewSpaceNext), before);
}

TEST_F(IntegerEdges, ATemporaryInUseIsReplacedByANativeHeapBlock) {
  const uint32_t first = global(nbg::kScratchBignum1);
  // With slot 1 holding nil, the fixnum -5 must get its temporary from the native heap.
  global(nbg::kScratchBignum1) = nil();  // as if an outer routine held it
  const uint32_t blocks = nativeBlocksInUse();
  EXPECT_EQ(text(callSlot(kIntegerAdd, {makeFixnum(-5), big("0x10000000000")}).eax),
            "0xfffffffffb");
  // The flag records that a native block was used, and the block count shows it was freed again.
  EXPECT_EQ(global(kTemporaryFlag), 4u);
  EXPECT_EQ(nativeBlocksInUse(), blocks);
  EXPECT_EQ(global(nbg::kScratchBignum1), nil());
  // The scratch slot is put back so later tests find it as before.
  global(nbg::kScratchBignum1) = first;
}

// With its slot taken and the native heap unable to give a block, a fixnum
// operand ends the process with the collector's error.
TEST_F(IntegerEdges, ATemporaryFromAnExhaustedNativeHeapIsTheCollectorsError) {
  // The block runs in a child process. The slot is taken, the heap break is moved to the committed
  // end, and every 16-byte block is drained. The fixnum conversion then has to exit with code 1
  // and the collector's message.
  EXPECT_EXIT(
      {
        global(nbg::kScratchBignum1) = nil();  // as if an outer routine held it
        vxm_sbrk(static_cast<int32_t>(vxmmalloc_heap.committed_end - vxmmalloc_heap.brk));
        platform::setMemoryFaultHook([](platform::MemoryOperation operation, uintptr_t, size_t) {
          return operation == platform::MemoryOperation::Commit;
        });
        while (vxmmalloc(16, 0, 0)) {
        }
        call(operationCall(INTOP_FIXNUM_IN_BIG, {makeFixnum(9), t()}));
      },
      testing::ExitedWithCode(1), "Couldn't get 16 bytes from operating system");
}

TEST_F(IntegerEdges, FixnumInBigAndReplaceTempBignumByHand) {
  const uint32_t first = global(nbg::kScratchBignum1);
  // With slot 1 free, the conversion returns that slot's object, sets the flag to 0, and leaves
  // nil in the slot.
  const LispCallResult taken =
      call(operationCall(INTOP_FIXNUM_IN_BIG, {makeFixnum(-0x12345), t()}));
  EXPECT_EQ(taken.eax, first);
  EXPECT_EQ(global(kTemporaryFlag), 0u);
  EXPECT_EQ(global(nbg::kScratchBignum1), nil());
  EXPECT_EQ(text(first), "-0x12345");
  // Two digits hold 0x12345, and sign byte 0x80 marks -0x12345.
  EXPECT_EQ(bignumHeader(first), lisp::bignumHeader(2, 0x80));

  const uint32_t blocks = nativeBlocksInUse();
  // Slot 1 is now nil, so the next conversion takes a native block. The flag becomes 4, the
  // object's type byte at eax - 0x12 is Bignum, and the block count grows by one.
  const LispCallResult nested = call(operationCall(INTOP_FIXNUM_IN_BIG, {makeFixnum(9), t()}));
  EXPECT_EQ(global(kTemporaryFlag), 4u);
  EXPECT_EQ(at<uint8_t>(nested.eax - 0x12), lisp::type_code::Bignum);
  EXPECT_EQ(text(nested.eax), "0x9");
  EXPECT_EQ(nativeBlocksInUse(), blocks + 1);
  // Given flag 4, the replace call frees that native block.
  call(operationCall(INTOP_REPLACE_TEMP_BIGNUM, {nested.eax, t(), 4}));
  EXPECT_EQ(nativeBlocksInUse(), blocks);

  // With nil as its third argument, the replace call returns t and leaves the slot nil. With 0, it
  // puts first back into slot 1.
  EXPECT_EQ(call(operationCall(INTOP_REPLACE_TEMP_BIGNUM, {first, t(), nil()})).eax, t());
  EXPECT_EQ(global(nbg::kScratchBignum1), nil());
  call(operationCall(INTOP_REPLACE_TEMP_BIGNUM, {first, t(), 0}));
  EXPECT_EQ(global(nbg::kScratchBignum1), first);
}

}  // namespace
}  // namespace integer_test
