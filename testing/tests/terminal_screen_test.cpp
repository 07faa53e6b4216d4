// The screen model the terminal tests read: wrapping, cursor moves, erasing,
// characters of every display width and a resize, as a terminal does them.

#include "testing/terminal_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing_support::TerminalScreen;
using Lines = std::vector<std::string>;

TEST(TerminalScreen, WrapsOnlyWhenTheNextCharacterComes) {
  TerminalScreen screen(3, 4);
  screen.feed("abcd");
  EXPECT_EQ(screen.cursorRow(), 0);
  screen.feed("\r\n");
  EXPECT_EQ(screen.lines(), (Lines{"abcd"}));
  screen.feed("efghi");
  EXPECT_EQ(screen.lines(), (Lines{"abcd", "efgh", "i"}));
  screen.feed("\r\nj");  // scrolls: the top row goes to the history
  EXPECT_EQ(screen.lines(), (Lines{"abcd", "efgh", "i", "j"}));
}

TEST(TerminalScreen, MovesEraseAndUtf8) {
  TerminalScreen screen(4, 5);
  screen.feed("12345678\033[1A\r\033[2C\033[J\xC3\xA9x");
  EXPECT_EQ(screen.lines(), (Lines{"12\xC3\xA9x"}));
  screen.feed("\033[3Dy\033[K");
  EXPECT_EQ(screen.lines(), (Lines{"1y"}));
  screen.feed("\033[");  // a control split across feeds
  screen.feed("4G!");
  EXPECT_EQ(screen.lines(), (Lines{"1y !"}));
}

// An unfinished UTF-8 sequence takes one cell and ends at the first byte
// that continues none: the carriage return behind it still moves the cursor.
TEST(TerminalScreen, AByteThatContinuesNoSequenceEndsIt) {
  TerminalScreen screen(3, 8);
  screen.feed("ab\xF0\x9F\x98");  // waits for a fourth byte
  screen.feed("\r\033[Jxy\xE2\x82z\xC3");
  EXPECT_EQ(screen.lines(), (Lines{"xy\xE2\x82z"}));
  EXPECT_EQ(screen.cursorColumn(), 4);
  screen.feed("\r\033[J!");
  EXPECT_EQ(screen.lines(), (Lines{"!"}));
  screen.feed("\x80\xFF?");  // bytes that begin no character: a cell each
  EXPECT_EQ(screen.lines(), (Lines{"!\x80\xFF?"}));
  EXPECT_EQ(screen.cursorColumn(), 4);
}

TEST(TerminalScreen, AResizeCutsRowsWithoutReflowing) {
  TerminalScreen screen(3, 6);
  screen.feed("abcdefgh");
  screen.resize(3, 4, TerminalScreen::Reflow::Cut);
  EXPECT_EQ(screen.lines(), (Lines{"abcd", "gh"}));
  screen.feed("\033[1A\r\033[Jxyzw12");
  EXPECT_EQ(screen.lines(), (Lines{"xyzw", "12"}));
}

// As most terminals do: rows a wrap joined are one line again, wrapped
// anew, the cursor keeping its place in the line; a line end stays a break.
TEST(TerminalScreen, AResizeRewrapsLinesAWrapSplit) {
  TerminalScreen screen(4, 6);
  screen.feed("abcdefgh\r\nxy");
  screen.resize(4, 4);
  EXPECT_EQ(screen.lines(), (Lines{"abcd", "efgh", "xy"}));
  EXPECT_EQ(screen.cursorRow(), 2);
  EXPECT_EQ(screen.cursorColumn(), 2);
  screen.resize(4, 10);
  EXPECT_EQ(screen.lines(), (Lines{"abcdefgh", "xy"}));
  EXPECT_EQ(screen.cursorRow(), 1);
  // Narrower than the lines need: the top rows go to the history.
  screen.resize(2, 3);
  EXPECT_EQ(screen.lines(), (Lines{"abc", "def", "gh", "xy"}));
  EXPECT_EQ(screen.historySize(), 2u);
  EXPECT_EQ(screen.cursorRow(), 1);
}

// Characters take the cells the C library's tables give them: an emoji two,
// a combining mark none (drawn into the cell before), and so do a tab's
// stops and the cursor's moves count them.
TEST(TerminalScreen, CharactersTakeTheirDisplayWidth) {
  const std::string face = "\xF0\x9F\x98\x80", ideograph = "\xE4\xB8\xAD";
  const std::string acute = "\xCC\x81", joiner = "\xE2\x80\x8D", woman = "\xF0\x9F\x91\xA9";
  struct Case {
    const char* name;
    int columns;
    std::string written;
    Lines lines;
    int cursorRow, cursorColumn;
  };
  const Case cases[] = {
      {"an emoji takes two cells", 8, "a" + face + "b", {"a" + face + "b"}, 0, 4},
      {"an ideograph takes two cells", 8, ideograph + ideograph, {ideograph + ideograph}, 0, 4},
      {"a combining mark takes none", 8, "e" + acute + "x", {"e" + acute + "x"}, 0, 2},
      {"a sequence joined by a joiner is one",
       8,
       woman + joiner + woman + "x",
       {woman + joiner + woman + "x"},
       0,
       3},
      {"a tab stop counts the cells", 20, face + "\tx", {face + "      x"}, 0, 9},
      {"a wide character fills the row", 4, "ab" + face, {"ab" + face}, 0, 3},
      {"one that would start in the last column starts the next row",
       4,
       "abc" + face,
       {"abc", face},
       1,
       2},
      {"a cursor move counts cells", 8, face + face + "\033[2D!", {face + "!"}, 0, 3},
      {"writing over half of one leaves a blank",
       8,
       face + face + "\r\033[Cx",
       {" x" + face},
       0,
       2},
      {"an erase from its second half erases it", 8, "a" + face + "b\033[3G\033[K", {"a"}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalScreen screen(3, c.columns);
    screen.feed(c.written);
    EXPECT_EQ(screen.lines(), c.lines);
    EXPECT_EQ(screen.cursorRow(), c.cursorRow);
    EXPECT_EQ(screen.cursorColumn(), c.cursorColumn);
  }
  EXPECT_EQ(TerminalScreen::rowShowing("ab\tc" + face + "\td"), "ab      c" + face + "     d");
}

// A rewrap keeps a wide character whole: one that would start in a row's
// last column starts the next.
TEST(TerminalScreen, AResizeKeepsWideCharactersWhole) {
  const std::string face = "\xF0\x9F\x98\x80";
  TerminalScreen screen(4, 6);
  screen.feed("abc" + face + "d");
  screen.resize(4, 4);
  EXPECT_EQ(screen.lines(), (Lines{"abc", face + "d"}));
  EXPECT_EQ(screen.cursorRow(), 1);
  EXPECT_EQ(screen.cursorColumn(), 2);  // on the last character, as it waited to wrap
  screen.resize(4, 8);
  EXPECT_EQ(screen.lines(), (Lines{"abc " + face + "d"}));
}

}  // namespace
