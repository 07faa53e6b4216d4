// A file name in the running test's own folder in the test temporary
// directory. CTest runs a program's tests both one by one and as the whole
// program, in parallel, so one test may run in two processes at once: each
// process therefore has a folder of its own (named after its process id),
// and inside it each test a folder named after the test. A death test's child
// (the program run again with --gtest_internal_run_death_test) shares its
// parent's folder, found in an environment variable the parent sets before
// any child starts, so it sees the parent's files. Only the process that
// chose a folder removes it: a test's folder when the test ends, the whole
// folder (with names asked for outside every test) at the program's end; a
// killed run's folder goes when a later process gets the same id.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

namespace temp_path_detail {

inline constexpr char kFolderVariable[] = "ZV_TEST_PROCESS_FOLDER";
inline constexpr char kDeathTestChildFlag[] = "--gtest_internal_run_death_test";

inline bool isDeathTestChild() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string arguments{std::istreambuf_iterator<char>(in), {}};
  return arguments.find(kDeathTestChildFlag) != std::string::npos;
}

// The process's folder, and whether this process owns (and so removes) it.
struct ProcessFolder {
  std::string path;
  pid_t owner;  // a forked copy of the owner has another id and removes nothing
};

inline const ProcessFolder& processFolder() {
  static const ProcessFolder folder = [] {
    const char* inherited = std::getenv(kFolderVariable);
    if (inherited && inherited[0] && isDeathTestChild()) return ProcessFolder{inherited, 0};
    // Absolute, so that a test that changes directory still finds its files
    // (TMPDIR may be named relatively).
    const std::string named = ::testing::TempDir() + "zt-" + std::to_string(getpid());
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(named, error);
    const std::string own = error ? named : absolute.string();
    // A folder of this name now is a leftover of a killed run that had the
    // same process id: its files are not this process's.
    std::filesystem::remove_all(own, error);
    setenv(kFolderVariable, own.c_str(), 1);  // for this process's death-test children
    return ProcessFolder{own, getpid()};
  }();
  return folder;
}

inline bool ownsFolder() {
  return processFolder().owner == getpid();
}

inline std::string testFolder(const ::testing::TestInfo* test) {
  if (!test) return processFolder().path;
  std::string name = std::string(test->test_suite_name()) + "-" + test->name();
  for (char& c : name)
    if (c == '/') c = '_';  // parameterised tests
  return processFolder().path + "/" + name;
}

inline void removeFolder(const std::string& folder) {
  if (!ownsFolder()) return;
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

// Characters a temporary folder's name may not hold here, and why: no
// test could name its files to the program under test.
struct UnusableCharacter {
  char character;
  const char* named;
  const char* why;
};
inline constexpr UnusableCharacter kUnusableCharacters[] = {
    {'\\', "a backslash (\\)", "the runtime's file names take it as a folder separator"},
    {'\n', "a line end",
     "a typed name ends at it, and so do the lines of the programs' messages and of the tests' "
     "records"},
};

// A further check a test program adds for what it hands its program under
// test (a name on the launcher's command line, say): the message that
// refuses `folder`, or "".
using FolderCheck = std::string (*)(const std::string& folder);

inline std::vector<FolderCheck>& folderChecks() {
  static std::vector<FolderCheck> checks;
  return checks;
}

// Call before main (a namespace-scope initializer): the folder is refused
// before the first test.
inline bool addFolderCheck(FolderCheck check) {
  folderChecks().push_back(check);
  return true;
}

// The message that refuses `folder`, or "" when it can be used.
inline std::string refusalOf(const std::string& folder) {
  for (const UnusableCharacter& unusable : kUnusableCharacters) {
    if (folder.find(unusable.character) == std::string::npos) continue;
    std::string shown;
    for (const char c : folder) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "The temporary folder \"" + shown + "\" (TMPDIR) holds " + unusable.named + ": " +
           unusable.why + ", so the tests cannot use it. Pick a temporary folder without " +
           unusable.named + ", e.g. TMPDIR=/tmp.\n";
  }
  for (const FolderCheck check : folderChecks())
    if (std::string refusal = check(folder); !refusal.empty()) return refusal;
  return "";
}

// Removes each test's folder once the test (and its fixture) is done, and
// the process's folder at the end. A temporary folder no test can use is
// refused before the first test, once, with the reason; nothing is made.
class FolderRemover : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    const std::string refusal = refusalOf(::testing::TempDir());
    if (refusal.empty()) return;
    std::fputs(refusal.c_str(), stderr);
    std::exit(1);
  }
  void OnTestEnd(const ::testing::TestInfo& test) override { removeFolder(testFolder(&test)); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { removeFolder(processFolder().path); }
};

// Runs before main, while the process has one thread: the folder (and its
// environment variable) is settled before any test or child starts.
inline const bool folderRemoverListening = [] {
  processFolder();
  ::testing::UnitTest::GetInstance()->listeners().Append(new FolderRemover);
  return true;
}();

}  // namespace temp_path_detail

// A test program's further refusal of its temporary folder (see above).
using temp_path_detail::addFolderCheck;

inline std::string processTempPath(const std::string& name) {
  const std::string folder =
      temp_path_detail::testFolder(::testing::UnitTest::GetInstance()->current_test_info());
  mkdir(temp_path_detail::processFolder().path.c_str(), 0700);  // an existing folder is kept
  mkdir(folder.c_str(), 0700);
  return folder + "/" + name;
}

// A directory of that name in the test's folder, made unless it is there:
// a death test's child, which sets the test up again, finds the one its
// parent made and works among the parent's files.
inline std::string processTempDirectory(const std::string& name) {
  const std::string path = processTempPath(name);
  mkdir(path.c_str(), 0700);
  return path;
}

// A scratch stream for reading and writing, with no name left behind (the
// file is removed at once). std::tmpfile would write under the system's
// temporary folder whatever TMPDIR names.
inline std::FILE* processTempStream() {
  static std::atomic<unsigned> streams{0};
  const std::string path = processTempPath("stream-" + std::to_string(++streams));
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  std::remove(path.c_str());
  return file;
}

// `text` as a pattern of a death test (POSIX extended expressions here) that
// matches just that text: a temporary folder's name may hold any character
// such a pattern gives a meaning ($, ., *, brackets, ...).
inline std::string regexLiteral(const std::string& text) {
  std::string pattern;
  for (const char c : text) {
    if (c != '\0' && std::strchr("\\^$.|?*+()[]{}", c)) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// `text` as one word of a shell command, whatever it holds (a temporary
// folder's name may hold spaces, quotes or $).
inline std::string shellWord(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace testing_support
