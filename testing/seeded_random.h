// A seeded generator for the tests' random sequences: the same numbers from
// the same seed on every machine and library (splitmix64), so that a failing
// seed reproduces anywhere.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  uint32_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }
  // 0 .. bound - 1.
  uint32_t below(uint32_t bound) { return next() % bound; }
  // low .. high, both included.
  int32_t between(int32_t low, int32_t high) {
    return low + static_cast<int32_t>(below(static_cast<uint32_t>(high - low + 1)));
  }
  template <typename T>
  T& pick(std::vector<T>& from) {
    return from[below(static_cast<uint32_t>(from.size()))];
  }

 private:
  uint64_t state_;
};

}  // namespace testing_support
