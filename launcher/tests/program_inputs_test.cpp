// lunvarra_host and the tests' image builder over the real runtime library,
// given files that are not what they should be: a FIFO, a directory or a
// socket where an image, a bundle, a pure library or an image to write is
// named, a FIFO or folder where a runtime library, a start-up library or a
// profile file is named, and an image whose splash block claims nearly 4 GB. Every run is
// bounded: a program that blocks on such a file fails its test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/splash_screen.h"
#include "launcher/tests/real_runtime_runs.h"
#include "testing/fasl_bundle_writer.h"
#include "testing/fasl_writer.h"
#include "testing/interactive_run.h"
#include "testing/run_program.h"
#include "testing/startup_image_fasl.h"
#include "testing/temp_path.h"
#include "testing/watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::InteractiveEnd;
using testing_support::InteractiveOptions;
using testing_support::InteractiveRun;
namespace startup_image = testing_support::startup_image;

using real_runtime_runs::kHost;
using real_runtime_runs::kImageBuilder;
using real_runtime_runs::kImageFailure;
using real_runtime_runs::kLimit;
using real_runtime_runs::kRuntime;
using real_runtime_runs::kRuntimeVariable;

constexpr char kCouldNotStartBuild[] = "Could not start lisp build!\n";
constexpr int kBuildFailure = 1;

struct Outcome {
  InteractiveEnd end;
  std::string output;  // standard output and error together
};

std::string describe(const Outcome& outcome) {
  const InteractiveEnd& end = outcome.end;
  std::string what = !end.ended              ? "still running"
                     : end.terminatingSignal ? "signal " + std::to_string(end.terminatingSignal)
                                             : "status " + std::to_string(end.exitStatus);
  return what + "; output:\n" + outcome.output;
}

class ProgramInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::processTempDirectory("lunvarra_inputs");
    fs::create_directories(home());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path home() const { return root_ / "home"; }

  fs::path makeFifo(const std::string& name) const {
    const fs::path path = root_ / name;
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    return path;
  }

  // A bound socket at `name` in the folder; the descriptor stays open for
  // the test's run. A socket's name holds at most 107 bytes: a folder whose
  // name is longer is reached through a descriptor of it in /proc.
  fs::path makeSocket(const std::string& name) {
    const fs::path path = root_ / name;
    const int folder = open(root_.c_str(), O_PATH | O_DIRECTORY);
    EXPECT_GE(folder, 0) << std::strerror(errno);
    const std::string bound = path.string().size() < sizeof(sockaddr_un{}.sun_path)
                                  ? path.string()
                                  : "/proc/self/fd/" + std::to_string(folder) + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(bound.size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, bound.c_str(), sizeof address.sun_path - 1);
    socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << bound << ": " << std::strerror(errno);
    close(folder);
    return path;
  }

  fs::path writeStartupBundle() const {
    const fs::path bundle = home() / "files.vxb";
    EXPECT_TRUE(testing_support::writeFileBytes(
        bundle.string(),
        testing_support::faslBundle({{startup_image::kStartupFaslName, startup_image::kTimestamp,
                                      startup_image::startupFasl(false)}})));
    return bundle;
  }

  Outcome run(const std::string& program, const std::vector<std::string>& arguments,
              std::vector<std::pair<std::string, std::string>> environment = {}) const {
    InteractiveOptions options;
    options.terminal = false;
    options.workingDirectory = root_.string();
    // The runtime library first, so that a run's own environment may name
    // another.
    options.environment = {{kRuntimeVariable, kRuntime}};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    InteractiveRun started(program, arguments, options);
    started.closeInput();
    Outcome outcome;
    outcome.end = started.awaitEnd(kLimit);
    outcome.output = started.output();
    return outcome;
  }

  // A start-up bundle whose build ends with kAppliedStatus on any host.
  fs::path writeEndingBundle() const {
    const fs::path bundle = home() / "files.vxb";
    EXPECT_TRUE(testing_support::writeFileBytes(
        bundle.string(),
        testing_support::faslBundle({{startup_image::kStartupFaslName, startup_image::kTimestamp,
                                      startup_image::stackLimitFasl(false)}})));
    return bundle;
  }

  // The image builder with its dump going to `target`.
  Outcome buildInto(const fs::path& target) const {
    const fs::path bundle = writeStartupBundle();
    return run(kImageBuilder,
               {"--home", home().string(), "--", "x1_host", "-build", "-B", bundle.string()},
               {{startup_image::kImagePathVariable, target.string()}});
  }

  static void expectEnd(const Outcome& outcome, int status, const std::string& said) {
    EXPECT_TRUE(outcome.end.ended && outcome.end.terminatingSignal == 0 &&
                outcome.end.exitStatus == status)
        << "expected status " << status << ", got " << describe(outcome);
    EXPECT_NE(outcome.output.find(said), std::string::npos)
        << "expected \"" << said << "\"; got " << describe(outcome);
  }

  fs::path root_;
  int socket_ = -1;
  testing_support::Watchdog watchdog_{"a run given a file that is not a regular file", 240s};

 public:
  ~ProgramInputs() override {
    if (socket_ >= 0) close(socket_);
  }
};

// ---- inputs that are not regular files ----

// An image that is a FIFO or a directory is refused as the reader refuses a
// file it cannot open: no wait for a writer, with a console (whose splash
// reads the image first) and without.
TEST_F(ProgramInputs, AnImageThatIsNotARegularFileIsRefusedWithoutWaiting) {
  const fs::path fifo = makeFifo("fifo.vxi");
  const fs::path folder = root_ / "folder.vxi";
  fs::create_directories(folder);
  for (const fs::path& image : {fifo, folder}) {
    for (const char* console : {"+c", "+M"}) {
      SCOPED_TRACE(image.string() + " " + console);
      const Outcome outcome = run(kHost, {console, "-I", image.string()});
      expectEnd(outcome, kImageFailure, "Cannot open file " + image.string());
    }
  }
}

// A bundle that is a FIFO cannot be read: the build's start-up fasl is not
// found, which ends the build with its failure.
TEST_F(ProgramInputs, ABundleThatIsAFifoEndsTheBuildWithoutWaiting) {
  const fs::path fifo = makeFifo("files.vxb");
  const Outcome outcome = run(kHost, {"+c", "-build", "-H", home().string(), "-B", fifo.string()});
  expectEnd(outcome, kBuildFailure, kCouldNotStartBuild);
}

// A pure Lisp library (-c) that is a FIFO is one that cannot be opened.
TEST_F(ProgramInputs, APureLibraryThatIsAFifoIsRefusedWithoutWaiting) {
  const fs::path fifo = makeFifo("pure.lso");
  const fs::path bundle = writeStartupBundle();
  const Outcome outcome = run(
      kHost, {"+c", "-build", "-H", home().string(), "-B", bundle.string(), "-c", fifo.string()});
  EXPECT_TRUE(outcome.end.ended && outcome.end.terminatingSignal == 0 &&
              outcome.end.exitStatus == kImageFailure)
      << describe(outcome);
  EXPECT_NE(outcome.output.find(fifo.string()), std::string::npos) << describe(outcome);
}

// ---- libraries and profile files that are not regular files ----

constexpr char kLibraryMissing[] = "Unable to locate the Vexmora CL Dynamic link library:  ";

// The runtime library named by +d or VXM_SHLIB_NAME, as a path or as a bare
// name found beside the home directory: a FIFO (no writer ever comes) or a
// folder is refused as a library that cannot be found, with a console and
// without.
TEST_F(ProgramInputs, ARuntimeLibraryThatIsNotARegularFileIsRefusedWithoutWaiting) {
  const std::string fifo = makeFifo("runtime.so").string();
  ASSERT_EQ(mkfifo((home() / "libbeside.so").c_str(), 0600), 0) << std::strerror(errno);
  const std::string folder = (root_ / "folder.so").string();
  fs::create_directories(folder);
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string library;
  } cases[] = {
      {"+d, a FIFO", {"+c", "+d", fifo}, {}, fifo},
      {"+d, a FIFO, with a console", {"+M", "+d", fifo}, {}, fifo},
      {"VXM_SHLIB_NAME, a FIFO", {"+c"}, {{kRuntimeVariable, fifo}}, fifo},
      {"VXM_SHLIB_NAME, a FIFO, with a console", {"+M"}, {{kRuntimeVariable, fifo}}, fifo},
      {"+d, a bare name: a FIFO beside the home directory",
       {"+c", "+d", "libbeside.so", "-H", home().string()},
       {},
       "libbeside.so"},
      {"+d, a folder", {"+c", "+d", folder}, {}, folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectEnd(run(kHost, c.arguments, c.environment), kBuildFailure, kLibraryMissing + c.library);
  }
}

// The image builder ended as a build that dumped its image.
void expectBuilt(const Outcome& built) {
  ASSERT_TRUE(built.end.ended && built.end.exitStatus == startup_image::kBuildStatus)
      << describe(built);
}

// The start-up library of a restored image (-as) that is a FIFO: refused as
// a library that cannot be loaded (after the wait the refusal keeps), with
// its message and status 1.
TEST_F(ProgramInputs, AStartupLibraryThatIsAFifoIsRefusedWithoutWaiting) {
  const fs::path image = root_ / "image.vxi";
  expectBuilt(buildInto(image));
  if (HasFatalFailure()) return;
  const std::string fifo = makeFifo("store.so").string();
  const Outcome outcome = run(kHost, {"+c", "-I", image.string(), "-as", fifo});
  expectEnd(outcome, kBuildFailure, "Failed to load required VexmoraStore library " + fifo);
}

// The profile files of -Ps and -Pt: a FIFO (no reader ever comes) is not
// written to. A data file refused leaves the build unprofiled, an index
// file refused leaves the profile without its index; either says why and the
// build goes on to its end.
TEST_F(ProgramInputs, ProfileFilesThatAreFifosAreNotWaitedOn) {
  const fs::path bundle = writeEndingBundle();
  const std::string fifo = makeFifo("profile.fifo").string();
  const std::string regular = (root_ / "profile.dat").string();
  const struct {
    const char* option;
    std::string dataFile, indexFile;
  } cases[] = {
      {"-Ps", fifo, regular},
      {"-Ps", regular, fifo},
      {"-Pt", fifo, regular},
      {"-Pt", regular, fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.dataFile + " " + c.indexFile);
    const Outcome outcome = run(kHost, {"+c", "-build", "-H", home().string(), "-B",
                                        bundle.string(), c.option, c.dataFile, c.indexFile});
    expectEnd(outcome, startup_image::kAppliedStatus, fifo + ": ");
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
}

// The string file of -st: a FIFO there, even with a reader waiting, is not
// written to; the build goes on without the file.
TEST_F(ProgramInputs, AStringFileThatIsAFifoIsNotWrittenTo) {
  const fs::path bundle = writeEndingBundle();
  const fs::path fifo = makeFifo("strings.fifo");
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  const Outcome outcome = run(
      kHost, {"+c", "-build", "-H", home().string(), "-B", bundle.string(), "-st", fifo.string()});
  expectEnd(outcome, startup_image::kAppliedStatus, "");
  char byte = 0;
  EXPECT_LE(read(reader, &byte, 1), 0) << "the string file was written into the FIFO";
  close(reader);
}

// A splash block claiming 0xD0000000 bytes of a sparse file past 3 GB: the
// splash is skipped (it used to end the launcher with an uncaught length
// error); the image itself is then refused by the runtime as damaged.
TEST_F(ProgramInputs, AHugeSplashBlockIsSkipped) {
  const fs::path image = root_ / "huge_splash.vxi";
  std::vector<uint8_t> header(launcher::kImageHeaderBytes, 0);
  header[0] = launcher::kImageMagic;
  header[1] = launcher::kImageVersion;
  auto putWord = [&](size_t at, uint32_t word) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<uint8_t>(word >> (8 * i));
  };
  putWord(launcher::kFirstBlockOffsetAt, launcher::kImageHeaderBytes);
  putWord(launcher::kFirstBlockLengthAt, 0xD0000000u);
  ASSERT_TRUE(testing_support::writeFileBytes(image.string(), header));
  std::error_code error;
  fs::resize_file(image, 0xD0001000ull, error);
  if (error) GTEST_SKIP() << "no sparse file of 3.3 GB here: " << error.message();

  const Outcome outcome = run(kHost, {"+M", "-I", image.string()});
  EXPECT_TRUE(outcome.end.ended && outcome.end.terminatingSignal == 0 &&
              outcome.end.exitStatus == kImageFailure)
      << describe(outcome);
  EXPECT_EQ(outcome.output.find("length_error"), std::string::npos) << describe(outcome);
}

// ---- a start-up fasl that holds no code ----

// A start-up fasl that reads as cleanly ended but leaves no function to run
// built nothing: the build fails as for a fasl that cannot be loaded, with
// its message on standard error and status 1 (it used to end with 0).
TEST_F(ProgramInputs, AStartupFaslWithoutCodeFailsTheBuild) {
  const std::vector<uint8_t> whole = startup_image::startupFasl(false);
  testing_support::FaslWriter headerAndEnd;
  headerAndEnd.commentLine("start-up fasl without code")
      .segment(startup_image::kTimestamp)
      .endByte();
  testing_support::FaslWriter commentAndEnd;
  commentAndEnd.commentLine("start-up fasl without code").endByte();
  const struct {
    const char* name;
    std::vector<uint8_t> fasl;
  } cases[] = {
      {"cut inside its leading comment line", {whole.begin(), whole.begin() + 10}},
      {"a header followed only by the end byte", headerAndEnd.bytes()},
      {"a comment line and the end byte", commentAndEnd.bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = home() / "files.vxb";
    ASSERT_TRUE(testing_support::writeFileBytes(
        bundle.string(), testing_support::faslBundle({{startup_image::kStartupFaslName,
                                                       startup_image::kTimestamp, c.fasl}})));
    const Outcome outcome =
        run(kHost, {"+c", "-build", "-H", home().string(), "-B", bundle.string()});
    expectEnd(outcome, kBuildFailure, kCouldNotStartBuild);
  }
}

// ---- failures that end the process: on standard error, with their status ----

// Without a console, what ends the process is told on standard error (the
// runtime's progress lines stay on standard output), with the status the
// README gives.
TEST_F(ProgramInputs, FailuresThatEndTheProcessAreToldOnStandardError) {
  const std::string missingBundle = (root_ / "nothere.vxb").string();
  const std::string longName(631, 'a');
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> told;
  } cases[] = {
      {"new space too small",
       {"+c", "-build", "-n", "100"},
       1,
       {"-n: new space must be at least 256K\n"}},
      {"old space too small",
       {"+c", "-build", "-o", "100"},
       1,
       {"-o: old space must be at least 256K\n"}},
      {"missing bundle",
       {"+c", "-build", "-H", home().string(), "-B", missingBundle},
       1,
       {"Cannot open the fasl bundle " + missingBundle + "\n", kCouldNotStartBuild}},
      {"image name too long", {"+c", "-I", longName}, 1, {"File name too long: " + longName}},
  };
  const char* given = std::getenv(kRuntimeVariable);
  const std::string saved = given ? given : "";
  setenv(kRuntimeVariable, kRuntime.c_str(), 1);
  testing_support::ProgramOptions options;
  options.workingDirectory = root_.string();
  std::vector<testing_support::ProgramRun> runs;
  for (const auto& c : cases)
    runs.push_back(testing_support::runProgram(kHost, c.arguments, options));
  if (given)
    setenv(kRuntimeVariable, saved.c_str(), 1);
  else
    unsetenv(kRuntimeVariable);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const testing_support::ProgramRun& run = runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run.exitStatus, c.status) << run.standardOutput << run.standardError;
    for (const std::string& told : c.told) {
      EXPECT_NE(run.standardError.find(told), std::string::npos) << run.standardError;
      EXPECT_EQ(run.standardOutput.find(told), std::string::npos) << run.standardOutput;
    }
  }
}

// An image that exists but cannot be read is refused by the reader with its
// reason, not reported as missing.
TEST_F(ProgramInputs, AnUnreadableImageIsNotReportedAsMissing) {
  if (geteuid() == 0) GTEST_SKIP() << "run as root: every file can be read";
  const fs::path image = root_ / "unreadable.vxi";
  ASSERT_TRUE(testing_support::writeFileBytes(image.string(), std::vector<uint8_t>(200, 0)));
  fs::permissions(image, fs::perms::none);
  const Outcome outcome = run(kHost, {"+c", "-I", image.string()});
  expectEnd(outcome, kImageFailure, "Cannot open file " + image.string());
  EXPECT_EQ(outcome.output.find("Could not find image file"), std::string::npos)
      << describe(outcome);
}

// ---- an image written over something that is not a regular file ----

// A FIFO, a socket, or a link to a device at the image's name: the dump is
// refused with a message and nothing is written (the build's start-up code
// then ends with its dump-failed status); the thing at the name is left as
// it was.
TEST_F(ProgramInputs, AnImageIsNotWrittenOverAFifoASocketOrADevice) {
  const fs::path fifo = makeFifo("fifo.vxi");
  const fs::path socketPath = makeSocket("socket.vxi");
  const fs::path deviceLink = root_ / "device.vxi";
  fs::create_symlink("/dev/null", deviceLink);
  struct Target {
    fs::path path;
    bool (*stillThere)(const fs::path&);
  };
  const Target targets[] = {
      {fifo, [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {socketPath, [](const fs::path& p) { return fs::is_socket(fs::symlink_status(p)); }},
      {deviceLink,
       [](const fs::path& p) {
         return fs::is_symlink(fs::symlink_status(p)) && fs::is_character_file(p);
       }},
  };
  for (const Target& target : targets) {
    SCOPED_TRACE(target.path.string());
    const Outcome outcome = buildInto(target.path);
    EXPECT_TRUE(outcome.end.ended && outcome.end.terminatingSignal == 0 &&
                outcome.end.exitStatus != startup_image::kBuildStatus &&
                outcome.end.exitStatus > startup_image::kDumpFailedBase)
        << describe(outcome);
    EXPECT_NE(outcome.output.find("not a regular file"), std::string::npos) << describe(outcome);
    EXPECT_TRUE(target.stillThere(target.path));
  }
  // Nothing was left beside them either (no writer's temporary file).
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// A link at the image's name: to a regular file elsewhere, to nothing, or to
// itself. The image replaces the link itself; the file it pointed to, in
// another folder, keeps its bytes, and no file appears where a link led.
TEST_F(ProgramInputs, AnImageNamedByALinkReplacesTheLinkNotWhatItLeadsTo) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path kept = elsewhere / "kept.vxi";
  ASSERT_TRUE(testing_support::writeFileBytes(kept.string(), {'o', 'l', 'd'}));
  const fs::path toRegular = root_ / "to_regular.vxi";
  const fs::path dangling = root_ / "dangling.vxi";
  const fs::path loop = root_ / "loop.vxi";
  fs::create_symlink(kept, toRegular);
  fs::create_symlink(elsewhere / "missing.vxi", dangling);
  fs::create_symlink(loop, loop);
  for (const fs::path& target : {toRegular, dangling, loop}) {
    SCOPED_TRACE(target.string());
    const Outcome outcome = buildInto(target);
    EXPECT_TRUE(outcome.end.ended && outcome.end.terminatingSignal == 0 &&
                outcome.end.exitStatus == startup_image::kBuildStatus)
        << describe(outcome);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_GT(fs::file_size(target), 3u);
  }
  std::vector<std::string> inElsewhere;
  for (const auto& entry : fs::directory_iterator(elsewhere))
    inElsewhere.push_back(entry.path().filename().string());
  EXPECT_EQ(inElsewhere, std::vector<std::string>{"kept.vxi"});
  EXPECT_EQ(fs::file_size(kept), 3u);
}

}  // namespace
