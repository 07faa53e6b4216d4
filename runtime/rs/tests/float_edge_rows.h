// The float entries at edge arguments (zeros, infinities, NaN, subnormals,
// the extremes), each against the C library's answer, except where the
// entry's own definition names another result (each such rule is written
// out below). Results match bit for bit, a NaN any NaN; a finite non-zero
// result of a computed entry may differ from the C library's by the entry's
// error bound. Used directly and through mathlib's codes.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "runtime/rs/float_functions.h"

namespace float_rows {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline constexpr double kEdgeArguments[] = {
    0.0,
    -0.0,
    kInf,
    -kInf,
    kNaN,
    -kNaN,
    std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(),
    0x0.fffffffffffffp-1022,  // the largest subnormal
    std::numeric_limits<double>::min(),
    1e-300,
    0.5,
    -0.5,
    1.0,
    -1.0,
    2.0,
    -2.0,
    3.0,
    -3.0,
    1e300,
    -1e300,
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
};

inline constexpr int kScaleExponents[] = {0, 1, -1, 1023, 1024, -1074, -1075, 2000, -2000};

inline constexpr int kNoMathlibCode = -1;

struct UnaryEntry {
  const char* name;
  double (*entry)(double);
  double (*expected)(double);  // the C library, or the entry's named rule
  int mathlibCode;
  uint64_t allowedUlps;  // for a finite non-zero result
};

struct BinaryEntry {
  const char* name;
  double (*entry)(double, double);
  double (*expected)(double, double);
  int mathlibCode;
  uint64_t allowedUlps;
  bool firstNotNegative;  // the entry is defined for x >= 0 (or -0) only
};

inline bool isSubnormal(double x) {
  return std::fpclassify(x) == FP_SUBNORMAL;
}
inline bool isInteger(double x) {
  return std::isfinite(x) && std::trunc(x) == x;
}

inline const UnaryEntry kUnaryEntries[] = {
    // A subnormal answers -1022, the exponent its field stands for.
    {"logb", lisp_logb, [](double x) { return isSubnormal(x) ? -1022.0 : std::logb(x); }, 28, 0},
    {"log", lisp_log, [](double x) { return std::log(x); }, 12, 1},
    {"log pair summed",
     [](double x) {
       double pair[2];
       lisp_log__D(x, pair);
       return pair[0] + pair[1];
     },
     [](double x) { return std::log(x); }, kNoMathlibCode, 1},
    {"exp", lisp_exp, [](double x) { return std::exp(x); }, 10, 1},
    {"exp with no correction", [](double x) { return lisp_exp__D(x, 0.0); },
     [](double x) { return std::exp(x); }, kNoMathlibCode, 1},
    // The logarithm of 1 + -0, that is of 1: +0.
    {"log1p", rs_log1p, [](double x) { return x == 0 ? 0.0 : std::log1p(x); }, 14, 0},
    // 0 below 1, -infinity included.
    {"acosh", rs_acosh, [](double x) { return x < 1 ? 0.0 : std::acosh(x); }, 20, 0},
    // The logarithm of -0 + 1 and of 1 / 1: +0.
    {"asinh", rs_asinh, [](double x) { return x == 0 ? 0.0 : std::asinh(x); }, 19, 0},
    {"atanh", rs_atanh, [](double x) { return x == 0 ? 0.0 : std::atanh(x); }, 21, 0},
    {"finite", [](double x) { return lisp_finite(x) != 0 ? 1.0 : 0.0; },
     [](double x) { return std::isfinite(x) ? 1.0 : 0.0; }, kNoMathlibCode, 0},
};

// pow as the entry defines it where that differs from the C library: a NaN
// exponent stays NaN also for x = 1; an infinite exponent gives NaN for
// |x| = 1 and for a negative x whose powers grow without bound that way;
// -infinity to a power that is not an integer is NaN.
inline double powByItsRules(double x, double y) {
  if (y == 0) return 1.0;
  if (std::isnan(y)) return kNaN;
  if (std::isinf(y)) {
    const double t = std::fabs(x);
    if (t == 1 || (x < 0 && (t > 1) == (y > 0))) return kNaN;
  }
  if (x == -kInf && !std::isinf(y) && !isInteger(y)) return kNaN;
  return std::pow(x, y);
}

// pow of |x| (the helper reads -0 as 0), except that 0 to a power of at most
// 0 and infinity to a power of at least 0 overflow.
inline double positivePowByItsRules(double x, double y) {
  if (!std::isnan(y) && ((x == 0 && y <= 0) || (x == kInf && y >= 0))) return kInf;
  return std::pow(std::fabs(x), y);
}

inline const BinaryEntry kBinaryEntries[] = {
    {"copysign", rs_copysign, [](double x, double y) { return std::copysign(x, y); },
     kNoMathlibCode, 0, false},
    {"drem", lisp_drem, [](double x, double y) { return std::remainder(x, y); }, kNoMathlibCode, 0,
     false},
    {"pow", lisp_pow, powByItsRules, 15, 1, false},
    {"pow of x >= 0", lisp_pow_P, positivePowByItsRules, kNoMathlibCode, 1, true},
    // Five roundings take the scaled formula up to two units from hypot.
    {"whypot", whypot, [](double x, double y) { return std::hypot(x, y); }, kNoMathlibCode, 2,
     false},
};

// Units in the last place between two finite doubles of the same sign.
inline uint64_t ulpsBetween(double a, double b) {
  const int64_t ia = std::bit_cast<int64_t>(a), ib = std::bit_cast<int64_t>(b);
  return ia > ib ? static_cast<uint64_t>(ia - ib) : static_cast<uint64_t>(ib - ia);
}

// Bit for bit, a NaN any NaN; a finite non-zero expected result within
// `allowedUlps` of a result of its sign.
inline testing::AssertionResult answersAs(double got, double expected, uint64_t allowedUlps) {
  if (std::isnan(got) && std::isnan(expected)) return testing::AssertionSuccess();
  if (std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(expected))
    return testing::AssertionSuccess();
  if (std::isfinite(expected) && expected != 0 && std::isfinite(got) &&
      std::signbit(got) == std::signbit(expected) && ulpsBetween(got, expected) <= allowedUlps)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got " << std::hexfloat << got << ", expected " << expected;
}

}  // namespace float_rows
