// What the black-box tests of lunvarra_host over the real runtime library
// share: the programs they run, the console's texts, and a fixture with a
// folder of its own that starts the host and builds an image to restore.
// The test program defines HOST_PATH, KORVANE_PATH and X1_HOST_PATH.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/fasl_bundle_writer.h"
#include "testing/interactive_run.h"
#include "testing/run_program.h"
#include "testing/startup_image_fasl.h"
#include "testing/temp_path.h"

namespace real_runtime_runs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::InteractiveEnd;
using testing_support::InteractiveOptions;
using testing_support::InteractiveRun;
namespace startup_image = testing_support::startup_image;

inline const std::string kHost = HOST_PATH;
inline const std::string kRuntime = KORVANE_PATH;
inline const std::string kImageBuilder = X1_HOST_PATH;

// The variable naming the runtime library the launcher loads.
inline constexpr char kRuntimeVariable[] = "VXM_SHLIB_NAME";
inline constexpr char kPrompt[] = "Imagefile: ";
inline constexpr char kFailedStatusLine[] = "<The Lisp process exited with status -1 (0xffffffff)>";
inline constexpr int kImageFailure = 255;  // lisp_exit(-1)
inline constexpr char kEnter[] = "\r";
inline constexpr char kClose[] = "\x04";

// Generous: the runs share the machine with the rest of the suite, maybe
// under an emulator. Only a hang comes near them.
inline constexpr auto kLimit = 60s;

inline std::string statusLine(int status) {
  char line[80];
  std::snprintf(line, sizeof line, "<The Lisp process exited with status %d (0x%x)>", status,
                static_cast<unsigned>(status));
  return line;
}

inline std::string endOf(const InteractiveEnd& end) {
  if (!end.ended) return "still running";
  if (end.terminatingSignal) return "ended by signal " + std::to_string(end.terminatingSignal);
  return "exit status " + std::to_string(end.exitStatus);
}

// A test's own folder in the test temporary directory (an absolute name,
// removed after the test), with the builder's home in it.
class RealRuntimeRun : public ::testing::Test {
 protected:
  explicit RealRuntimeRun(const char* folderName) : folderName_(folderName) {}

  void SetUp() override {
    root_ = testing_support::processTempDirectory(folderName_);
    fs::create_directories(home());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path home() const { return root_ / "home"; }

  // A run in the test's folder over the real runtime library.
  InteractiveOptions options(bool terminal) const {
    InteractiveOptions made;
    made.terminal = terminal;
    made.workingDirectory = root_.string();
    made.environment = {{kRuntimeVariable, kRuntime}};
    return made;
  }

  // Waits for `text`; on failure says what was on the screen. Where it
  // ends, or npos when it did not come.
  static size_t expectOutput(InteractiveRun& run, const std::string& text, size_t from = 0) {
    const size_t behind = run.awaitOutput(text, kLimit, from);
    EXPECT_NE(behind, std::string::npos) << "no \"" << text << "\" in:\n" << run.output();
    return behind;
  }

  static void expectCleanEnd(InteractiveRun& run, int status) {
    const InteractiveEnd end = run.awaitEnd(kLimit);
    EXPECT_TRUE(end.ended && end.terminatingSignal == 0 && end.exitStatus == status)
        << endOf(end) << ", expected exit status " << status << "; output:\n"
        << run.output();
  }

  // An image built and dumped by the end-to-end tests' builder; the Lisp
  // it starts ends with kRebornStatus.
  void buildImage(const fs::path& image) const {
    const fs::path bundle = home() / "files.vxb";
    fs::create_directories(image.parent_path());
    ASSERT_TRUE(testing_support::writeFileBytes(
        bundle.string(),
        testing_support::faslBundle({{startup_image::kStartupFaslName, startup_image::kTimestamp,
                                      startup_image::startupFasl(false)}})));
    InteractiveOptions building = options(false);
    building.environment.emplace_back(startup_image::kImagePathVariable, image.string());
    InteractiveRun build(
        kImageBuilder,
        {"--home", home().string(), "--", "x1_host", "-build", "-B", bundle.string()}, building);
    build.closeInput();
    const InteractiveEnd built = build.awaitEnd(kLimit);
    ASSERT_TRUE(built.ended && built.exitStatus == startup_image::kBuildStatus)
        << endOf(built) << "\n"
        << build.output();
  }

  fs::path root_;

 private:
  const char* folderName_;
};

}  // namespace real_runtime_runs
