// What the console shows on a terminal, as the bytes that bring the screen
// up to date: the Lisp's finished lines and the bracketed lines written
// once, above the unfinished last line of output (the tail) and the
// unentered input, which stay at the bottom (terminal_input_line.h). Output
// is written above the input, not drawn again with it: a tail that grows
// costs what it grew by, and a line it finishes is completed where it
// stands.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "launcher/terminal_input_line.h"

namespace launcher {

// The terminal's size.
struct TerminalSize {
  int rows = 24;
  int columns = 80;
};

class TerminalRenderer {
 public:
  // Controls and text for `unseen` (output and entered lines since the last
  // render, line ends as "\n"), `changed` (bracketed lines) and the input
  // with its caret (a byte index in it).
  std::string render(const std::string& unseen, const std::vector<std::string>& changed,
                     const std::string& input, size_t caret, TerminalSize size);
  // Leaves the cursor on a line of its own below the area (and the
  // bracketed lines still waiting).
  std::string leave();

 private:
  // The tail laid out as far as it is complete, kept while the tail grows.
  const LineLayout& tailLayout(int columns);
  // The bracketed lines that came, above the area, unless they must wait.
  std::string writeBracketed();

  std::string tail_;   // the unfinished last line of the console's text on screen
  std::string style_;  // the colour sequences in effect where the tail begins
  LineLayout tailLayout_{1, {}};
  size_t tailLaidOut_ = 0;  // bytes of the tail in tailLayout_
  bool tailLayoutKept_ = false;
  InputLineView view_;
  std::vector<std::string> bracketed_;  // waiting for the pending line's end
};

}  // namespace launcher
