// Long runs of the heap's operation sequence, checked against the shadow
// model after every step. Run by hand:
//   build/bin/bench_heap_sequence [--seed N] [--seeds COUNT] [--steps N]
//                                 [--seconds S] [--verify-every N]
// runs COUNT seeds from N (default 1 and 4) for at most N steps each
// (default 5000), all within S seconds of wall time (default 600), walking
// the whole heap after every n-th step that did not collect (default 1).
// A failure prints its seed, its step and the steps before it; so does a
// collector's fatal error, which ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/gc/tests/heap_sequence.h"

namespace {

struct Settings {
  uint32_t seed = 1, seeds = 4, steps = 5000, seconds = 600, verifyEvery = 1;
};

class SequenceRun : public gc_test::HeapSequence {
 public:
  SequenceRun(uint32_t seed, const Settings& settings,
              std::chrono::steady_clock::time_point deadline)
      : seed_(seed), settings_(settings), deadline_(deadline) {}

  void TestBody() override {
    verifyHeapEvery(settings_.verifyEvery);
    stopAt(deadline_);
    const auto start = std::chrono::steady_clock::now();
    const uint32_t scavengesBefore = ScavengeCt;  // the process's count
    runSequence(seed_, settings_.steps);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "seed %u: %u steps%s in %.1f s, %u scavenges, %u old areas, %u lisp-static "
        "registrations, %u dumps, %u restores (%u moved)%s\n",
        seed_, stepsRun(), stepsRun() < settings_.steps ? " (time ran out)" : "", seconds,
        ScavengeCt - scavengesBefore, GsOldAreaCt, staticAdds(), dumps(), restores(), moves(),
        HasFailure() ? ": FAILED" : "");
    std::fflush(stdout);
  }

 private:
  uint32_t seed_;
  Settings settings_;
  std::chrono::steady_clock::time_point deadline_;
};

bool parse(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    uint32_t* target = option == "--seed"           ? &settings.seed
                       : option == "--seeds"        ? &settings.seeds
                       : option == "--steps"        ? &settings.steps
                       : option == "--seconds"      ? &settings.seconds
                       : option == "--verify-every" ? &settings.verifyEvery
                                                    : nullptr;
    if (!target || i + 1 >= argc) {
      std::fprintf(stderr, "unknown option or missing value: %s\n", option.c_str());
      return false;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(argv[++i], &end, 10);
    if (*argv[i] == '\0' || *end != '\0' || value > 0xffffffffUL) {
      std::fprintf(stderr, "%s needs a number, not %s\n", option.c_str(), argv[i]);
      return false;
    }
    *target = static_cast<uint32_t>(value);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Settings settings;
  if (!parse(argc, argv, settings)) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.seconds);
  for (uint32_t i = 0; i < settings.seeds; ++i) {
    const uint32_t seed = settings.seed + i;
    ::testing::RegisterTest(
        "HeapSequence", ("seed" + std::to_string(seed)).c_str(), nullptr, nullptr, __FILE__,
        __LINE__, [=]() -> ::testing::Test* { return new SequenceRun(seed, settings, deadline); });
  }
  return RUN_ALL_TESTS();
}
