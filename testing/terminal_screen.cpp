// The screen model; see terminal_screen.h.

#include "testing/terminal_screen.h"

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
      put(pending.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
  }
  partial_ = pending.substr(i);
}

void TerminalScreen::put(const std::string& character) {
  if (wrapPending_) {
    column_ = 0;
    wrapped_[row_] = true;
    lineFeed();
    wrapPending_ = false;
  }
  screen_[row_][column_] = character;
  if (column_ == columns_ - 1)
    wrapPending_ = true;
  else
    ++column_;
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
        std::fill(screen_[row_].begin() + column_, screen_[row_].end(), "");
        wrapped_[row_] = false;
      }
      if (given == 1) std::fill(screen_[row_].begin(), screen_[row_].begin() + column_ + 1, "");
      if (given == 2) screen_[row_] = Row(columns_);
      break;
    case 'J':
      if (given == 0) {
        std::fill(screen_[row_].begin() + column_, screen_[row_].end(), "");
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
  for (Row& row : screen_) row.resize(columns);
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
                     [](const std::string& cell) { return cell.empty(); }))
    lines.pop_back();
  std::vector<Row> rewrapped;
  std::vector<bool> wraps;
  int cursorRow = 0, cursorColumn = 0;
  const size_t width = static_cast<size_t>(columns);
  for (Line& line : lines) {
    size_t used = line.cells.size();
    while (used > 0 && line.cells[used - 1].empty()) --used;
    if (line.hasCursor) used = std::max(used, std::min(line.cursorAt + 1, line.cells.size()));
    const size_t first = rewrapped.size();
    for (size_t at = 0; at == 0 || at < used; at += width) {
      Row row(line.cells.begin() + static_cast<long>(at),
              line.cells.begin() + static_cast<long>(std::min(at + width, used)));
      row.resize(width);
      rewrapped.push_back(row);
      wraps.push_back(at + width < used);
    }
    if (line.hasCursor) {
      const size_t row = std::min(first + line.cursorAt / width, rewrapped.size() - 1);
      cursorRow = static_cast<int>(row);
      cursorColumn = static_cast<int>(std::min(line.cursorAt - (row - first) * width, width - 1));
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
  for (const std::string& cell : row) line += cell.empty() ? " " : cell;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::vector<std::string> TerminalScreen::lines() const {
  std::vector<std::string> all = history_;
  for (const Row& row : screen_) all.push_back(text(row));
  while (!all.empty() && all.back().empty() && all.size() > history_.size()) all.pop_back();
  return all;
}

}  // namespace testing_support
