// The screen model the terminal tests read: wrapping, cursor moves, erasing
// and a resize, as a terminal does them.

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

}  // namespace
