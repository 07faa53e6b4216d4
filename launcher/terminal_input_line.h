// The bottom of the terminal while the console runs there: the console's
// unfinished last line (the tail) with the unentered input behind it,
// wrapped over as many rows as they need, the terminal's cursor on the
// caret. A redraw writes from the first character that changed on, so that
// typing at the end of a long line costs what changed, not the line again,
// and it clears every row the old text spanned, so no copy is left behind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

// The area as the terminal shows it: a tab as spaces to the next multiple
// of 8 columns, control bytes left out. Decision: every other character
// takes one column.
struct InputArea {
  std::string text;
  size_t caret = 0;  // index in text
};
InputArea inputArea(std::string_view tail, std::string_view input, size_t caretInInput);

class InputLineView {
 public:
  // Terminal controls that bring the screen from what this view last drew
  // to `next`, `columns` wide. A new width draws the area again from its
  // first row.
  std::string redraw(const InputArea& next, int columns);
  // Controls that erase the area and leave the cursor at the first column of
  // its first row, where output can go; the view is then empty.
  std::string erase();
  // Controls that leave the cursor at the start of a line of its own below
  // the area; the view is then empty.
  std::string leave();

 private:
  std::string moveTo(size_t index);
  void forget();

  std::string shown_;  // the area's text as drawn
  size_t cursor_ = 0;  // the cursor's index in it
  int cursorRow_ = 0;  // the cursor's row below the area's first
  int columns_ = 0;    // the width it was drawn at (0: not yet)
};

}  // namespace launcher
