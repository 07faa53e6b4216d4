// scalarmul through the host loader: block scaling, each element the one
// rounded product, the three layouts of x, and start positions that reach outside x or the result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bit_exact.h"
#include "exported_symbols.h"
#include "numhost/loader.h"

namespace {

using numhost::valuesOf;
using numhost_testing::bitExact;

// Every argument in these tests goes in as a 1-by-n row; an empty vector gives a row with no
// elements, as the NoBlocks case uses for a.
numhost::ArrayPtr rowOf(const std::vector<double>& values) {
  return numhost::makeMatrix(1, values.size(), values);
}

// One successful call: a, x and start become the three arguments, and expected is the result
// column, compared bit for bit so that signed zeros and NaN payloads count.
struct Case {
  const char* name;
  std::vector<double> a, x, start;
  std::vector<double> expected;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The NaN an x86 processor produces for an invalid operation such as 0 * inf.
const double kDefaultNaN = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});

const Case kCases[] = {
    {"XHoldsJustTheBlocks", {2, 3}, {1, 1, 1}, {1, 2, 4}, {2, 3, 3}},
    {"XHoldsOneEntryPerBlockFirst", {2, 3}, {9, 9, 1, 1, 1}, {1, 2, 4}, {2, 3, 3}},
    {"XHoldsBlocksAtTheirOwnPositions", {0.5}, {7, 2, 4, 8}, {2, 4}, {1, 2}},
    {"SingleBlockStartingAtTwo", {3}, {1, 2}, {2, 4}, {3, 6}},
    {"SingleBlockStartingAtTwoInALongerX", {3}, {9, 1, 2, 5}, {2, 4}, {3, 6}},
    {"EmptyBlockInTheMiddle", {2, 5, 3}, {1, 1, 1}, {1, 2, 2, 4}, {2, 3, 3}},
    {"NoBlocks", {}, {1, 2}, {1}, {}},
    {"ScalingIsOneRoundedProduct", {0.1}, {3}, {1, 2}, {0.30000000000000004}},
    // Rounded twice (80 bits, then 64) this product ends in ...93756.
    {"ProductIsNotRoundedTwice",
     {-977904.27941829024},
     {164827.2548759263},
     {1, 2},
     {-161185277907.93759}},
    {"ZeroFactorKeepsNaNInfinityAndSigns",
     {0.0},
     {NAN, INFINITY, -INFINITY, -1.0, 1.0, -0.0},
     {1, 7},
     {NAN, kDefaultNaN, kDefaultNaN, -0.0, 0.0, -0.0}},
    {"NegativeZeroFactor", {-0.0}, {1.0, -2.0, 0.0}, {1, 4}, {-0.0, 0.0, -0.0}},
    {"BlockEndsJustPastTheLastElement", {2}, {1, 2, 3}, {1, 4}, {2, 4, 6}},
    {"BlockOfTheLastElementOnly", {2}, {1, 2, 3}, {3, 4}, {6}},
    {"EmptyBlockAtTheHighestPosition", {2}, {1}, {2147483647.0, 2147483647.0}, {}},
};

class ScalarmulCase : public ::testing::TestWithParam<Case> {};

// Each case loads its own plugin, so no state carries over between cases.
TEST_P(ScalarmulCase, ScalesEachBlockByItsFactor) {
  const Case& c = GetParam();
  numhost::Plugin plugin(PLUGIN_PATH);
  auto a = rowOf(c.a), x = rowOf(c.x), start = rowOf(c.start);
  // Counted after the argument rows exist, so only blocks the call itself allocates and leaves
  // live would change the count.
  const std::size_t blocksBefore = numhost::liveBlockCount();
  auto outcome = plugin.call(1, {a.get(), x.get(), start.get()});
  ASSERT_FALSE(outcome.error) << *outcome.error;
  // The result must be a single column, whatever the shape of x.
  EXPECT_EQ(zyGetN(outcome.results[0].get()), 1u);
  EXPECT_TRUE(bitExact(valuesOf(*outcome.results[0]), c.expected));
  EXPECT_EQ(numhost::liveBlockCount(), blocksBefore);  // the start positions were freed
}

INSTANTIATE_TEST_SUITE_P(Blocks, ScalarmulCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Copies of the plugin's messages; errors are compared as exact strings, so these must match it
// character for character.
constexpr char kOutsideResult[] = "scalarmul: block start positions reach outside the result";
constexpr char kOutsideX[] = "scalarmul: block start positions reach outside x";
constexpr char kBadStart[] =
    "scalarmul: start positions must be numbers from 1 to 2147483647 (not NaN or infinite)";

struct BadCase {
  const char* name;
  std::vector<double> a, x, start;
  const char* error;
};
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.name;
}

// Traced example: in BlockLongerThanResult, start {1, 5, 4} gives starts {0, 4, 3} and total 3; x
// has 2 + 3 elements, so the total passes, but the first block needs 4 and fails requireWithin
// against the result.
const BadCase kBadCases[] = {
    {"StartShorterThanBlocksPlusOne",
     {2, 3},
     {1, 1, 1},
     {1, 2},
     "scalarmul: start must hold one position more than a has elements"},
    {"DecreasingOverall", {2}, {1, 1, 1}, {3, 1}, kOutsideResult},
    // Blocks of 4 and -1 elements: the first is longer than the 3-element result.
    {"BlockLongerThanResult", {2, 3}, {1, 1, 1, 1, 1}, {1, 5, 4}, kOutsideResult},
    // x has neither total nor n + total elements, so blocks sit at s[0] = 4 in x.
    {"BlocksPastTheEndOfX", {2}, {1, 1, 1, 1, 1, 1}, {5, 8}, kOutsideX},
    {"StartBeforeTheFirstElement", {2}, {1, 1, 1, 1}, {0, 2}, kBadStart},
    {"HugeEndPosition", {2}, {1, 1, 1, 1}, {1, 1e300}, kBadStart},
    {"NaNEndPosition", {2}, {1}, {2, NAN}, kBadStart},
    {"NaNFirstPosition", {2, 3}, {1, 1, 1}, {NAN, 2, 4}, kBadStart},
    {"AllPositionsNaN", {2}, {1, 1}, {NAN, NAN}, kBadStart},
    {"AllPositionsInfinite", {2}, {1, 1}, {INFINITY, INFINITY}, kBadStart},
    {"NegativeInfiniteStart", {2}, {1}, {-INFINITY, 2}, kBadStart},
    {"HugeNegativeStart", {2}, {1}, {-1e300, 2}, kBadStart},
    {"PositionJustPast32Bits", {2}, {1}, {2147483648.0, 2147483649.0}, kBadStart},
    {"EndOnePastTheBlockAfterTheLast", {2}, {1, 2, 3}, {1, 5}, kOutsideX},
    {"PositionJustBelowOne", {2}, {1}, {0.9999999999999999, 2}, kBadStart},
    {"NegativeZeroPosition", {2}, {1}, {-0.0, 1}, kBadStart},
    // A result larger than x in every layout: refused before it is allocated.
    {"EndPastTheArray", {2}, {1}, {1, 1e9}, kOutsideX},
};

class ScalarmulBadCase : public ::testing::TestWithParam<BadCase> {};

// An error raised midway must leave no array and no block behind, whether the result column or the
// start positions had been allocated yet.
TEST_P(ScalarmulBadCase, RaisesAHostErrorAndLeavesNothingBehind) {
  const BadCase& c = GetParam();
  numhost::Plugin plugin(PLUGIN_PATH);
  auto a = rowOf(c.a), x = rowOf(c.x), start = rowOf(c.start);
  const std::size_t arraysBefore = numhost::liveArrayCount();
  const std::size_t blocksBefore = numhost::liveBlockCount();
  auto outcome = plugin.call(1, {a.get(), x.get(), start.get()});
  EXPECT_EQ(outcome.error, c.error);
  EXPECT_EQ(numhost::liveArrayCount(), arraysBefore);
  EXPECT_EQ(numhost::liveBlockCount(), blocksBefore);
}

INSTANTIATE_TEST_SUITE_P(Starts, ScalarmulBadCase, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every element is the plain IEEE product a(i) * x(k), bit for bit, over
// factors and elements that BLAS scaling gets wrong: zeros of both signs,
// infinities, NaN, subnormals, and random values whose 80-bit product
// rounds differently. (Of two NaN operands either may pass through.)
TEST(Scalarmul, EveryElementIsThePlainProduct) {
  // Hand-picked operands first: signed zeros, infinities, NaNs of both signs, the smallest
  // subnormal, a negative smallest normal and the largest finite double.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                INFINITY,
                                -INFINITY,
                                NAN,
                                -NAN,
                                5e-324,
                                -2.2250738585072014e-308,
                                1.7976931348623157e308,
                                0.1};
  // A fixed seed keeps the random operands, and any product that rounds differently, the same on
  // every run.
  std::mt19937_64 random(81);
  std::uniform_real_distribution<double> mantissa(-1e6, 1e6);
  while (values.size() < 400) values.push_back(mantissa(random));
  numhost::Plugin plugin(PLUGIN_PATH);
  auto x = rowOf(values);
  // One block covering all of x, so each call scales every value by the same factor.
  auto start = rowOf({1, static_cast<double>(values.size() + 1)});
  // Mismatches are counted across all 400 by 400 products, but only the first ten are reported in
  // detail.
  int wrong = 0;
  for (const double factor : values) {
    auto a = rowOf({factor});
    auto outcome = plugin.call(1, {a.get(), x.get(), start.get()});
    ASSERT_FALSE(outcome.error) << *outcome.error;
    const std::vector<double> result = valuesOf(*outcome.results[0]);
    ASSERT_EQ(result.size(), values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
      const double product = factor * values[k];
      // When both operands are NaN the payload of either may come through, so only NaN-ness is
      // checked; every other product must match bit for bit.
      const bool same = std::isnan(factor) && std::isnan(values[k])
                            ? std::isnan(result[k])
                            : bitExact({result[k]}, {product});
      if (!same && ++wrong <= 10) {
        ADD_FAILURE() << std::hexfloat << factor << " * " << values[k] << " gave " << result[k]
                      << ", not " << product;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Two arguments fall short of the three required; a struct passed as x has no real data and is
// refused.
TEST(Scalarmul, RefusesTooFewOrNonRealArguments) {
  numhost::Plugin plugin(PLUGIN_PATH);
  auto row = rowOf({1, 2});
  auto structArray = numhost::makeStruct({});
  EXPECT_EQ(plugin.call(1, {row.get(), row.get()}).error,
            "scalarmul: expects three arguments (a, x, start)");
  EXPECT_EQ(plugin.call(1, {row.get(), structArray.get(), row.get()}).error,
            "scalarmul: a, x and start must be real double arrays");
}

// The shared object must export zyxFunction and no other symbol.
TEST(Scalarmul, ExportsOnlyItsEntryPoint) {
  EXPECT_THAT(numhost_testing::exportedSymbols(PLUGIN_PATH), ::testing::ElementsAre("zyxFunction"));
}

}  // namespace
