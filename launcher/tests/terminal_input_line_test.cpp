// The terminal's input line, drawn into a model of the terminal: after each
// change the rows from the area's first hold exactly the area's text, and
// the cursor stands on the caret; rows that fill up exactly, a caret at a
// row's end, a shrinking line and a change of width included.

#include "launcher/terminal_input_line.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/terminal_renderer.h"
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
  // A caret that ends the area at a row's end: the cursor stands at the
  // next row's start or, after writing to the end, waits to wrap in the
  // row's last column, as a terminal leaves it.
  const bool mayWait = area.caret > 0 && area.caret == area.cells.size() &&
                       area.caret % static_cast<size_t>(columns) == 0;
  const size_t at = mayWait && screen.cursorColumn() == columns - 1 ? area.caret - 1 : area.caret;
  EXPECT_EQ(screen.cursorRow(), static_cast<int>(at / columns));
  EXPECT_EQ(screen.cursorColumn(), static_cast<int>(at % columns));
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

namespace {

// Bytes as a terminal in raw mode gets them: a line feed goes back to the
// first column too.
std::string onTerminal(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The screen without its blank rows at the bottom.
std::vector<std::string> shownRows(const TerminalScreen& screen) {
  std::vector<std::string> rows = screen.lines();
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// How much of `text` holds only whole escape sequences: up to the first
// that `text` ends inside of (ESC [ ... final; a control string, ESC ] P X
// ^ or _, up to BEL or ESC \\; ESC, intermediates and a final byte).
size_t completeSequences(const std::string& text) {
  for (size_t at = text.find('\033'); at != std::string::npos;) {
    if (at + 1 >= text.size()) return at;
    const char kind = text[at + 1];
    size_t end = at + 2;
    if (kind == '[') {
      end = text.find_first_of("@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~",
                               at + 2);
      if (end == std::string::npos) return at;
      ++end;
    } else if (std::string("]PX^_").find(kind) != std::string::npos) {
      end = text.find_first_of("\a\033", at + 2);
      if (end == std::string::npos || (text[end] == '\033' && end + 1 >= text.size())) return at;
      end += text[end] == '\a' ? 1 : text[end + 1] == '\\' ? 2 : 0;
    } else {
      end = at + 1;
      while (end < text.size() && text[end] >= 0x20 && text[end] <= 0x2F) ++end;
      if (end >= text.size()) return at;
      ++end;
    }
    at = text.find('\033', end);
  }
  return text.size();
}

// The renderer keeps the tail laid out while it grows, and forgets it when a
// line ends or the width changes. In seeded random sequences of output in
// pieces (escape sequences and UTF-8 characters cut anywhere), edits of the
// input and changes of width, what it draws shows what a model terminal
// kept apart from the renderer shows: the finished lines written as they
// are when they finished, then the unfinished line written as it is and the
// input typed behind it.
TEST(TerminalRenderer, WhatItDrawsShowsAsTheOutputAndTheInputDo) {
  constexpr int kTallRows = 400;  // nothing leaves the screen
  const char* const tokens[] = {"abc",
                                "defgh",
                                "ij",
                                "\n",
                                "\r",
                                "\033[1;32m",
                                "\033[0m",
                                "\t",
                                "\033[K",
                                "klmnopqrstuvwxyz0123456789",
                                "\xC3\xA9",
                                "\033]0;a title\a",
                                "\033]2;x\033\\",
                                "\033(B"};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](size_t bound) { return static_cast<size_t>(random() % bound); };
    launcher::TerminalRenderer renderer;
    int columns = 30;
    TerminalScreen screen(kTallRows, columns);
    TerminalScreen finished(kTallRows, columns);  // the finished lines alone
    size_t finishedUpTo = 0;                      // bytes of output in it
    std::string output, input;
    std::string stream;  // the output to come, in whole tokens
    size_t caret = 0;
    for (int step = 0; step < 60; ++step) {
      std::string piece;
      switch (below(4)) {
        case 0:
        case 1: {  // the output's next bytes, cut anywhere
          while (stream.size() < 40) stream += tokens[below(std::size(tokens))];
          const size_t size = 1 + below(12);
          piece = stream.substr(0, size);
          stream.erase(0, size);
          break;
        }
        case 2:
          input = letters(below(70));
          caret = below(input.size() + 1);
          break;
        case 3:
          columns = std::vector<int>{17, 30, 41}[below(3)];
          screen.resize(kTallRows, columns);
          finished.resize(kTallRows, columns);
          break;
      }
      output += piece;
      screen.feed(onTerminal(renderer.render(piece, {}, input, caret, {kTallRows, columns})));
      // Finished lines stand as they were written, at the width then; the
      // unfinished one and the input show as written now.
      const size_t lineEnd = output.rfind('\n');
      if (lineEnd != std::string::npos && lineEnd + 1 > finishedUpTo) {
        finished.feed(onTerminal(output.substr(finishedUpTo, lineEnd + 1 - finishedUpTo)));
        finishedUpTo = lineEnd + 1;
      }
      std::string tail = output.substr(finishedUpTo);
      // An escape sequence or a character the output has not finished yet
      // shows nothing.
      tail.resize(completeSequences(tail));
      if (!tail.empty() && static_cast<unsigned char>(tail.back()) == 0xC3) tail.pop_back();
      TerminalScreen expected = finished;
      expected.feed(tail);
      expected.feed(input);
      ASSERT_EQ(shownRows(screen), shownRows(expected))
          << "step " << step << ", output so far: " << testing::PrintToString(output) << ", input "
          << input << " caret " << caret;
    }
  }
}

}  // namespace
