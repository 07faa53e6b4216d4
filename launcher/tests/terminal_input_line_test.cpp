// The terminal's input line, drawn into a model of the terminal: after each
// change the rows from the area's first hold exactly the area's text, and
// the cursor stands on the caret; rows that fill up exactly, a caret at a
// row's end, a shrinking line and a change of width included.

#include "launcher/terminal_input_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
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

// The rows of `text`, `columns` characters each (one byte each here).
std::vector<std::string> rowsOf(const std::string& text, int columns) {
  std::vector<std::string> rows;
  for (size_t at = 0; at < text.size(); at += static_cast<size_t>(columns))
    rows.push_back(text.substr(at, static_cast<size_t>(columns)));
  for (std::string& row : rows)
    while (!row.empty() && row.back() == ' ') row.pop_back();
  return rows;
}

// An area taller than the window: the screen holds no more than the
// window's rows less one of it, a run of its rows that holds the caret,
// with the cursor on the caret, and no row of it ever leaves the window.
TEST(TerminalInputLine, AnAreaTallerThanTheWindowShowsTheRowsAroundTheCaret) {
  constexpr int kColumns = 10, kWindow = 6;
  TerminalScreen screen(kWindow, kColumns);
  InputLineView view;
  const std::string tail = ">>";
  std::string input;
  size_t caret = 0;
  size_t shownFrom = 0;  // the area's first row on the screen
  auto draw = [&](const char* step) {
    SCOPED_TRACE(step);
    const InputArea area = launcher::inputArea(tail, input, caret, kColumns);
    screen.feed(view.redraw(area, kWindow));
    ASSERT_EQ(screen.historySize(), 0u);
    const std::vector<std::string> rows = rowsOf(textOf(area), kColumns);
    std::vector<std::string> shown = screen.lines();
    ASSERT_LE(shown.size(), static_cast<size_t>(InputLineView::rowsShown(kWindow)));
    const bool mayWait = area.caret > 0 && area.caret == area.cells.size() &&
                         area.caret % static_cast<size_t>(kColumns) == 0;
    const size_t at =
        mayWait && screen.cursorColumn() == kColumns - 1 ? area.caret - 1 : area.caret;
    ASSERT_GE(at / kColumns, static_cast<size_t>(screen.cursorRow()));
    shownFrom = at / kColumns - static_cast<size_t>(screen.cursorRow());
    for (size_t row = 0; row < shown.size(); ++row) {
      ASSERT_LT(shownFrom + row, rows.size());
      EXPECT_EQ(shown[row], rows[shownFrom + row]) << "row " << row;
    }
    EXPECT_EQ(screen.cursorColumn(), static_cast<int>(at % kColumns));
    // The view is full whenever the area can fill it.
    EXPECT_EQ(shown.size(), std::min(rows.size() - shownFrom,
                                     static_cast<size_t>(InputLineView::rowsShown(kWindow))));
  };
  for (const char c : letters(9 * kColumns)) {
    input.insert(caret++, 1, c);
    draw("typing");
  }
  EXPECT_EQ(shownFrom, 5u);
  for (int i = 0; i < 4 * kColumns; ++i) {
    --caret;
    draw("Left");
  }
  EXPECT_EQ(shownFrom, 5u) << "the view stays while the caret is in it";
  for (int i = 0; i < 2 * kColumns; ++i) {
    --caret;
    draw("Left, past the view's first row");
  }
  EXPECT_EQ(shownFrom, 3u);
  input.insert(caret, "XYZ");
  caret += 3;
  draw("typing in the middle");
  caret = 0;
  draw("Home");
  EXPECT_EQ(shownFrom, 0u);
  caret = input.size();
  draw("End");
  input.erase(30);
  caret = 10;
  draw("cut short");
  EXPECT_EQ(shownFrom, 0u);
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

// The same in a window lower than the area can be, with lines entered (the
// input become output): the history and the screen hold each finished line
// once, in order, then the area's rows: its first rows that went above the
// window as output does, then the rest, or a run of no more than the
// window's rows less one in the window.
TEST(TerminalRenderer, InALowWindowFinishedLinesShowOnceAndTheAreaInView) {
  constexpr int kTallRows = 1000, kWindow = 8;
  const char* const tokens[] = {
      "abc", "defgh", "\n", "\r", "\033[1;32m", "\033[0m", "klmnopqrstuvwxyz0123456789"};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](size_t bound) { return static_cast<size_t>(random() % bound); };
    launcher::TerminalRenderer renderer;
    const int columns = std::vector<int>{17, 30}[below(2)];
    TerminalScreen screen(kWindow, columns);
    TerminalScreen finished(kTallRows, columns);
    size_t finishedUpTo = 0;
    std::string output, input, stream;
    size_t caret = 0;
    int notes = 0;  // bracketed lines sent
    // The history and the screen without the bracketed lines, which come
    // above the area or, while its rows are above the window, right behind
    // its line; each no more than once. `notesInHistory`: those gone above.
    auto withoutNotes = [&](size_t* notesInHistory) {
      std::vector<std::string> rows;
      const std::vector<std::string> all = shownRows(screen);
      std::vector<int> seen(static_cast<size_t>(notes), 0);
      *notesInHistory = 0;
      for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].compare(0, 6, "[note ") != 0) {
          rows.push_back(all[i]);
          continue;
        }
        if (i < screen.historySize()) ++*notesInHistory;
        const int note = std::atoi(all[i].c_str() + 6);
        EXPECT_TRUE(note >= 0 && note < notes && ++seen[static_cast<size_t>(note)] == 1) << all[i];
      }
      return std::make_pair(rows, seen);
    };
    for (int step = 0; step < 80; ++step) {
      std::string piece;
      std::vector<std::string> changed;
      switch (below(6)) {
        case 0:
        case 1: {
          while (stream.size() < 40) stream += tokens[below(std::size(tokens))];
          const size_t size = 1 + below(30);
          piece = stream.substr(0, size);
          stream.erase(0, size);
          break;
        }
        case 2:
          input = letters(below(400));
          caret = below(input.size() + 1);
          break;
        case 3:
          caret = below(input.size() + 1);
          break;
        case 4:  // Enter: the line is output now, behind the output's whole tokens
          piece = stream + input + "\n";
          stream.clear();
          input.clear();
          caret = 0;
          break;
        case 5:
          changed.push_back("note " + std::to_string(notes++));
          break;
      }
      output += piece;
      screen.feed(onTerminal(renderer.render(piece, changed, input, caret, {kWindow, columns})));
      const size_t lineEnd = output.rfind('\n');
      if (lineEnd != std::string::npos && lineEnd + 1 > finishedUpTo) {
        finished.feed(onTerminal(output.substr(finishedUpTo, lineEnd + 1 - finishedUpTo)));
        finishedUpTo = lineEnd + 1;
      }
      std::string tail = output.substr(finishedUpTo);
      const size_t escape = tail.rfind('\033');
      if (escape != std::string::npos && tail.find('m', escape) == std::string::npos)
        tail.resize(escape);
      TerminalScreen expected = finished;
      expected.feed(tail);
      expected.feed(input);
      const size_t finishedRows = static_cast<size_t>(finished.cursorRow());
      size_t notesInHistory = 0;
      std::vector<std::string> want = shownRows(expected),
                               got = withoutNotes(&notesInHistory).first;
      want.resize(std::max(want.size(), finishedRows));
      got.resize(std::max(got.size(), finishedRows));
      const std::string context =
          "step " + std::to_string(step) + ", output so far: " + testing::PrintToString(output) +
          ", input " + std::to_string(input.size()) + " caret " + std::to_string(caret);
      ASSERT_EQ(std::vector<std::string>(got.begin(), got.begin() + finishedRows),
                std::vector<std::string>(want.begin(), want.begin() + finishedRows))
          << context;
      const std::vector<std::string> area(want.begin() + finishedRows, want.end());
      const std::vector<std::string> shown(got.begin() + finishedRows, got.end());
      // The area's first rows that went above the window, then a run of
      // its rows from there on: the rest, or a view no taller than the
      // window's rows less one, below the window's top.
      const size_t limit = static_cast<size_t>(launcher::InputLineView::rowsShown(kWindow));
      const size_t inHistory =
          screen.historySize() - std::min(screen.historySize(), finishedRows + notesInHistory);
      bool found = false;
      for (size_t above = 0; above <= std::min(inHistory, shown.size()) && !found; ++above) {
        if (!std::equal(shown.begin(), shown.begin() + above, area.begin(),
                        area.begin() + std::min(above, area.size())))
          break;
        const size_t run = shown.size() - above;
        for (size_t from = above; from + run <= area.size() && !found; ++from) {
          if (from > above && (run > limit || inHistory > above)) break;
          found = std::equal(shown.begin() + above, shown.end(), area.begin() + from);
        }
        if (run == 0) found = true;
      }
      ASSERT_TRUE(found) << context << "\nshown:\n"
                         << testing::PrintToString(shown) << "\narea:\n"
                         << testing::PrintToString(area);
    }
    // Entered and left: every bracketed line is there, once.
    screen.feed(onTerminal(renderer.render(stream + input + "\n", {}, "", 0, {kWindow, columns})));
    screen.feed(onTerminal(renderer.leave()));
    size_t notesInHistory = 0;
    const std::vector<int> seen = withoutNotes(&notesInHistory).second;
    EXPECT_EQ(seen, std::vector<int>(static_cast<size_t>(notes), 1));
  }
}

}  // namespace
