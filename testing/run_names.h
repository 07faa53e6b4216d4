// Names for what a test adds to process-wide state that nothing takes back
// (the window-class registry keeps every class for the process's life): the
// names as given in the first run of the program's tests, made new in each
// further run in the same process (--gtest_repeat), so that a run again
// finds none of them taken.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

namespace run_names_detail {

inline int& iteration() {
  static int value = 0;
  return value;
}

class IterationListener : public ::testing::EmptyTestEventListener {
  void OnTestIterationStart(const ::testing::UnitTest&, int started) override {
    iteration() = started;
  }
};

// Runs before main, with the other listeners of the testing helpers.
inline const bool iterationListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new IterationListener);
  return true;
}();

}  // namespace run_names_detail

// `name` in the first run, `name` and " run N" in run N + 1.
inline std::string nameOfThisRun(const std::string& name) {
  const int iteration = run_names_detail::iteration();
  return iteration == 0 ? name : name + " run " + std::to_string(iteration + 1);
}

// The same as UTF-16, for entries that take wide names (`name` is ASCII).
inline std::u16string wideNameOfThisRun(const std::string& name) {
  const std::string narrow = nameOfThisRun(name);
  return std::u16string(narrow.begin(), narrow.end());
}

}  // namespace testing_support
