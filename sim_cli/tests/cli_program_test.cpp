// Black-box tests of zorvath_cli's command line: only -ManTime and -ManMass
// are understood; anything else, or an option short of its eight values,
// prints the usage text and ends with -1 before any step (so nothing is
// sent). Each run happens in a temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/tests/temp_directory.h"
#include "testing/run_program.h"

namespace {

// The usage text that the program prints after every rejected word: the four usage lines of the
// build, joined in order, each ending in its own newline.
constexpr const char* kUsage =
    "\nCommand line argument format example: \n"
    "-ManTime 0 0 1 1 2 2 3 3\n"
    "And/Or\n"
    "-ManMass 90 100 100 90 110 110 100 90\n";

// One command line that must be rejected: the arguments passed after the program name, the echo
// lines expected before the complaint, and the word that the complaint names.
struct RejectedCase {
  const char* title;
  std::vector<std::string> arguments;
  const char* echoedFirst;  // echo lines of the options read before the word
  const char* word;
};

class RejectedCliCommandLineTest : public TempDirectoryTest,
                                   public ::testing::WithParamInterface<RejectedCase> {};

// Runs the built program in the fixture's directory. The expected output is the echo of any
// options already read, then "Did not understand: " with the word, then the usage text. Nothing
// may reach standard error.
TEST_P(RejectedCliCommandLineTest, PrintsTheUsageAndEndsWithMinusOne) {
  const RejectedCase& c = GetParam();
  testing_support::ProgramOptions options;
  options.workingDirectory = directory_;
  const auto r = testing_support::runProgram(ZORVATH_CLI_PATH, c.arguments, options);
  // The program ends with -1, and the parent sees it as 255 because only the low eight bits of an
  // exit status survive.
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.standardOutput,
            std::string(c.echoedFirst) + "Did not understand: " + c.word + "\n" + kUsage);
  EXPECT_EQ(r.standardError, "");
  // The rejection comes before any step, so the run leaves no file behind.
  EXPECT_TRUE(filesLeft().empty());
}

// A value that parses but fails its check is named by itself (for example "x", "inf", "-5" or
// "3s"). An unknown option, or one with too few values, is named by its option word. Each test
// takes its title as its name.
INSTANTIATE_TEST_SUITE_P(
    Words, RejectedCliCommandLineTest,
    ::testing::Values(
        RejectedCase{"RampMass", {"-RampMass", "401"}, "", "-RampMass"},
        RejectedCase{"RampMassWithoutValue", {"-RampMass"}, "", "-RampMass"},
        RejectedCase{"TimeMultiplier", {"-TimeMultiplier", "2"}, "", "-TimeMultiplier"},
        RejectedCase{"TimeMultiplierWithoutValue", {"-TimeMultiplier"}, "", "-TimeMultiplier"},
        RejectedCase{
            "WrongCase", {"-mantime", "1", "2", "3", "4", "5", "6", "7", "8"}, "", "-mantime"},
        RejectedCase{"ThreeValues", {"-ManTime", "1", "2", "3"}, "", "-ManTime"},
        RejectedCase{
            "SevenValues", {"-ManMass", "1", "2", "3", "4", "5", "6", "7"}, "", "-ManMass"},
        RejectedCase{"NoValue", {"-ManMass"}, "", "-ManMass"},
        RejectedCase{"EmptyWord", {""}, "", ""},
        RejectedCase{
            "WordsAsMasses", {"-ManMass", "x", "x", "x", "x", "x", "x", "x", "x"}, "", "x"},
        RejectedCase{"LastInfinite",
                     {"-ManMass", "100", "100", "100", "100", "100", "100", "100", "inf"},
                     "",
                     "inf"},
        RejectedCase{"FirstNaN",
                     {"-ManMass", "nan", "100", "100", "100", "100", "100", "100", "100"},
                     "",
                     "nan"},
        RejectedCase{"NegativeMass",
                     {"-ManMass", "100", "100", "-5", "100", "100", "100", "100", "100"},
                     "",
                     "-5"},
        RejectedCase{"NegativeMassNearerZeroThanAnyDouble",
                     {"-ManMass", "100", "100", "-1e-400", "100", "100", "100", "100", "100"},
                     "",
                     "-1e-400"},
        RejectedCase{
            "TimeNotANumber", {"-ManTime", "0", "0", "1", "1", "2", "2", "3", "3s"}, "", "3s"},
        RejectedCase{
            "AfterAnOptionThatWasRead",
            {"-ManMass", "90", "100", "100", "90", "110", "110", "100", "90", "-RampMass", "401"},
            "ManMass: 90.000000 100.000000 100.000000 90.000000 110.000000 110.000000 "
            "100.000000 90.000000\n",
            "-RampMass"},
        RejectedCase{"ShortAfterAnOptionThatWasRead",
                     {"-ManTime", "0", "0", "1", "1", "2", "2", "3", "3", "-ManTime", "0"},
                     "ManTime: 0.000000 0.000000 1.000000 1.000000 2.000000 2.000000 3.000000 "
                     "3.000000\n",
                     "-ManTime"}),
    [](const auto& info) { return std::string(info.param.title); });

// A finite person's mass so large that the motion overflows ends the run as an engine
// failure: the seven metric lines, then the engine's message, status 1.
struct MassCase {
  const char* title;
  std::vector<std::string> arguments;
};

class CliNonFiniteMassTest : public TempDirectoryTest,
                             public ::testing::WithParamInterface<MassCase> {};

// Mass 1e308 is finite, so the parser accepts it, but the motion it drives overflows. The run
// still prints the echo and all seven metrics, in order. Then the engine's message goes to
// standard error and the status is 1.
TEST_P(CliNonFiniteMassTest, EndsAsAnEngineFailureAfterTheMetrics) {
  testing_support::ProgramOptions options;
  options.workingDirectory = directory_;
  const auto r = testing_support::runProgram(ZORVATH_CLI_PATH, GetParam().arguments, options);
  EXPECT_EQ(r.exitStatus, 1);
  // Each pattern piece `[^\n]*\n` holds the match to one line, so the labels must come in exactly
  // this order, with nothing between them.
  EXPECT_THAT(r.standardOutput,
              ::testing::MatchesRegex("ManMass: [^\n]*\nTimeAtMaxTorque [^\n]*\n"
                                      "MaxTimeHoldingPeakTorque [^\n]*\nTimeToOpen [^\n]*\n"
                                      "TimeToClose [^\n]*\nAverageTorque [^\n]*\n"
                                      "TimeAboveContinuous [^\n]*\nPosErrorMax [^\n]*\n"));
  EXPECT_THAT(r.standardError,
              ::testing::MatchesRegex("Error originates in Mechanical block [^\n]*\n"));
  EXPECT_TRUE(filesLeft().empty());
}

// Only the fourth mass is huge. The other seven are ordinary, so the failure comes from that one
// value.
INSTANTIATE_TEST_SUITE_P(Masses, CliNonFiniteMassTest,
                         ::testing::Values(MassCase{"Huge",
                                                    {"-ManMass", "100", "100", "100", "1e308",
                                                     "100", "100", "100", "100"}}),
                         [](const auto& info) { return std::string(info.param.title); });

// Output that cannot be written fails the run with one line naming the reason.
struct LostOutputCase {
  // `target` sets how the child's standard output is connected. `error` is the whole expected
  // standard error, including the newline.
  const char* title;
  testing_support::OutputTarget target;
  const char* error;
};

class CliLostOutputTest : public TempDirectoryTest,
                          public ::testing::WithParamInterface<LostOutputCase> {};

// Runs with no arguments, so the only output is the metric lines. Losing them must turn a normal
// exit into status 1 with one line of reason.
TEST_P(CliLostOutputTest, IsReportedAndFailsTheRun) {
  testing_support::ProgramOptions options;
  options.workingDirectory = directory_;
  options.standardOutput = GetParam().target;
  const auto r = testing_support::runProgram(ZORVATH_CLI_PATH, {}, options);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.standardError, GetParam().error);
}

// A full device reports the no-space error, and a closed descriptor reports the bad-descriptor
// error. Both messages are prefixed with the program's name.
INSTANTIATE_TEST_SUITE_P(
    Targets, CliLostOutputTest,
    ::testing::Values(
        LostOutputCase{"DeviceFull", testing_support::OutputTarget::DeviceFull,
                       "zorvath_cli: cannot write standard output: No space left on device\n"},
        LostOutputCase{"Closed", testing_support::OutputTarget::Closed,
                       "zorvath_cli: cannot write standard output: Bad file descriptor\n"}),
    [](const auto& info) { return std::string(info.param.title); });

// A reader that has gone ends the run quietly by SIGPIPE, as for zorvath.
TEST_F(TempDirectoryTest, AReaderThatHasGoneEndsTheCliRunBySigpipe) {
  // The reader is already gone, so the first write raises SIGPIPE. The child is expected to die by
  // that signal, not to exit with a status, and to print nothing to standard error.
  testing_support::ProgramOptions options;
  options.workingDirectory = directory_;
  options.standardOutput = testing_support::OutputTarget::ReaderGone;
  const auto r = testing_support::runProgram(ZORVATH_CLI_PATH, {}, options);
  EXPECT_EQ(r.terminatingSignal, SIGPIPE);
  EXPECT_EQ(r.standardError, "");
  // This checks the directory itself, not the fixture's list of left files: not even a partial
  // matrix file may remain.
  EXPECT_TRUE(std::filesystem::is_empty(directory_));
}

// The matrix file is written as zorvath writes it: a symbolic link of its name
// is replaced, never written through.
class CliMatrixFileTest : public TempDirectoryTest {};

// The 3893 bytes of 'k' let any write through the link show up as a changed target.
TEST_F(CliMatrixFileTest, LinkOfItsNameIsNeverWrittenThrough) {
  const std::string data(3893, 'k');
  std::ofstream("kept.dat") << data;
  // The link must exist; otherwise the later checks would prove nothing, so the test stops here if
  // it cannot be made.
  ASSERT_EQ(symlink("kept.dat", "zorvath.qmf"), 0);
  testing_support::ProgramOptions options;
  options.workingDirectory = directory_;
  const auto r = testing_support::runProgram(ZORVATH_CLI_PATH, {}, options);
  // The child's standard error is printed on failure to show why the run did not succeed.
  EXPECT_EQ(r.exitStatus, 0) << r.standardError;
  EXPECT_EQ(r.standardError, "");
  // After the run the name no longer exists at all. The link is gone and nothing replaces it.
  EXPECT_FALSE(exists("zorvath.qmf"));
  std::ifstream kept("kept.dat", std::ios::binary);
  // The target of the link must still hold exactly the bytes written before the run.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), data);
}

}  // namespace
