// The console printer: text reaches descriptor 1 through the host record's
// write hook, cut to 1023 characters; the standard streams print the same
// way; other streams get the text directly.

#include "runtime/os/console_printing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

TEST(ConsolePrinting, MissingFormatOrStreamPrintsNothing) {
  ConsoleRecorder console;
  EXPECT_EQ(dovxmprint0(nullptr), 0);
  EXPECT_EQ(vxmfprintf(nullptr, "%d", 1), -1);
  EXPECT_EQ(ConsoleRecorder::console(), "");
}

}  // namespace
