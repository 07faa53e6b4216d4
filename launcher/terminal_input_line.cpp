// The terminal's input line; see terminal_input_line.h.

#include "launcher/terminal_input_line.h"

#include <algorithm>

#include "launcher/display_width.h"

namespace launcher {

namespace {

using line_layout::kEscape;

std::string control(int count, char final) {
  return "\033[" + std::to_string(count) + final;
}

// Erases from the cursor to the end of the screen. From a row's first
// column it starts a column on and erases that row's start after: an erase
// of the whole screen from its top left corner would send the screen to the
// history in some terminals (tmux), leaving a copy there. In a window one
// column wide there is no column on: the rows below are erased from the
// next row's start, the cursor kept (ESC 7, ESC 8), and its row after.
std::string eraseToEnd(bool atRowStart, int columns) {
  if (!atRowStart) return "\033[J";
  return columns > 1 ? "\033[C\033[J\033[1K\r" : "\0337\033[B\033[J\0338\033[2K\r";
}

}  // namespace

void followStyle(std::string& style, std::string_view text) {
  for (size_t at = text.find(kEscape); at != std::string_view::npos;
       at = text.find(kEscape, at + 1)) {
    if (at + 1 >= text.size() || text[at + 1] != '[') continue;
    size_t end = at + 2;
    while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
    if (end >= text.size() || text[end] != 'm') continue;
    const std::string_view parameters = text.substr(at + 2, end - at - 2);
    const std::string_view sequence = text.substr(at, end + 1 - at);
    if (parameters.empty() || parameters == "0")
      style.clear();
    else if (parameters.substr(0, 2) == "0;")
      style.assign(sequence);
    else
      style.append(sequence);
  }
}

InputArea inputArea(LineLayout tail, std::string_view input, size_t caretInInput) {
  const size_t split = std::min(caretInInput, input.size());
  const size_t settled = tail.rowStart();
  tail.write(input.substr(0, split), false);
  const size_t caret = tail.position();
  tail.write(input.substr(split), false);
  InputArea area = std::move(tail).finish(caret);
  area.settled = std::min(settled, area.cells.size());
  return area;
}

InputArea inputArea(std::string_view tail, std::string_view input, size_t caretInInput, int columns,
                    const std::string& style) {
  LineLayout layout(columns, style);
  layout.write(tail, true);
  return inputArea(std::move(layout), input, caretInInput);
}

int InputLineView::cursorRow() const {
  const size_t at = pendingWrap_ ? cursor_ - 1 : cursor_;
  return static_cast<int>(at / static_cast<size_t>(columns_));
}

// Rows that went past the top of the window: the area's first rows, once it
// has reached more rows than the window has.
size_t InputLineView::firstReachable() const {
  return static_cast<size_t>(std::max(rowsDrawn_ - windowRows_, 0)) * static_cast<size_t>(columns_);
}

std::string InputLineView::setStyle(const std::string& style) {
  if (style == terminalStyle_) return "";
  terminalStyle_ = style;
  return "\033[0m" + style;
}

std::string InputLineView::moveTo(size_t position) {
  // On the last column written the cursor waits to wrap onto the row after,
  // which no blank is written to make: a wrap so made would join the row
  // with the next line's for a terminal that rewraps.
  if (columns_ == 0 || position == cursor_) return "";
  const size_t columns = static_cast<size_t>(columns_);
  std::string out;
  const int row = static_cast<int>(position / columns);
  if (position > 0 && row >= rowsDrawn_) {
    // A row not yet on the screen: the last cell before it is written
    // again, which leaves the cursor waiting to wrap onto it.
    size_t last = position - 1;
    if (shown_[last].follower && last > 0) --last;
    out += moveTo(last);
    out += setStyle(shown_[last].style);
    out += shown_[last].text.empty() ? " " : shown_[last].text;
    cursor_ = position;
    pendingWrap_ = true;
    return out;
  }
  const int place = static_cast<int>(position % columns);
  const int from = cursorRow();
  if (row < from) out += control(from - row, 'A');
  if (row > from) out += control(row - from, 'B');
  out += '\r';
  if (place > 0) out += control(place, 'C');
  cursor_ = position;
  pendingWrap_ = false;
  return out;
}

namespace {

// The cells of `area` from row `first` on (up to `end`), as an area of its
// own: its first cell is now cell 0.
InputArea rowsFrom(InputArea area, size_t first, size_t end, size_t columns) {
  const size_t from = std::min(first * columns, area.cells.size());
  const size_t to = std::min(std::max(end, first) * columns, area.cells.size());
  area.cells.resize(to);
  area.cells.erase(area.cells.begin(), area.cells.begin() + static_cast<std::ptrdiff_t>(from));
  area.caret = area.caret - std::min(area.caret, from);
  area.settled = area.settled - std::min(area.settled, from);
  return area;
}

}  // namespace

void InputLineView::settleRowsAbove(size_t settledRows) {
  if (origin_ != above_ || rowsDrawn_ <= windowRows_) return;
  const size_t columns = static_cast<size_t>(columns_);
  const size_t gone = std::min(static_cast<size_t>(rowsDrawn_ - windowRows_),
                               settledRows - std::min(settledRows, above_));
  const size_t cells = gone * columns;
  if (gone == 0 || cells > cursor_ || cells > shown_.size()) return;
  shown_.erase(shown_.begin(), shown_.begin() + static_cast<std::ptrdiff_t>(cells));
  cursor_ -= cells;
  rowsDrawn_ -= static_cast<int>(gone);
  above_ += gone;
  origin_ = above_;
}

InputArea InputLineView::shownPart(InputArea area) {
  const size_t columns = static_cast<size_t>(columns_);
  const size_t rows = (area.cells.size() + columns - 1) / columns;
  const size_t limit = static_cast<size_t>(rowsShown(windowRows_));
  const size_t settledRows = std::min(area.settled / columns, rows);
  settleRowsAbove(settledRows);
  if (rows - std::max(settledRows, above_) <= limit) {
    // The rows that can change fit: the area is drawn whole from the rows
    // above the window on.
    origin_ = above_;
    return rowsFrom(std::move(area), above_, rows, columns);
  }
  // A caret that ends the area at a row's end shows in that row's last
  // column, waiting to wrap.
  const size_t caret = std::min(area.caret, area.cells.size());
  const size_t caretRow = caret > 0 && caret == area.cells.size() && caret % columns == 0
                              ? caret / columns - 1
                              : caret / columns;
  size_t top = std::min(viewTop_, caretRow);
  if (caretRow >= top + limit) top = caretRow + 1 - limit;
  viewTop_ = origin_ = std::clamp(top, above_, rows - limit);
  return rowsFrom(std::move(area), origin_, origin_ + limit, columns);
}

std::string InputLineView::redraw(InputArea next, int windowRows) {
  windowRows_ = std::max(windowRows, 1);
  if (columns_ == 0) columns_ = std::max(next.columns, 1);
  return draw(shownPart(std::move(next)));
}

std::string InputLineView::finishLine(InputArea line, int windowRows) {
  windowRows_ = std::max(windowRows, 1);
  if (columns_ == 0) columns_ = std::max(line.columns, 1);
  // Written from the rows above the window on, where the view's rows stand:
  // rows of it not drawn yet are written now, once.
  const size_t columns = static_cast<size_t>(columns_);
  const size_t rows = (line.cells.size() + columns - 1) / columns;
  std::string out = draw(rowsFrom(std::move(line), above_, rows, columns));
  return out + endLine();
}

std::string InputLineView::draw(InputArea next) {
  size_t from = static_cast<size_t>(
      std::mismatch(shown_.begin(), shown_.end(), next.cells.begin(), next.cells.end()).first -
      shown_.begin());
  std::string out;
  if (from < firstReachable()) {
    // A change above the window: the area is drawn anew from the first row
    // still in it (what went above stays as it was).
    out += erase();
    from = 0;
  }
  while (from > 0 && ((from < next.cells.size() && next.cells[from].follower) ||
                      (from < shown_.size() && shown_[from].follower)))
    --from;
  if (from < shown_.size() || from < next.cells.size()) {
    if (from != cursor_) out += moveTo(from);
    if (from < shown_.size())
      out += eraseToEnd(from % static_cast<size_t>(columns_) == 0 && !pendingWrap_, columns_);
    for (size_t at = from; at < next.cells.size(); ++at) {
      const Cell& cell = next.cells[at];
      if (cell.follower) continue;
      out += setStyle(cell.style);
      out += cell.text.empty() ? " " : cell.text;
      cursor_ = at + (cell.wide ? 2 : 1);
      pendingWrap_ = cursor_ % static_cast<size_t>(columns_) == 0;
      rowsDrawn_ = std::max(rowsDrawn_, cursorRow() + 1);
    }
    shown_ = std::move(next.cells);
  }
  out += setStyle(next.style);
  return out + moveTo(std::max(std::min(next.caret, shown_.size()), firstReachable()));
}

std::string InputLineView::resize(int columns) {
  columns = std::max(columns, 1);
  if (columns_ == 0 || columns == columns_) {
    columns_ = columns;
    return "";
  }
  const int row = std::min(rewrappedCursorRow(columns), windowRows_ - 1);
  std::string out = "\r" + (row > 0 ? control(row, 'A') : "") + eraseToEnd(true, columns);
  forget();
  columns_ = columns;
  return out;
}

// The cursor's row in the area once the terminal has rewrapped its one line
// (every cell drawn, blanks written as spaces) to `columns`: a wide
// character that would start in the last column starts the next row, and a
// cursor behind the line's last character stays on that character's row,
// waiting to wrap, where the line ends at a row's end.
int InputLineView::rewrappedCursorRow(int columns) const {
  const size_t width = static_cast<size_t>(columns);
  const size_t end = std::min(cursor_, shown_.size());
  size_t position = 0;
  for (size_t at = 0; at < end; ++at) {
    const Cell& cell = shown_[at];
    if (cell.follower) continue;
    if (cell.wide && width > 1 && position % width == width - 1) ++position;
    position += cell.wide && width > 1 ? 2 : 1;
  }
  if (position > 0 && position % width == 0 && cursor_ >= shown_.size()) --position;
  return static_cast<int>(position / width);
}

std::string InputLineView::erase() {
  std::string out = moveTo(firstReachable());
  out += "\r" + eraseToEnd(true, columns_);
  forget();
  return out;
}

std::string InputLineView::leave() {
  return shown_.empty() ? "" : endLine();
}

std::string InputLineView::endLine() {
  // The line end goes from the line's last row: a line feed there also
  // marks that row as ending its line, not wrapping into the next, for a
  // terminal that rewraps.
  size_t end = shown_.size();
  if (end > 0 && end % static_cast<size_t>(columns_) == 0) {
    --end;
    if (shown_[end].follower && end > 0) --end;
  }
  std::string out = (pendingWrap_ && cursor_ == shown_.size() ? "" : moveTo(end)) + "\r\n";
  forget();
  return out;
}

void InputLineView::forget() {
  shown_.clear();
  cursor_ = 0;
  pendingWrap_ = false;
  rowsDrawn_ = 0;
  above_ = 0;
  origin_ = 0;
}

}  // namespace launcher
