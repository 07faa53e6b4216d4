// Output captured into the test's own folder comes back whole, and a capture
// that cannot begin fails the test rather than letting the output go
// elsewhere unseen.
#include "testing/captured_output.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

TEST(CapturedOutput, GivesBackWhatWasWrittenAndRestoresTheDescriptor) {
  testing_support::captureStdout();
  std::printf("to the capture\n");
  EXPECT_EQ(testing_support::capturedStdout(), "to the capture\n");
  testing_support::captureStderr();
  std::fprintf(stderr, "and again");
  EXPECT_EQ(testing_support::capturedStderr(), "and again");
}

// The test's folder taken by a plain file: the capture's file cannot be made
// there, and the capture fails the test. (Running out of descriptors would
// do too, but the undefined-behaviour checks need descriptors of their own.)
TEST(CapturedOutput, ACaptureThatCannotBeginFailsTheTest) {
  const std::string probe = testing_support::processTempPath("probe");
  const std::string folder = probe.substr(0, probe.rfind('/'));
  ASSERT_EQ(rmdir(folder.c_str()), 0) << folder;
  std::ofstream(folder) << "not a folder";
  EXPECT_NONFATAL_FAILURE(testing_support::captureStdout(), "cannot capture descriptor 1");
  EXPECT_EQ(std::remove(folder.c_str()), 0);
  EXPECT_EQ(testing_support::capturedStdout(), "");
}

}  // namespace
