// The screen model; see terminal_screen.h.

#include "testing/terminal_screen.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstdlib>

namespace testing_support {

namespace {

int utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool isContinuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

constexpr char32_t kZeroWidthJoiner = 0x200D;

// The code point of a whole UTF-8 character, or 0 for bytes that are none.
char32_t codePointOf(const std::string& character) {
  const auto lead = static_cast<unsigned char>(character[0]);
  const size_t length = static_cast<size_t>(utf8Length(lead));
  if (length == 1) return lead < 0x80 ? lead : 0;
  if (character.size() != length) return 0;
  char32_t codePoint = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i)
    codePoint = codePoint << 6 | (static_cast<unsigned char>(character[i]) & 0x3F);
  return codePoint;
}

// The cells a character takes, as the C library's tables in a UTF-8 locale
// give it: 2 wide, 0 drawn over the one before, -1 nothing shown (a C1
// control). Bytes that are no character, and characters the tables do not
// know, take one cell, as a terminal shows its replacement.
int widthOf(const std::string& character) {
  const char32_t codePoint = codePointOf(character);
  if (codePoint == 0 || codePoint < 0x7F) return 1;
  if (codePoint < 0xA0) return -1;
  static const locale_t utf8 = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made ? made : newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
  }();
  if (!utf8) return 1;
  const locale_t previous = uselocale(utf8);
  const int width = wcwidth(static_cast<wchar_t>(codePoint));
  uselocale(previous);
  return width < 0 ? 1 : width;
}

}  // namespace

TerminalScreen::TerminalScreen(int rows, int columns)
    : rows_(rows), columns_(columns), screen_(rows, Row(columns)), wrapped_(rows, false) {}

void TerminalScreen::feed(std::string_view bytes) {
  std::string pending = partial_ + std::string(bytes);
  partial_.clear();
  size_t i = 0;
  while (i < pending.size()) {
    const unsigned char byte = static_cast<unsigned char>(pending[i]);
    if (byte == 0x1B) {
      if (i + 1 >= pending.size()) break;
      const char kind = pending[i + 1];
      if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        // A control string (a title and the like), up to BEL or ESC \, or
        // cut by an ESC that begins another sequence: shows nothing.
        size_t end = i + 2;
        while (end < pending.size() && pending[end] != '\a' && pending[end] != 0x1B) ++end;
        if (end >= pending.size() || (pending[end] == 0x1B && end + 1 >= pending.size())) break;
        i = pending[end] == '\a' ? end + 1 : pending[end + 1] == '\\' ? end + 2 : end;
        continue;
      }
      if (kind != '[') {
        // ESC, intermediates (as ESC ( B) and a final byte: dropped.
        size_t end = i + 1;
        while (end < pending.size() && pending[end] >= 0x20 && pending[end] <= 0x2F) ++end;
        if (end >= pending.size()) break;
        i = end + 1;
        continue;
      }
      size_t end = i + 2;
      while (end < pending.size() && !(pending[end] >= 0x40 && pending[end] <= 0x7E)) ++end;
      if (end >= pending.size()) break;
      control(pending.substr(i + 2, end - i - 2), pending[end]);
      i = end + 1;
      continue;
    }
    if (byte == '\r') {
      column_ = 0;
      wrapPending_ = false;
    } else if (byte == '\n') {
      wrapped_[row_] = false;  // the row ends its line here
      lineFeed();
      wrapPending_ = false;
    } else if (byte == '\b') {
      column_ = std::max(column_ - 1, 0);
      wrapPending_ = false;
    } else if (byte == '\t') {
      column_ = std::min((column_ / 8 + 1) * 8, columns_ - 1);
    } else if (byte >= 0x20 && byte != 0x7F) {
      // A byte that continues no sequence (a control byte, a new lead) ends
      // an unfinished one, which takes one cell, as a terminal shows it.
      const size_t length = static_cast<size_t>(utf8Length(byte));
      size_t end = i + 1;
      while (end < i + length && end < pending.size() && isContinuation(pending[end])) ++end;
      if (end < i + length && end == pending.size()) break;
      const std::string character = pending.substr(i, end - i);
      int width = widthOf(character);
      if (width == 2 && afterJoiner_) width = 0;  // joined to the character before
      afterJoiner_ = codePointOf(character) == kZeroWidthJoiner;
      if (width >= 0) put(character, width);
      i = end;
      continue;
    }
    ++i;
  }
  partial_ = pending.substr(i);
}

void TerminalScreen::wrap() {
  column_ = 0;
  wrapped_[row_] = true;
  lineFeed();
  wrapPending_ = false;
}

void TerminalScreen::put(const std::string& character, int width) {
  if (width == 0) {
    // Drawn into the character before the cursor (the cursor's own cell
    // while it waits to wrap).
    int at = wrapPending_ ? column_ : column_ - 1;
    if (at >= 0 && screen_[row_][at].follower) --at;
    if (at >= 0 && !screen_[row_][at].text.empty()) screen_[row_][at].text += character;
    return;
  }
  if (width > columns_) width = 1;
  if (wrapPending_) wrap();
  if (width == 2 && column_ == columns_ - 1) {
    screen_[row_][column_] = Cell{};  // a wide character never starts in the last column
    repair(screen_[row_]);
    wrap();
  }
  Row& row = screen_[row_];
  row[column_] = Cell{character, width == 2, false};
  if (width == 2) row[column_ + 1] = Cell{"", false, true};
  repair(row);
  column_ += width - 1;
  if (column_ == columns_ - 1)
    wrapPending_ = true;
  else
    ++column_;
}

// Half of a wide character that lost its other half is a blank.
void TerminalScreen::repair(Row& row) {
  for (size_t at = 0; at < row.size(); ++at) {
    Cell& cell = row[at];
    if (cell.follower && (at == 0 || !row[at - 1].wide)) cell = Cell{};
    if (cell.wide && (at + 1 >= row.size() || !row[at + 1].follower)) cell = Cell{};
  }
}

void TerminalScreen::lineFeed() {
  if (row_ < rows_ - 1) {
    ++row_;
    return;
  }
  history_.push_back(text(screen_.front()));
  screen_.erase(screen_.begin());
  screen_.emplace_back(columns_);
  wrapped_.erase(wrapped_.begin());
  wrapped_.push_back(false);
}

void TerminalScreen::control(const std::string& parameters, char final) {
  const int given = std::atoi(parameters.c_str());
  const int count = std::max(given, 1);
  // A colour (or any sequence that neither moves nor erases) leaves the
  // cursor waiting to wrap, as terminals do.
  if (std::string_view("ABCDGKJ").find(final) == std::string_view::npos) return;
  wrapPending_ = false;
  switch (final) {
    case 'A':
      row_ = std::max(row_ - count, 0);
      break;
    case 'B':
      row_ = std::min(row_ + count, rows_ - 1);
      break;
    case 'C':
      column_ = std::min(column_ + count, columns_ - 1);
      break;
    case 'D':
      column_ = std::max(column_ - count, 0);
      break;
    case 'G':
      column_ = std::min(count - 1, columns_ - 1);
      break;
    case 'K':
      if (given == 0) {
        std::fill(screen_[row_].begin() + column_, screen_[row_].end(), Cell{});
        wrapped_[row_] = false;
      }
      if (given == 1) std::fill(screen_[row_].begin(), screen_[row_].begin() + column_ + 1, Cell{});
      if (given == 2) screen_[row_] = Row(columns_);
      repair(screen_[row_]);
      break;
    case 'J':
      if (given == 0) {
        std::fill(screen_[row_].begin() + column_, screen_[row_].end(), Cell{});
        repair(screen_[row_]);
        wrapped_[row_] = false;
        for (int below = row_ + 1; below < rows_; ++below) {
          screen_[below] = Row(columns_);
          wrapped_[below] = false;
        }
      }
      break;
  }
}

void TerminalScreen::cut(int rows, int columns) {
  for (Row& row : screen_) {
    row.resize(columns);
    repair(row);
  }
  // Fewer rows: the top ones go to the history while the cursor would fall
  // off the bottom; the rest are cut from the bottom.
  while (static_cast<int>(screen_.size()) > rows && row_ > 0 && row_ >= rows) {
    history_.push_back(text(screen_.front()));
    screen_.erase(screen_.begin());
    --row_;
  }
  screen_.resize(rows, Row(columns));
  wrapped_.assign(static_cast<size_t>(rows), false);
  rows_ = rows;
  columns_ = columns;
  column_ = std::min(column_, columns - 1);
  row_ = std::min(row_, rows - 1);
  wrapPending_ = false;
}

void TerminalScreen::resize(int rows, int columns, Reflow reflow) {
  if (reflow == Reflow::Cut) {
    cut(rows, columns);
    return;
  }
  // The screen's lines, each without its trailing blanks (but the cursor's
  // cell), the cursor's place in its own.
  std::vector<Line> lines;
  for (int row = 0; row < rows_; ++row) {
    if (row == 0 || !wrapped_[row - 1]) lines.emplace_back();
    Line& line = lines.back();
    if (row == row_) {
      line.hasCursor = true;
      line.cursorAt = line.cells.size() + static_cast<size_t>(column_);
    }
    line.cells.insert(line.cells.end(), screen_[row].begin(), screen_[row].end());
  }
  // The blank rows below the cursor's are not kept as lines.
  while (lines.size() > 1 && !lines.back().hasCursor &&
         std::all_of(lines.back().cells.begin(), lines.back().cells.end(),
                     [](const Cell& cell) { return cell.text.empty() && !cell.follower; }))
    lines.pop_back();
  std::vector<Row> rewrapped;
  std::vector<bool> wraps;
  int cursorRow = 0, cursorColumn = 0;
  const size_t width = static_cast<size_t>(columns);
  for (Line& line : lines) {
    size_t used = line.cells.size();
    while (used > 0 && line.cells[used - 1].text.empty() && !line.cells[used - 1].follower) --used;
    if (line.hasCursor) used = std::max(used, std::min(line.cursorAt + 1, line.cells.size()));
    // Each cell's place in the line at the new width: a wide character
    // that would start in a row's last column starts the next row.
    std::vector<size_t> place(used);
    size_t next = 0;
    for (size_t at = 0; at < used; ++at) {
      Cell& cell = line.cells[at];
      if (width == 1 && cell.follower) {
        place[at] = next - 1;  // one cell wide: the character keeps one cell
        continue;
      }
      if (width == 1) cell.wide = false;
      if (cell.wide && next % width == width - 1) ++next;
      place[at] = next++;
    }
    const size_t rowsOfLine = std::max<size_t>((next + width - 1) / width, 1);
    const size_t first = rewrapped.size();
    for (size_t row = 0; row < rowsOfLine; ++row) {
      rewrapped.emplace_back(width);
      wraps.push_back(row + 1 < rowsOfLine);
    }
    for (size_t at = 0; at < used; ++at) {
      if (width == 1 && line.cells[at].follower) continue;
      rewrapped[first + place[at] / width][place[at] % width] = line.cells[at];
    }
    if (line.hasCursor) {
      const size_t at = line.cursorAt < used ? place[line.cursorAt] : next;
      const size_t row = std::min(first + at / width, rewrapped.size() - 1);
      cursorRow = static_cast<int>(row);
      cursorColumn = static_cast<int>(std::min(at - (row - first) * width, width - 1));
    }
  }
  // Rows above the cursor beyond the window go to the history; the rest
  // below it are cut.
  while (static_cast<int>(rewrapped.size()) > rows && cursorRow >= rows) {
    history_.push_back(text(rewrapped.front()));
    rewrapped.erase(rewrapped.begin());
    wraps.erase(wraps.begin());
    --cursorRow;
  }
  rewrapped.resize(static_cast<size_t>(rows), Row(width));
  wraps.resize(static_cast<size_t>(rows), false);
  screen_ = std::move(rewrapped);
  wrapped_ = std::move(wraps);
  rows_ = rows;
  columns_ = columns;
  row_ = cursorRow;
  column_ = cursorColumn;
  wrapPending_ = false;
}

std::string TerminalScreen::text(const Row& row) {
  std::string line;
  for (const Cell& cell : row)
    if (!cell.follower) line += cell.text.empty() ? " " : cell.text;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::vector<std::string> TerminalScreen::lines() const {
  std::vector<std::string> all = history_;
  for (const Row& row : screen_) all.push_back(text(row));
  while (!all.empty() && all.back().empty() && all.size() > history_.size()) all.pop_back();
  return all;
}

std::string TerminalScreen::rowShowing(std::string_view written) {
  // Each byte takes at most two cells, a tab at most eight.
  TerminalScreen screen(1, static_cast<int>(written.size()) * 8 + 1);
  screen.feed(written);
  return text(screen.screen_.front());
}

}  // namespace testing_support
