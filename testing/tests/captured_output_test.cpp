// Output captured into the test's own folder comes back whole, and a capture
// that cannot begin fails the test rather than letting the output go
// elsewhere unseen.
#include "testing/captured_output.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace {

TEST(CapturedOutput, GivesBackWhatWasWrittenAndRestoresTheDescriptor) {
  testing_support::captureStdout();
  std::printf("to the capture\n");
  EXPECT_EQ(testing_support::capturedStdout(), "to the capture\n");
  testing_support::captureStderr();
  std::fprintf(stderr, "and again");
  EXPECT_EQ(testing_support::capturedStderr(), "and again");
}

// No descriptor left for the capture's file: the capture fails the test.
TEST(CapturedOutput, ACaptureThatCannotBeginFailsTheTest) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = dup(STDIN_FILENO);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  EXPECT_NONFATAL_FAILURE(testing_support::captureStdout(), "cannot capture descriptor 1");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(testing_support::capturedStdout(), "");
}

}  // namespace
