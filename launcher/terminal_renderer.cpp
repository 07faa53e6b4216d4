// The console's rendering on a terminal; see terminal_renderer.h.

#include "launcher/terminal_renderer.h"

namespace launcher {

std::string TerminalRenderer::render(const std::string& unseen,
                                     const std::vector<std::string>& changed,
                                     const std::string& input, size_t caret, TerminalSize size) {
  std::string out;
  if (!unseen.empty() || !changed.empty()) {
    out += view_.erase();
    for (const std::string& line : changed) out += "[" + line + "]\n";
    // The tail was erased with the area: it comes again with what follows.
    const std::string text = tail_ + unseen;
    const size_t lastBreak = text.rfind('\n');
    const size_t tailStart = lastBreak == std::string::npos ? 0 : lastBreak + 1;
    out.append(text, 0, tailStart);
    tail_ = text.substr(tailStart);
  }
  out += view_.redraw(inputArea(tail_, input, caret), size.columns);
  return out;
}

}  // namespace launcher
