// The console's rendering on a terminal; see terminal_renderer.h.

#include "launcher/terminal_renderer.h"

#include <cstdint>

namespace launcher {

const LineLayout& TerminalRenderer::tailLayout(int columns) {
  if (!tailLayoutKept_ || tailLayout_.columns() != columns) {
    tailLayout_ = LineLayout(columns, style_);
    tailLaidOut_ = 0;
    tailLayoutKept_ = true;
  }
  tailLaidOut_ += tailLayout_.writeComplete(std::string_view(tail_).substr(tailLaidOut_));
  return tailLayout_;
}

std::string TerminalRenderer::writeBracketed() {
  // Decision: while rows of the area have gone above the window (a pending
  // line taller than it), the area cannot be drawn again below a bracketed
  // line without leaving a copy of them: the bracketed lines wait for the
  // line's end, and are written right behind it.
  if (bracketed_.empty() || view_.hasRowsAbove()) return "";
  std::string out = view_.erase();
  for (const std::string& line : bracketed_) out += "[" + line + "]\n";
  bracketed_.clear();
  return out;
}

std::string TerminalRenderer::leave() {
  std::string out = view_.leave();
  return out + writeBracketed();
}

std::string TerminalRenderer::render(const std::string& unseen,
                                     const std::vector<std::string>& changed,
                                     const std::string& input, size_t caret, TerminalSize size) {
  std::string out = view_.resize(size.columns);
  const int columns = view_.columns();
  bracketed_.insert(bracketed_.end(), changed.begin(), changed.end());
  out += writeBracketed();
  const size_t firstBreak = unseen.find('\n');
  if (firstBreak != std::string::npos) {
    // The tail's line is finished where it stands, the lines behind it are
    // written as they are, and a new area begins below them.
    const std::string finished = tail_ + unseen.substr(0, firstBreak);
    LineLayout line = tailLayout(columns);
    line.write(std::string_view(finished).substr(tailLaidOut_), true);
    out += view_.finishLine(std::move(line).finish(SIZE_MAX), size.rows);
    out += writeBracketed();
    followStyle(style_, finished);
    const size_t lastBreak = unseen.rfind('\n');
    const std::string_view lines =
        std::string_view(unseen).substr(firstBreak + 1, lastBreak - firstBreak);
    out += lines;
    followStyle(style_, lines);
    view_.terminalStyleIs(style_);
    tail_ = unseen.substr(lastBreak + 1);
    tailLayoutKept_ = false;
  } else {
    tail_ += unseen;
  }
  // An escape sequence or a character the tail ends inside of shows once
  // its rest has come.
  out += view_.redraw(inputArea(tailLayout(columns), input, caret), size.rows);
  return out;
}

}  // namespace launcher
