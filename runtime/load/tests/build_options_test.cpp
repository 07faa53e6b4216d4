// The build's options: sizes as size_decode reads them, and each option's
// effect, message and exit status, seen from a child process that runs the
// build up to the collector's start and prints the settings it reached.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/load/build_from_scratch.h"
#include "runtime/load/pure_library.h"
#include "runtime/load/small_services.h"
#include "testing/run_program.h"
#include "testing/temp_path.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProgramRun;
using testing_support::runProgram;

struct SizeCase {
  const char* text;
  uint32_t bytes;
};

// Each multiplier letter works in either case: "8m" gives 8 × 1048576 = 8388608 and "8k" gives 8 ×
// 1024 = 8192. "4095m" gives 4095 × 1048576 = 0xFFF00000, the largest whole number of megabytes
// that fits in 32 bits. In "12abc5" the last character is the digit '5', so no multiplier applies,
// and the number read stops at the first non-digit, which gives 12.
TEST(SizeDecode, TheLastCharacterChoosesTheMultiplier) {
  const SizeCase cases[] = {
      {"8m", 8388608}, {"8M", 8388608},        {"8", 8},
      {"8k", 8192},    {"8K", 8192},           {"8B", 8},
      {"8b", 8},       {"4095m", 0xFFF00000u}, {"4294967295", 0xFFFFFFFFu},
      {"12abc5", 12},
  };
  for (const SizeCase& size : cases) EXPECT_EQ(size_decode(size.text), size.bytes) << size.text;
}

struct RefusedSize {
  const char* text;
  const char* message;
};

// Each refusal ends the process with status 1. "5000m" is over 32 bits, and "4194304k" is 4194304
// × 1024 = 2^32, one past the largest value. The anchors make the message the whole of the death
// test's standard error, and no message holds a regex metacharacter.
TEST(SizeDecode, RefusesWhatIsNotASizeOf32Bits) {
  const RefusedSize cases[] = {
      {"8g", "illegal multiplier for size: g\n"},
      {"", "illegal size: \n"},
      {"5000m", "illegal size: 5000m\n"},
      {"4194304k", "illegal size: 4194304k\n"},
      {"-4m", "illegal size: -4m\n"},
      {"99999999999999999999", "illegal size: 99999999999999999999\n"},
  };
  for (const RefusedSize& size : cases)
    EXPECT_EXIT(size_decode(size.text), ::testing::ExitedWithCode(1),
                std::string("^") + size.message + "$")
        << size.text;
}

// The previous handler is saved and the default put back so that setupsigs starts from a known
// state. Two raises show that the handler stays installed: if delivery had reset it to the
// default, the second raise would end the process. Both raises fill only the first entry of
// lsignals.
TEST(BuildSignals, TheInterruptHandlerStaysAndRecordsTheSignal) {
  const auto previous = std::signal(SIGINT, SIG_DFL);
  for (int& slot : lsignals) slot = 0;
  setupsigs();
  std::raise(SIGINT);
  std::raise(SIGINT);  // handled again: the process is still here
  EXPECT_EQ(lsignals[0], SIGINT);
  EXPECT_EQ(lsignals[1], 0);  // one slot per signal
  // Putting the saved handler back returns the one that setupsigs installed, and this is compared
  // with gotsig_helper.
  EXPECT_EQ(std::signal(SIGINT, previous), &gotsig_helper);
  // The recorded signal is cleared so that later tests find lsignals empty.
  lsignals[0] = 0;
}

using Settings = std::map<std::string, std::string>;

// A temporary home directory and the build host run with it.
class BuildOptions : public ::testing::Test {
 protected:
  // Each test gets a home directory of its own, which TearDown removes with everything written
  // into it.
  void SetUp() override {
    home_ = testing_support::processTempDirectory("home");
  }
  void TearDown() override { fs::remove_all(home_); }

  // The host takes the home directory as its first word and "prog" as the program name, followed
  // by the options. The two-argument form lets a test pass another home, such as the empty one at
  // the "no home" case.
  ProgramRun build(const std::vector<std::string>& options, const std::string& home) const {
    std::vector<std::string> arguments = {home, "prog"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return runProgram(BUILD_HOST_PATH, arguments);
  }
  ProgramRun build(const std::vector<std::string>& options) const {
    return build(options, home_.string());
  }

  // A pure library that maps: a header and an empty code section.
  std::string writeLibrary(const std::string& name) const {
    lso_header header{};
    header.magic = kLsoMagic;
    header.code_start = header.code_fill = sizeof header;
    const fs::path path = home_ / name;
    // Parent directories are created so that names such as "lib/core.vpl" can be written.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(&header), sizeof header);
    return path.string();
  }

  fs::path home_;
};

struct EffectCase {
  std::vector<std::string> options;
  Settings expected;  // only the settings named here are compared
};

// Output lines are split at their first '=', so a value may itself contain '='. Lines without one
// are skipped, and a later line with the same name replaces an earlier one. A name that never
// appears reads as "", so expecting "" also passes when the name is absent. A failed exit-status
// assertion returns only from this helper, so a caller's loop goes on to its next case.
void expectSettings(const ProgramRun& run, const Settings& expected, const std::string& trace) {
  SCOPED_TRACE(trace);
  ASSERT_EQ(run.exitStatus, 0) << run.standardError;
  Settings actual;
  std::istringstream lines(run.standardOutput);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) actual[line.substr(0, equals)] = line.substr(equals + 1);
  }
  for (const auto& [name, value] : expected) EXPECT_EQ(actual[name], value) << name;
}

// Each word is followed by a space, and the result is used only as trace text.
std::string joined(const std::vector<std::string>& words) {
  std::string all;
  for (const std::string& word : words) all += word + " ";
  return all;
}

TEST_F(BuildOptions, DefaultsHoldWithoutOptions) {
  const ProgramRun run = build({});
  // The default "reserve" of 51200 is 50 × 1024, because "-r" counts kilobytes.
  expectSettings(run,
                 {{"new", "5242880"},
                  {"old", "1048576"},
                  {"spread", "1"},
                  {"reserve", "51200"},
                  {"lisp_start", "0"},
                  {"lisp_size", "0"},
                  {"native_start", "0"},
                  {"native_size", "0"},
                  {"maxheapsize", "67108864"},
                  {"raz_start_argsave", "1"},
                  {"raz_start_xi", "1"},
                  {"raz_start_sfi", "1"},
                  {"raz_start_lni", "1"},
                  {"raz_start_sld", "0"},
                  {"raz_start_prof", "0"},
                  {"raz_sample_file", "./samples"},
                  {"raz_size_file", "./sizes"},
                  {"force_full_fasl", "0"},
                  {"force_full_fasl2", "0"},
                  {"save_force_full_fasl", "0"},
                  {"load_real_args", "2"},
                  {"raz_fasl_noisy", "1"},
                  {"init_case_mode", "0"},
                  {"curreadmode", "0"},
                  {"use_lso_file", "0"},
                  {"bundlename", "files.vxb"},
                  {"lso_file", ""},
                  {"vpl_given_arg", ""}},
                 "defaults");
  EXPECT_EQ(run.standardError, "");  // 6 MB is within the 64 MB maximum: no warning
}

TEST_F(BuildOptions, EachOptionSetsItsSetting) {
  // "-r 100" gives 100 × 1024 = 102400, and 2097151 × 1024 = 2147482624 is the largest accepted
  // value. "-hlisp_size" also raises maxheapsize to its own value, while "-hlisp_start" leaves
  // maxheapsize at 64 MB. In "-FF -F" the later "-F" clears force_full_fasl2. When the profiling
  // options repeat, the file names given last ("c", "d") win. After "--" the later words are not
  // read, so "-n 8m -u" leaves both settings at their defaults.
  const EffectCase cases[] = {
      {{"-n", "8m"}, {{"new", "8388608"}}},
      {{"-n", "8k"}, {{"new", "8192"}}},
      {{"-o", "2m"}, {{"old", "2097152"}}},
      {{"-o2", "-n", "3m"}, {{"old", "1048576"}, {"new", "3145728"}}},
      {{"-t", "3"}, {{"spread", "3"}}},
      {{"-r", "100"}, {{"reserve", "102400"}}},
      {{"-r", "2097151"}, {{"reserve", "2147482624"}}},  // the largest
      {{"-h", "128m"}, {{"maxheapsize", "134217728"}}},
      {{"-hlisp_size", "96m"}, {{"lisp_size", "100663296"}, {"maxheapsize", "100663296"}}},
      {{"-hlisp_start", "512m"}, {{"lisp_start", "536870912"}, {"maxheapsize", "67108864"}}},
      {{"-hc_start", "1536m"}, {{"native_start", "1610612736"}}},
      {{"-hvxmmalloc_start", "1536m"}, {{"native_start", "1610612736"}}},
      {{"-hc_size", "16m"}, {{"native_size", "16777216"}}},
      {{"-hvxmmalloc_size", "16m"}, {{"native_size", "16777216"}}},
      {{"-A"}, {{"raz_start_argsave", "0"}}},
      {{"-Args"}, {{"raz_start_argsave", "0"}}},
      {{"-lxi", "-lsfi", "-llni"},
       {{"raz_start_xi", "0"}, {"raz_start_sfi", "0"}, {"raz_start_lni", "0"}}},
      {{"-lsld"}, {{"raz_start_sld", "0"}}},
      {{"-F"},
       {{"force_full_fasl", "1"}, {"force_full_fasl2", "0"}, {"save_force_full_fasl", "1"}}},
      {{"-FF"}, {{"force_full_fasl", "1"}, {"force_full_fasl2", "1"}}},
      {{"-FF", "-F"}, {{"force_full_fasl", "1"}, {"force_full_fasl2", "0"}}},
      {{"-Fa"}, {{"load_real_args", "1"}}},
      {{"-FA"}, {{"load_real_args", "0"}}},
      {{"-fq"}, {{"raz_fasl_noisy", "0"}}},
      {{"-fg", "rv"}, {{"GsCtlFlags", "1152"}}},  // r 0x80, v 0x400
      {{"-fxyz", "-sfoo"}, {{"raz_fasl_noisy", "1"}}},
      {{"-u"}, {{"init_case_mode", "3"}, {"curreadmode", "3"}}},
      {{"-Pc"}, {{"raz_start_argsave", "3"}, {"raz_start_prof", "4"}}},
      {{"-Ps", "s.dat", "z.dat"},
       {{"raz_start_prof", "2"}, {"raz_sample_file", "s.dat"}, {"raz_size_file", "z.dat"}}},
      {{"-Pc", "-Ps", "a", "b", "-Pt", "c", "d"},
       {{"raz_start_prof", "5"}, {"raz_sample_file", "c"}, {"raz_size_file", "d"}}},
      {{"-cl", "4"}, {{"use_lso_file", "0"}}},
      {{"-B", "dir/my.vxb"}, {{"bundlename", "dir/my.vxb"}}},
      {{"-B", "dir\\my.vxb"}, {{"bundlename", "dir\\my.vxb"}}},
      // Skipped: words without "-", unknown letters, "--" followed by more.
      {{"plain", "-z", "--x", "-n", "8"}, {{"new", "8"}}},
      {{"--", "-n", "8m", "-u"}, {{"new", "5242880"}, {"init_case_mode", "0"}}},
  };
  // Every case runs in a child process of its own, so no setting carries over from one case to the
  // next.
  for (const EffectCase& effect : cases)
    expectSettings(build(effect.options), effect.expected, joined(effect.options));
}

TEST_F(BuildOptions, ABundleNameWithoutDirectoryLiesInTheHome) {
  // A name with no directory part is placed under the home, as home + "/" + name. With an empty
  // home the name is kept exactly as given.
  expectSettings(build({"-B", "my.vxb"}), {{"bundlename", home_.string() + "/my.vxb"}}, "home");
  expectSettings(build({"-B", "my.vxb"}, ""), {{"bundlename", "my.vxb"}}, "no home");
}

TEST_F(BuildOptions, ALibraryIsNamedWholeOrByItsLastPart) {
  const std::string library = writeLibrary("lib/core.vpl");
  // Both "-c" and "-c." set lso_file to the full path. Plain "-c" also keeps the full path in
  // vpl_given_arg, while "-c." keeps only the last part, "core.vpl".
  expectSettings(build({"-c", library}),
                 {{"lso_file", library}, {"vpl_given_arg", library}, {"use_lso_file", "1"}}, "-c");
  expectSettings(build({"-c.", library}),
                 {{"lso_file", library}, {"vpl_given_arg", "core.vpl"}, {"use_lso_file", "1"}},
                 "-c.");
}

TEST_F(BuildOptions, AStringFileIsCreatedWithItsHeader) {
  const fs::path strings = home_ / "strings.dat";
  expectSettings(build({"-st", strings.string()}), {}, "-st");
  ASSERT_TRUE(fs::exists(strings));
  // The 8 bytes are only the string file's header, two 32-bit words holding the record count and
  // the total size, with no records after it. The empty expectation checks only that the build
  // exited with status 0.
  EXPECT_EQ(fs::file_size(strings), 8u);
}

struct StopCase {
  std::vector<std::string> options;
  std::string standardError;
};

// Every case must end with status 1, with the message alone on standard error and nothing on
// standard output. With "-hfoo" alone the missing size is reported rather than the illegal name,
// because the size is read before the name is checked. The 600-character name is refused by each
// option that takes a file name.
TEST_F(BuildOptions, MissingArgumentsAndIllegalWordsStopWithStatus1) {
  const std::string tooLong(600, 'x');
  const StopCase cases[] = {
      {{"-hfoo", "4m"}, "Illegal argument -hfoo\n"},
      {{"-hfoo"}, "missing size after -h\n"},  // the size is read first
      {{"-hfoo", "8g"}, "illegal multiplier for size: g\n"},
      {{"-h"}, "missing size after -h\n"},
      {{"-n"}, "missing size after -n\n"},
      {{"-o"}, "missing size after -o\n"},
      {{"-B"}, "missing filename after -B\n"},
      {{"-c"}, "missing filename after -c\n"},
      {{"-c."}, "missing filename after -c\n"},
      {{"-cl"}, "missing concurrency limit after -cl\n"},
      {{"-cx", "file"}, "Illegal argument -cx\n"},
      {{"-fg"}, "missing flags after -fg\n"},
      {{"-lfoo"}, "Illegal argument -lfoo\n"},
      {{"-Ps"}, "missing sample filename after -Ps\n"},
      {{"-Pt", "samples"}, "missing size filename after -Pt\n"},
      {{"-r"}, "missing reserve-size after -r\n"},
      {{"-st"}, "missing string file after -st\n"},
      {{"-t"}, "missing generation after -t\n"},
      {{"-n", "8g"}, "illegal multiplier for size: g\n"},
      {{"-n", ""}, "illegal size: \n"},
      {{"-o", "5000m"}, "illegal size: 5000m\n"},
      {{"-r", "-1"}, "illegal size: -1\n"},
      {{"-r", "4194304"}, "illegal size: 4194304\n"},  // 4 GB
      {{"-r", "3000000"}, "illegal size: 3000000\n"},  // new space's free count would wrap
      {{"-r", "2097152"}, "illegal size: 2097152\n"},  // 2 GB
      {{"-B", tooLong}, "File name too long: " + tooLong + "\n"},
      {{"-c", tooLong}, "File name too long: " + tooLong + "\n"},
      {{"-c.", tooLong}, "File name too long: " + tooLong + "\n"},
      {{"-Ps", tooLong, "z"}, "File name too long: " + tooLong + "\n"},
      {{"-Pt", "s", tooLong}, "File name too long: " + tooLong + "\n"},
  };
  for (const StopCase& stop : cases) {
    SCOPED_TRACE(joined(stop.options));
    const ProgramRun run = build(stop.options);
    EXPECT_EQ(run.standardError, stop.standardError);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardOutput, "");
  }
}

TEST_F(BuildOptions, AHomeAndBundleNameTooLongTogetherAreRefused) {
  // The name alone is shorter than the 600-character one refused above. Adding the home, a
  // separator and 20 more characters makes the joined name too long, and the message shows that
  // joined name.
  const std::string name(500 - home_.string().size(), 'b');
  const ProgramRun run = build({"-B", name + std::string(20, 'c')});
  EXPECT_EQ(run.standardError,
            "File name too long: " + home_.string() + "/" + name + std::string(20, 'c') + "\n");
  EXPECT_EQ(run.exitStatus, 1);
}

// Warnings leave the exit status at 0. With "-h 4m" the maximum is below new + old, which is 6 MB,
// yet maxheapsize still becomes 4194304. The unknown letters in "-Fz" and "-Px" are only reported,
// whereas "-lfoo" stops the build. "-M" prints its table of mappings on standard output, and rfind
// at position 0 checks that the output begins with the table's heading.
TEST_F(BuildOptions, WarningsGoOn) {
  const ProgramRun heap = build({"-h", "4m"});
  EXPECT_EQ(heap.standardError, "Maximum heap size is less than given values for -n and -o\n");
  expectSettings(heap, {{"maxheapsize", "4194304"}}, "-h 4m");

  const ProgramRun ignored = build({"-Fz", "-Px"});
  EXPECT_EQ(ignored.standardError, "ignoring -Fz\nignoring -Px\n");
  expectSettings(ignored, {{"force_full_fasl", "0"}, {"raz_start_prof", "0"}}, "-Fz -Px");

  const ProgramRun map = build({"-M"});
  EXPECT_EQ(map.standardOutput.rfind("Mappings from MEMORY_BASIC_INFORMATION struct in winnt.h:\n", 0),
            0u);
  EXPECT_NE(map.standardOutput.find("\nCommitted:\n  image: "), std::string::npos);
  EXPECT_EQ(map.exitStatus, 0);
}

}  // namespace
