// The console printer: text reaches descriptor 1 through the host record's
// write hook, cut to 1023 characters; the standard streams print the same
// way; other streams get the text directly.

#include "runtime/os/console_printing.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "testing/console_recorder.h"
#include "testing/temp_path.h"

namespace {

using testing_support::ConsoleRecorder;

TEST(ConsolePrinting, ALongTextIsCutToTheFirst1023Characters) {
  ConsoleRecorder console;
  std::string text(2000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(vxmprintf("%s", text.c_str()), 1023);
  EXPECT_EQ(ConsoleRecorder::console(), text.substr(0, 1023));
  EXPECT_EQ(ConsoleRecorder::descriptorsWritten(), 1u);
}

TEST(ConsolePrinting, AShortTextIsWrittenWholeAndTheWriteResultReturned) {
  ConsoleRecorder console;
  ConsoleRecorder::answer() = 5;
  EXPECT_EQ(vxmprintf("%d apples and %s\n", 12, "pears"), 5);
  EXPECT_EQ(ConsoleRecorder::console(), "12 apples and pears\n");
}

TEST(ConsolePrinting, WithoutAHostRecordTheCountComesBackAndNothingIsWritten) {
  {
    ConsoleRecorder console;  // installed, then gone again
  }
  ConsoleRecorder::clear();
  uint32_t* saved = redir;
  redir = nullptr;
  EXPECT_EQ(vxmprintf("lost %d\n", 7), 7);
  redir = saved;
  EXPECT_EQ(ConsoleRecorder::descriptorsWritten(), 0u);
}

TEST(ConsolePrinting, StandardStreamsPrintToTheConsoleOtherStreamsToThemselves) {
  ConsoleRecorder console;
  EXPECT_EQ(vxmfprintf(stderr, "to %s|", "error"), 9);
  EXPECT_EQ(vxmfprintf(stdout, "to %s|", "output"), 10);
  EXPECT_EQ(ConsoleRecorder::console(), "to error|to output|");

  const std::string path = testing_support::processTempPath("stream");
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(vxmfprintf(file, "in the %s %d", "file", 3), 13);
  std::fclose(file);
  std::ifstream back(path);
  std::stringstream content;
  content << back.rdbuf();
  EXPECT_EQ(content.str(), "in the file 3");
  EXPECT_EQ(ConsoleRecorder::console(), "to error|to output|");
  std::remove(path.c_str());
}

TEST(ConsolePrinting, FixedArgumentEntries) {
  ConsoleRecorder console;
  struct Case {
    int arguments;
    const char* format;
    uint32_t a, b, c;
    const char* expected;
  };
  const Case cases[] = {
      {0, "x", 0, 0, 0, "x"},
      {1, "%d", 7, 0, 0, "7"},
      {2, "%d-%d", 3, 4, 0, "3-4"},
      {3, "%x%x%x", 1, 2, 3, "123"},
      {1, "%s", reinterpret_cast<uintptr_t>("word"), 0, 0, "word"},
      {1, "%.3s|%%", reinterpret_cast<uintptr_t>("word"), 0, 0, "wor|%"},
      {3, "%*d%s", 3, 5, reinterpret_cast<uintptr_t>("!"), "  5!"},
      {2, "%.1f", 0, 0x40040000, 0, "2.5"},  // a double takes two words
      {3, "%lld %s", 0xffffffff, 0xffffffff, reinterpret_cast<uintptr_t>("x"), "-1 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    ConsoleRecorder::clear();
    int32_t result = 0;
    switch (c.arguments) {
      case 0:
        result = dovxmprint0(c.format);
        break;
      case 1:
        result = dovxmprint1(c.format, c.a);
        break;
      case 2:
        result = dovxmprint2(c.format, c.a, c.b);
        break;
      default:
        result = dovxmprint3(c.format, c.a, c.b, c.c);
        break;
    }
    EXPECT_EQ(ConsoleRecorder::console(), c.expected);
    EXPECT_EQ(result, static_cast<int32_t>(std::string(c.expected).size()));
  }
}

// A format Lisp passes that asks for more words than the entry gives, that
// would store a count through a word, or names a wide text or arguments by
// position prints nothing: the answer is a write's failure, -10 - 22.
TEST(ConsolePrinting, FormatsTheWordsCannotServePrintNothing) {
  ConsoleRecorder console;
  uint32_t count = 77;
  const uint32_t countWord = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&count));
  const uint32_t text = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(L"wide"));
  EXPECT_EQ(dovxmprint0("%d"), -32);
  EXPECT_EQ(dovxmprint1("%f", 0), -32);
  EXPECT_EQ(dovxmprint1("%s%d", text), -32);
  EXPECT_EQ(dovxmprint1("ab%n", countWord), -32);
  EXPECT_EQ(dovxmprint1("%ls", text), -32);
  // The long-double letter, and the long long ones, make a text wide too.
  EXPECT_EQ(dovxmprint1("%Ls", text), -32);
  EXPECT_EQ(dovxmprint1("%.3Ls", text), -32);
  EXPECT_EQ(dovxmprint1("%lls", text), -32);
  EXPECT_EQ(dovxmprint1("%qs", text), -32);
  // ll, q and j make a float a long double, three words, as L does.
  for (const char* longDouble : {"%Lf %s", "%llf %s", "%qe %s", "%jg %s"})
    EXPECT_EQ(dovxmprint3(longDouble, 0, 0, text), -32) << longDouble;
  // Two length letters (other than hh and ll) make no conversion for the C
  // library, which takes no word for them and gives the text the word before.
  for (const char* twoLengths : {"%lhd %s", "%Zhd %s", "%hld %s", "%zzd %s", "%lll %s", "%hhhd %s"})
    EXPECT_EQ(dovxmprint2(twoLengths, 5, text), -32) << twoLengths;
  // Digits right after a star make no conversion for the C library either:
  // it takes the star's word and gives the text the next.
  for (const char* starThenDigits : {"%*3d%s", "%.*3d%s", "%*3.0hu%s"})
    EXPECT_EQ(dovxmprint3(starThenDigits, 7, 5, text), -32) << starThenDigits;
  EXPECT_EQ(dovxmprint1("%1$d", 5), -32);
  EXPECT_EQ(dovxmprint1("%k", 5), -32);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(ConsoleRecorder::console(), "");
}

// Seeded random formats of every flag, star, precision, length letter and
// conversion, with each word a text, a small number or the address of a hole,
// printed by a child process: a format the entries let through never has the
// C library take as a text a word that was not checked as one (the child
// would fault there).
TEST(ConsolePrinting, RandomFormatsGiveTheLibraryNoTextThatWasNotChecked) {
  // Every word is small as a number, so that a width or precision taken from
  // one pads little: the holes lie below any mapping, the text in a page of
  // its own just above them.
  constexpr uint32_t kHoles[] = {0x2000, 0x3000, 0x4000};
  for (const uint32_t hole : kHoles)
    if (platform::readableChecked(reinterpret_cast<const void*>(hole), 1))
      GTEST_SKIP() << "the low page " << hole << " is mapped";
  constexpr uintptr_t kTextPage = 0x10000;
  void* const page = mmap(reinterpret_cast<void*>(kTextPage), 4096, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (page != reinterpret_cast<void*>(kTextPage)) GTEST_SKIP() << "no page at " << kTextPage;
  std::strcpy(static_cast<char*>(page), "text");
  static const char* const kFlags[] = {"", "-", "0", "#", "'", "I", " ", "+"};
  static const char* const kWidths[] = {"", "*", "5", "*3", "12", "*0"};
  static const char* const kPrecisions[] = {"", ".", ".*", ".3", ".0", ".*2"};
  static const char* const kLengths[] = {"", "h", "hh", "l", "ll", "L", "q", "j", "z", "Z", "t"};
  static const char kConversions[] = "diouxXeEfFgGaAcCsSpnm%bkB$";
  std::mt19937 random(1);
  const auto pick = [&random](const auto& table) { return table[random() % std::size(table)]; };
  struct Call {
    std::string format;
    uint32_t words[3];
  };
  std::vector<Call> calls(20000);
  for (Call& call : calls) {
    for (uint32_t conversion = random() % 3; conversion < 3; ++conversion) {
      call.format += std::string("%") + pick(kFlags) + pick(kWidths) + pick(kPrecisions);
      for (uint32_t length = random() % 3; length < 2; ++length) call.format += pick(kLengths);
      call.format += kConversions[random() % (sizeof kConversions - 1)];
      if (random() % 2) call.format += "x";
    }
    for (uint32_t& word : call.words) {
      const uint32_t kind = random() % 3;
      word = kind == 0   ? static_cast<uint32_t>(kTextPage)
             : kind == 1 ? random() % 100
                         : pick(kHoles);
    }
  }
  ConsoleRecorder console;
  int reached[2];
  ASSERT_EQ(pipe(reached), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(reached[0]);
    for (uint32_t index = 0; index < calls.size(); ++index) {
      if (write(reached[1], &index, sizeof index) != sizeof index) _exit(2);
      const Call& c = calls[index];
      dovxmprint3(c.format.c_str(), c.words[0], c.words[1], c.words[2]);
    }
    _exit(0);
  }
  close(reached[1]);
  uint32_t last = 0;
  pollfd ready{reached[0], POLLIN, 0};
  while (poll(&ready, 1, 60000) == 1) {
    uint32_t index;
    if (read(reached[0], &index, sizeof index) != sizeof index) break;
    last = index;
  }
  close(reached[0]);
  int status = 0;
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  const Call& c = calls[last];
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended at format " << last << " \"" << c.format << "\" with words " << c.words[0]
      << ", " << c.words[1] << ", " << c.words[2];
  munmap(page, 4096);
}

TEST(ConsolePrinting, MissingFormatOrStreamPrintsNothing) {
  ConsoleRecorder console;
  EXPECT_EQ(dovxmprint0(nullptr), 0);
  EXPECT_EQ(vxmfprintf(nullptr, "%d", 1), -1);
  EXPECT_EQ(ConsoleRecorder::console(), "");
}

}  // namespace
