// The terminal's input line; see terminal_input_line.h.
//
// Positions: a character's column counted from the area's start; its row is
// that column over the width, its place in the row the rest. A text that
// ends on the last column leaves the terminal waiting to wrap: a line end
// is written then, so the cursor really stands where the count says.

#include "launcher/terminal_input_line.h"

#include <algorithm>

namespace launcher {

namespace {

constexpr int kTabWidth = 8;

bool isContinuationByte(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Appends `text` as shown; `column` is where it starts and is moved on.
void appendShown(std::string& shown, std::string_view text, size_t& column) {
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '\t') {
      const size_t spaces = kTabWidth - column % kTabWidth;
      shown.append(spaces, ' ');
      column += spaces;
    } else if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
      if (!isContinuationByte(byte)) ++column;
    }
  }
}

size_t columnOf(std::string_view text, size_t index) {
  size_t column = 0;
  for (size_t i = 0; i < index && i < text.size(); ++i)
    if (!isContinuationByte(static_cast<unsigned char>(text[i]))) ++column;
  return column;
}

std::string control(int count, char final) {
  return "\033[" + std::to_string(count) + final;
}

}  // namespace

InputArea inputArea(std::string_view tail, std::string_view input, size_t caretInInput) {
  InputArea area;
  size_t column = 0;
  appendShown(area.text, tail, column);
  appendShown(area.text, input.substr(0, std::min(caretInInput, input.size())), column);
  area.caret = area.text.size();
  appendShown(area.text, input.substr(std::min(caretInInput, input.size())), column);
  return area;
}

std::string InputLineView::redraw(const InputArea& next, int columns) {
  std::string out;
  if (columns != columns_) {
    out += erase();
    columns_ = std::max(columns, 1);
  }
  size_t from = std::mismatch(shown_.begin(), shown_.end(), next.text.begin(), next.text.end())
                    .first - shown_.begin();
  while (from > 0 && from < next.text.size() &&
         isContinuationByte(static_cast<unsigned char>(next.text[from])))
    --from;
  if (from < shown_.size() || from < next.text.size()) {
    out += moveTo(from);
    if (from < shown_.size()) out += "\033[J";
    out.append(next.text, from, std::string::npos);
    shown_ = next.text;
    const size_t endColumn = columnOf(shown_, shown_.size());
    if (from < shown_.size() && endColumn % columns_ == 0) out += "\r\n";
    cursor_ = shown_.size();
    cursorRow_ = static_cast<int>(endColumn / columns_);
  }
  return out + moveTo(std::min(next.caret, shown_.size()));
}

std::string InputLineView::erase() {
  std::string out = cursorRow_ > 0 ? control(cursorRow_, 'A') : "";
  out += "\r\033[J";
  forget();
  return out;
}

std::string InputLineView::leave() {
  if (shown_.empty()) return "";
  std::string out = moveTo(shown_.size());
  if (columnOf(shown_, shown_.size()) % columns_ != 0) out += "\r\n";
  forget();
  return out;
}

std::string InputLineView::moveTo(size_t index) {
  if (index == cursor_ || columns_ == 0) return "";
  const size_t column = columnOf(shown_, index);
  const int row = static_cast<int>(column / columns_);
  const int place = static_cast<int>(column % columns_);
  std::string out;
  if (row < cursorRow_) out += control(cursorRow_ - row, 'A');
  if (row > cursorRow_) out += control(row - cursorRow_, 'B');
  out += '\r';
  if (place > 0) out += control(place, 'C');
  cursor_ = index;
  cursorRow_ = row;
  return out;
}

void InputLineView::forget() {
  shown_.clear();
  cursor_ = 0;
  cursorRow_ = 0;
}

}  // namespace launcher
