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
// finished line will. Decision: other escape sequences (taken whole, a
// window title's up to its BEL or ESC \) and control bytes in the tail, and
// control bytes in the input, show nothing.
//
// A redraw writes from the first cell that changed on, so that typing at the
// end of a long line, or output that lengthens the tail, costs what changed.
// Decision: the rows that can change (the tail's last row and the input's)
// never take more rows than the window has less one. The tail's rows above
// them are output that no later edit changes: while the rest fits, the area
// is drawn whole and those rows may scroll above the window as output does,
// its line then finished where it stands. When the rows that can change do
// not fit, the area is shown as a view of that many of its rows, the ones
// around the caret: the view moves only as far as the caret leaves it, and
// the rows outside it are not drawn, so that no row that is drawn again
// (after output written above the input) has left a copy above the window.
// The area as a finished line is then written whole, once.
// Rows that have left the top of the window otherwise (the window made
// lower) cannot be reached again: a change there draws the area anew from
// the first row still in the window, and the cursor stays in the window.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/display_width.h"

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
  size_t caret = 0;  // the cell the cursor stands on
  // The cells before it are the tail's rows above the row it ends in, which
  // nothing but the line's end changes.
  size_t settled = 0;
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

namespace line_layout {
inline constexpr int kTabWidth = 8;
inline constexpr char kEscape = '\033';
}  // namespace line_layout

// Text written to a terminal from a row's start, followed cell by cell.
class LineLayout {
 public:
  LineLayout(int columns, const std::string& style)
      : columns_(std::max(columns, 1)), style_(style) {}

  // Writes what of `text` is complete: an escape sequence or a UTF-8
  // character that `text` ends inside of is left for more to come; the
  // bytes written.
  size_t writeComplete(std::string_view text) {
    size_t cut = text.size();
    for (size_t at = text.find(line_layout::kEscape); at != std::string_view::npos;) {
      const size_t end = sequenceEnd(text, at);
      if (end == std::string_view::npos) {
        cut = at;
        break;
      }
      at = text.find(line_layout::kEscape, end);
    }
    for (size_t back = 1; back <= 3 && back <= cut; ++back) {
      const unsigned char byte = static_cast<unsigned char>(text[cut - back]);
      if ((byte & 0xC0) == 0x80) continue;
      const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (length > back) cut -= back;
      break;
    }
    write(text.substr(0, cut), true);
    return cut;
  }

  // `controls`: the tail's carriage returns, backspaces and sequences act;
  // else only tabs do.
  void write(std::string_view text, bool controls) {
    for (size_t i = 0; i < text.size();) {
      const unsigned char byte = static_cast<unsigned char>(text[i]);
      if (byte == line_layout::kEscape) {
        i = controls ? sequence(text, i) : i + 1;
        continue;
      }
      if (byte < 0x20 || byte == 0x7F) {
        if (byte == '\t') tab();
        if (controls && byte == '\r') carriageReturn();
        if (controls && byte == '\b') backspace();
        ++i;
        continue;
      }
      const DecodedCharacter decoded = decodeCharacter(text, i);
      int width = displayWidth(decoded.codePoint);
      if (width == 2 && afterJoiner_) width = 0;  // joined to the character before
      afterJoiner_ = decoded.codePoint == kZeroWidthJoiner;
      if (decoded.codePoint == kNotACharacter)
        put("\xEF\xBF\xBD", 1);
      else if (width >= 0)
        put(std::string(text.substr(i, decoded.length)), width);
      i += decoded.length;
    }
  }

  int columns() const { return columns_; }
  InputArea finish(size_t caret) && {
    InputArea area;
    area.cells = std::move(cells_);
    area.caret = caret;
    area.style = style_;
    area.columns = columns_;
    return area;
  }
  size_t position() const { return position_; }
  // The first cell of the row the cursor stands on.
  size_t rowStart() const { return row() * columnsWide(); }
  const std::string& style() const { return style_; }

 private:
  size_t columnsWide() const { return static_cast<size_t>(columns_); }
  // The row the cursor stands on: the one above while a wrap is pending.
  size_t row() const { return (pendingWrap_ ? position_ - 1 : position_) / columnsWide(); }
  size_t column() const { return pendingWrap_ ? columnsWide() - 1 : position_ % columnsWide(); }
  void moveInRow(size_t column) {
    position_ = row() * columnsWide() + column;
    pendingWrap_ = false;
  }
  void carriageReturn() { moveInRow(0); }
  void backspace() { moveInRow(column() > 0 ? column() - 1 : 0); }
  // A tab in the last column waiting to wrap stays there, as terminals
  // keep it.
  void tab() {
    if (pendingWrap_) return;
    moveInRow(std::min((column() / line_layout::kTabWidth + 1) * line_layout::kTabWidth,
                       columnsWide() - 1));
  }

  // A blank where half of a wide character is overwritten.
  void clearCell(size_t at) {
    if (at >= cells_.size()) return;
    if (cells_[at].follower && at > 0) cells_[at - 1] = Cell{};
    if (cells_[at].wide && at + 1 < cells_.size()) cells_[at + 1] = Cell{};
    cells_[at] = Cell{};
  }

  void put(std::string text, int width) {
    if (width == 0) {  // drawn over the character before
      size_t at = position_;
      if (at == 0 || at > cells_.size()) return;
      --at;
      if (cells_[at].follower && at > 0) --at;
      if (!cells_[at].text.empty()) cells_[at].text += text;
      return;
    }
    if (width > columns_) width = 1;
    pendingWrap_ = false;
    if (width == 2 && position_ % columnsWide() == columnsWide() - 1) {
      clearCell(position_);
      if (cells_.size() <= position_) cells_.resize(position_ + 1);
      ++position_;  // a wide character never starts in the last column
    }
    if (cells_.size() < position_ + static_cast<size_t>(width))
      cells_.resize(position_ + static_cast<size_t>(width));
    for (size_t at = position_; at < position_ + static_cast<size_t>(width); ++at) clearCell(at);
    cells_[position_] = Cell{std::move(text), style_, width == 2, false};
    if (width == 2) cells_[position_ + 1] = Cell{"", style_, false, true};
    position_ += static_cast<size_t>(width);
    pendingWrap_ = position_ % columnsWide() == 0;
  }

  // Where the escape sequence that begins at `at` ends; npos when `text`
  // ends first. ESC [, parameters and intermediates, a final byte; a control
  // string (ESC ] title and the like, ESC P, ESC X, ESC ^, ESC _) up to BEL
  // or ESC \, or up to an ESC that begins another sequence, as terminals
  // cut it; any other: ESC, intermediates (as ESC ( B) and a final byte.
  static size_t sequenceEnd(std::string_view text, size_t at) {
    size_t end = at + 1;
    if (end >= text.size()) return std::string_view::npos;
    const char kind = text[end++];
    if (kind == '[') {
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
      return end < text.size() ? end + 1 : std::string_view::npos;
    }
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      for (; end < text.size(); ++end) {
        if (text[end] == '\a') return end + 1;
        if (text[end] != line_layout::kEscape) continue;
        if (end + 1 >= text.size()) return std::string_view::npos;
        return text[end + 1] == '\\' ? end + 2 : end;
      }
      return std::string_view::npos;
    }
    --end;
    while (end < text.size() && text[end] >= 0x20 && text[end] <= 0x2F) ++end;
    return end < text.size() ? end + 1 : std::string_view::npos;
  }

  // A sequence acts (colours, ESC [ K) or shows nothing; where it ends. One
  // the text ends inside of takes the rest.
  size_t sequence(std::string_view text, size_t at) {
    const size_t end = sequenceEnd(text, at);
    if (end == std::string_view::npos) return text.size();
    if (text[at + 1] != '[') return end;
    const std::string_view parameters = text.substr(at + 2, end - 1 - (at + 2));
    if (text[end - 1] == 'm') followStyle(style_, text.substr(at, end - at));
    if (text[end - 1] == 'K' && (parameters.empty() || parameters == "0")) eraseRowRest();
    return end;
  }

  void eraseRowRest() {
    const size_t from = row() * columnsWide() + column();
    const size_t rowEnd = (row() + 1) * columnsWide();
    for (size_t at = from; at < rowEnd && at < cells_.size(); ++at) clearCell(at);
    while (!cells_.empty() && cells_.back() == Cell{}) cells_.pop_back();
    moveInRow(column());  // no longer waiting to wrap
  }

  int columns_;
  std::string style_;
  std::vector<Cell> cells_;
  size_t position_ = 0;
  bool pendingWrap_ = false;
  bool afterJoiner_ = false;  // the last character written was a joiner
};

// The area from a tail already laid out, with the input behind it.
InputArea inputArea(LineLayout tail, std::string_view input, size_t caretInInput);

class InputLineView {
 public:
  // Terminal controls that bring the screen from what this view last drew
  // to `next` (the rows of it the view shows), at the view's width, in a
  // window `windowRows` high.
  std::string redraw(InputArea next, int windowRows);
  // `line` is the area become a finished line: controls that write it whole
  // (from what is drawn of it, when that is its start), end it and leave the
  // cursor at the start of the next row; the view is then empty.
  std::string finishLine(InputArea line, int windowRows);
  // The most rows the area takes in a window `windowRows` high.
  static int rowsShown(int windowRows) { return std::max(windowRows - 1, 1); }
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
  // The area is a finished line: controls that end it, leaving the cursor
  // at the start of the next row; the view is then empty.
  std::string endLine();
  // Rows of the area have gone above the window: it cannot be erased whole.
  bool hasRowsAbove() const { return above_ > 0 || firstReachable() > 0; }
  // The colour sequences in effect on the terminal, after output written
  // around the view.
  void terminalStyleIs(const std::string& style) { terminalStyle_ = style; }

 private:
  // The rows of `area` the view shows, their first cell now cell 0; moves
  // the view to hold the caret.
  InputArea shownPart(InputArea area);
  // Drawn rows of the area's first `settledRows` that have left the top of
  // the window are taken as written for good: the area goes on below them.
  void settleRowsAbove(size_t settledRows);
  // Controls that bring the screen from shown_ to `next`, all of it.
  std::string draw(InputArea next);
  std::string moveTo(size_t position);
  std::string setStyle(const std::string& style);
  int cursorRow() const;
  int rewrappedCursorRow(int columns) const;
  size_t firstReachable() const;
  void forget();

  std::vector<Cell> shown_;  // the area as drawn (the rows of it in view)
  size_t above_ = 0;         // the area's rows above the window, written for good
  size_t origin_ = 0;        // the area's row shown_ begins with (above_ or more)
  size_t viewTop_ = 0;       // the view's first row, kept as the caret moves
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
