// The bottom of the terminal while the console runs there: the console's
// unfinished last line of output (the tail) with the unentered input behind
// it, wrapped over as many rows as they need, the terminal's cursor on the
// caret.
//
// The area is laid out as a terminal lays out what is written to it, cell
// by cell: characters take their display width (display_width.h), a wide
// one that would start in the last column goes to the next row; in the
// tail a carriage return goes back to the start of its row, a backspace one
// column, a tab to the next stop, colour sequences (ESC [ ... m) colour what
// follows and ESC [ K erases to the end of the row, so the tail shows as the
// finished line will. Decision: other escape sequences and control bytes in
// the tail, and control bytes in the input, show nothing.
//
// A redraw writes from the first cell that changed on, so that typing at the
// end of a long line, or output that lengthens the tail, costs what changed.
// Rows that have left the top of the window cannot be reached again: they
// are never written twice (a change there stays unshown).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct Cell {
  std::string text;       // a character and its combining marks; "" a blank
  std::string style;      // the colour sequences in effect ("" the terminal's own)
  bool wide = false;      // it takes this column and the next
  bool follower = false;  // the second column of a wide character
  bool operator==(const Cell& other) const {
    return text == other.text && style == other.style && wide == other.wide &&
           follower == other.follower;
  }
};

// Cell i stands at row i / columns, column i % columns of the area.
struct InputArea {
  std::vector<Cell> cells;
  size_t caret = 0;   // the cell the cursor stands on
  std::string style;  // in effect behind the tail, where output goes on
  int columns = 1;
};
// The area at `columns`: the tail written from a row's start in `style`,
// then the input; the caret lands where the input before it ends.
InputArea inputArea(std::string_view tail, std::string_view input, size_t caretInInput, int columns,
                    const std::string& style = {});

// `style` (the colour sequences in effect) carried through `text` as a
// terminal does: a sequence that resets starts it again, others add to it.
void followStyle(std::string& style, std::string_view text);

class InputLineView {
 public:
  // Terminal controls that bring the screen from what this view last drew
  // to `next`, at the view's width, in a window `windowRows` high.
  std::string redraw(const InputArea& next, int windowRows);
  // The window is now `columns` wide. Decision: as terminals that rewrap
  // their lines do (most), the area's rows have been rewrapped to the new
  // width; the cursor goes to the area's first row, found at the new width,
  // and the area is erased, to be drawn again. (A terminal that cuts its
  // rows instead keeps rows of the old drawing.)
  std::string resize(int columns);
  int columns() const { return columns_; }
  // Controls that erase the area and leave the cursor at the first column of
  // its first row that can be reached, where output can go; the view is then
  // empty.
  std::string erase();
  // Controls that leave the cursor at the start of a line of its own below
  // the area; the view is then empty.
  std::string leave();
  // The colour sequences in effect on the terminal, after output written
  // around the view.
  void terminalStyleIs(const std::string& style) { terminalStyle_ = style; }

 private:
  std::string moveTo(size_t position);
  std::string setStyle(const std::string& style);
  int cursorRow() const;
  size_t firstReachable() const;
  void forget();

  std::vector<Cell> shown_;  // the area as drawn
  size_t cursor_ = 0;        // the cursor's cell
  // The last column was written: the terminal's cursor still stands there,
  // a row above cursor_, until the next character.
  bool pendingWrap_ = false;
  int rowsDrawn_ = 0;  // the rows the area has reached since it began
  int windowRows_ = 24;
  int columns_ = 0;  // the width it was drawn at (0: not yet)
  std::string terminalStyle_;
};

}  // namespace launcher
