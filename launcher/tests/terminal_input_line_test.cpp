// The terminal's input line, drawn into a model of the terminal: after each
// change the rows from the area's first hold exactly the area's text, and
// the cursor stands on the caret; rows that fill up exactly, a caret at a
// row's end, a shrinking line and a change of width included.

#include "launcher/terminal_input_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/terminal_screen.h"

namespace {

using launcher::InputArea;
using launcher::InputLineView;
using testing_support::TerminalScreen;

constexpr int kRows = 60;

std::string letters(size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// The area's cells as text, a blank as a space.
std::string textOf(const InputArea& area) {
  std::string text;
  for (const launcher::Cell& cell : area.cells)
    if (!cell.follower) text += cell.text.empty() ? " " : cell.text;
  return text;
}

// The screen holds the area from its first row, and the cursor is on the
// caret (the area's characters are one byte each here).
void expectDrawn(const TerminalScreen& screen, const InputArea& area, int columns) {
  std::string shown;
  for (const std::string& line : screen.lines()) shown += line;
  EXPECT_EQ(shown, textOf(area));
  EXPECT_EQ(screen.cursorRow(), static_cast<int>(area.caret / columns));
  EXPECT_EQ(screen.cursorColumn(), static_cast<int>(area.caret % columns));
}

TEST(TerminalInputLine, EveryChangeLeavesTheAreaOnceWithTheCursorOnTheCaret) {
  for (const int columns : {7, 10, 80}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    TerminalScreen screen(kRows, columns);
    InputLineView view;
    const std::string tail = ">>";
    std::string input;
    size_t caret = 0;
    auto draw = [&](const char* step) {
      SCOPED_TRACE(step);
      const InputArea area = launcher::inputArea(tail, input, caret, columns);
      screen.feed(view.redraw(area, kRows));
      expectDrawn(screen, area, columns);
    };
    draw("the tail alone");
    // Typing at the end, one character at a time, past several full rows.
    for (const char c : letters(3 * columns + 1)) {
      input.insert(caret++, 1, c);
      draw("typing");
    }
    for (int i = 0; i < columns + 2; ++i) {
      input.erase(--caret, 1);
      draw("Backspace at the end, over a row's start");
    }
    for (int i = 0; i < columns; ++i) {
      --caret;
      draw("Left");
    }
    input.insert(caret++, "XY");
    draw("typing in the middle");
    input.erase(caret, 3);
    draw("Delete in the middle");
    caret = 0;
    draw("Home");
    caret = input.size();
    draw("End");
    input = letters(columns - tail.size());
    caret = input.size();
    draw("a row exactly full");
    input.clear();
    caret = 0;
    draw("all gone");
  }
}

TEST(TerminalInputLine, AChangeOfWidthDrawsTheAreaAgain) {
  const std::string input = letters(150);
  TerminalScreen screen(kRows, 80);
  InputLineView view;
  screen.feed(view.resize(80));
  screen.feed(view.redraw(launcher::inputArea("Imagefile: ", input, 100, 80), kRows));
  for (const int columns : {50, 120, 23}) {
    SCOPED_TRACE(columns);
    screen.resize(kRows, columns);
    screen.feed(view.resize(columns));
    const InputArea area = launcher::inputArea("Imagefile: ", input, 100, columns);
    screen.feed(view.redraw(area, kRows));
    expectDrawn(screen, area, columns);
  }
}

TEST(TerminalInputLine, TabsAndControlBytesAsShown) {
  const InputArea area = launcher::inputArea("a\tb",
                                             "\x01"
                                             "c\td",
                                             2, 80);
  EXPECT_EQ(textOf(area), "a       bc      d");
  EXPECT_EQ(area.caret, 10u);
}

// Output goes where the area was; the area comes again behind it.
TEST(TerminalInputLine, EraseLeavesTheCursorWhereTheAreaBegan) {
  TerminalScreen screen(kRows, 10);
  InputLineView view;
  screen.feed("above\r\n");
  screen.feed(view.redraw(launcher::inputArea("> ", letters(25), 5, 10), kRows));
  screen.feed(view.erase());
  EXPECT_EQ(screen.cursorRow(), 1);
  EXPECT_EQ(screen.cursorColumn(), 0);
  EXPECT_EQ(screen.lines(), std::vector<std::string>{"above"});
  screen.feed(view.leave());
  EXPECT_EQ(screen.cursorRow(), 1);
}

}  // namespace
