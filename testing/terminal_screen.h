// A terminal's screen as a program's output leaves it, for tests that read
// what a person would see: rows of character cells, a cursor, wrapping at
// the last column (deferred until the next character, as terminals do),
// scrolling with the rows that leave the top kept as history. Characters
// take their display width from the C library's tables in a UTF-8 locale
// (wcwidth): a wide one (most emoji, ideographs) takes two cells and, when
// it would start in the last column, starts the next row; a combining mark,
// or a wide character behind a zero-width joiner, is drawn into the cell
// before. It follows carriage return, line feed, backspace, tab, and the
// controls ESC [ n A, B,
// C, D (cursor moves), G (column), K (erase to the end of the line, from
// its start, or all of it: 0, 1, 2) and J (erase to the end of the screen,
// from the cursor); other escape sequences are dropped whole (a control
// string such as a title up to BEL or ESC \, ESC ( B). A resize
// rewraps the screen's rows to the new width as most terminals do: rows
// joined by a wrap make one line again, which is wrapped anew, the cursor
// keeping its place in it (the history stays as it was); or, as a terminal
// that does not rewrap, cuts or pads the rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class TerminalScreen {
 public:
  TerminalScreen(int rows, int columns);
  void feed(std::string_view bytes);
  enum class Reflow { Rewrap, Cut };
  void resize(int rows, int columns, Reflow reflow = Reflow::Rewrap);
  // The history, then the screen's rows, each without its trailing blanks;
  // blank rows at the bottom left out.
  std::vector<std::string> lines() const;
  // How many of lines() have left the screen; the rest are its rows.
  size_t historySize() const { return history_.size(); }
  int cursorRow() const { return row_; }
  int cursorColumn() const { return column_; }
  // The row a terminal wide enough shows for `text` written from a row's
  // start (tabs moved over to their stops), without its trailing blanks.
  static std::string rowShowing(std::string_view text);

 private:
  struct Cell {
    std::string text;       // a character and its marks, UTF-8; "" a blank
    bool wide = false;      // it takes this cell and the next
    bool follower = false;  // the second cell of a wide character
  };
  using Row = std::vector<Cell>;
  struct Line {  // rows joined by wraps
    Row cells;
    bool hasCursor = false;
    size_t cursorAt = 0;
  };
  void put(const std::string& character, int width);
  void wrap();
  static void repair(Row& row);
  void lineFeed();
  void control(const std::string& parameters, char final);
  void cut(int rows, int columns);
  static std::string text(const Row& row);

  int rows_;
  int columns_;
  std::vector<Row> screen_;
  std::vector<bool> wrapped_;  // the row goes on in the next by a wrap
  std::vector<std::string> history_;
  int row_ = 0;
  int column_ = 0;
  bool wrapPending_ = false;
  bool afterJoiner_ = false;  // the last character was a zero-width joiner
  // Bytes of an unfinished escape sequence or UTF-8 character, across feeds.
  std::string partial_;
};

}  // namespace testing_support
