// The edit control's text rules. Lines are separated by "\r\n", as the
// control keeps them.

#include "launcher/console_text.h"

#include <algorithm>

#include "launcher/display_width.h"

namespace launcher {

namespace {

constexpr std::string_view kLineBreak = "\r\n";

int32_t length(const ConsoleText& console) {
  return static_cast<int32_t>(console.text.size());
}

// The mark, kept inside the text. (Right after Enter the mark stands 2 past
// the end, on the break to come.)
int32_t markInText(const ConsoleText& console) {
  return std::min(console.mark, length(console));
}

// Where typing goes in: the caret, kept behind the mark and inside the text.
int32_t typingPosition(const ConsoleText& console) {
  return std::min(std::max(console.caret, markInText(console)), length(console));
}

void collapseSelection(ConsoleText& console) {
  console.selectionStart = console.selectionEnd = console.caret;
}

bool isContinuationByte(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the UTF-8 sequence a lead byte begins; 1 for a byte that
// begins none.
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// The text typed since the mark, its lines joined with "\n", in the pieces
// it goes to the Lisp in: each line is read in reads of kInputLineBytes, and
// a piece is closed whenever more than kInputPieceThreshold has gathered
// and more is to come. The mark then stands past the line break the control
// is about to insert, and the entered text goes to what a front end shows.
std::vector<std::string> gatherInput(ConsoleText& console) {
  const std::string& text = console.text;
  const size_t mark = static_cast<size_t>(markInText(console));
  console.unseen.append(text, mark).append(kLineBreak);
  std::vector<std::string> pieces;
  std::string gathered;
  size_t start = mark;
  for (bool first = true;; first = false) {
    size_t stop = text.find(kLineBreak, start);
    const bool lastLine = stop == std::string::npos;
    if (lastLine) stop = text.size();
    if (!first) gathered += '\n';
    for (size_t read = start; read < stop;) {
      const size_t take = std::min(stop - read, kInputLineBytes);
      gathered.append(text, read, take);
      read += take;
      const bool more = read < stop || !lastLine;
      if (more && gathered.size() > kInputPieceThreshold)
        pieces.push_back(std::move(gathered)), gathered.clear();
    }
    if (lastLine) {
      console.mark = static_cast<int32_t>(stop + kLineBreak.size());
      break;
    }
    start = stop + kLineBreak.size();
  }
  if (!gathered.empty() || pieces.empty()) pieces.push_back(std::move(gathered));
  return pieces;
}

// One UTF-8 sequence or line break, without the marks drawn over it.
size_t codePointEnd(std::string_view text, size_t at) {
  if (at >= text.size()) return text.size();
  if (text.substr(at, kLineBreak.size()) == kLineBreak) return at + kLineBreak.size();
  const size_t length = sequenceLength(static_cast<unsigned char>(text[at]));
  if (at + length > text.size()) return at + 1;
  for (size_t i = 1; i < length; ++i)
    if (!isContinuationByte(static_cast<unsigned char>(text[at + i]))) return at + 1;
  return at + length;
}

size_t codePointStart(std::string_view text, size_t at, size_t floor) {
  at = std::min(at, text.size());
  if (at <= floor) return at;
  if (at - floor >= kLineBreak.size() && text.substr(at - kLineBreak.size(), 2) == kLineBreak)
    return at - kLineBreak.size();
  // The lead byte at most three continuation bytes back, when the sequence
  // it begins ends right here.
  for (size_t back = 1; back <= 4 && back <= at - floor; ++back) {
    const size_t start = at - back;
    if (isContinuationByte(static_cast<unsigned char>(text[start]))) continue;
    return codePointEnd(text, start) == at ? start : at - 1;
  }
  return at - 1;
}

// A combining mark (or another character of no width) at `at`, or a wide
// character behind a joiner: it belongs to the character before it.
bool isMarkAt(std::string_view text, size_t at) {
  if (at >= text.size() || static_cast<unsigned char>(text[at]) < 0x80) return false;
  const DecodedCharacter decoded = decodeCharacter(text, at);
  if (decoded.codePoint == kNotACharacter) return false;
  const int width = displayWidth(decoded.codePoint);
  const size_t joiner = kZeroWidthJoinerBytes.size();
  return width == 0 ||
         (width == 2 && at >= joiner && text.substr(at - joiner, joiner) == kZeroWidthJoinerBytes);
}

}  // namespace

size_t characterEnd(std::string_view text, size_t at) {
  size_t end = codePointEnd(text, at);
  if (end > at && text[at] != '\r')
    while (isMarkAt(text, end)) end = codePointEnd(text, end);
  return end;
}

size_t characterStart(std::string_view text, size_t at, size_t floor) {
  size_t start = codePointStart(text, at, floor);
  while (start > floor && isMarkAt(text, start)) {
    const size_t before = codePointStart(text, start, floor);
    if (text.substr(before, kLineBreak.size()) == kLineBreak) break;
    start = before;
  }
  return start;
}

ConsoleLimits consoleLimitsFor(int32_t limit, bool oldSystem) {
  if (oldSystem) return {kSmallConsoleLimit, kSmallConsoleSlop};
  if (limit == -1) return {kDefaultConsoleLimit, kDefaultConsoleSlop};
  return {limit, static_cast<int32_t>(limit * kSlopShare)};
}

std::vector<std::string> displayPieces(std::string_view bytes) {
  std::vector<std::string> pieces;
  std::string piece;
  char previous = '\0';
  auto add = [&](char c) {
    if (piece.size() == kDisplayPieceLimit) pieces.push_back(std::move(piece)), piece.clear();
    piece.push_back(c);
  };
  for (const char c : bytes) {
    if (c == '\0') continue;
    if (c == '\n' && previous != '\r') add('\r');
    add(c);
    previous = c;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

void appendPiece(ConsoleText& console, std::string_view piece, int32_t limit, int32_t slop) {
  const int32_t end = length(console);
  console.mark = markInText(console);
  if (limit > 0 && end > limit) {
    // Decision: the trim stops at the input mark, so text typed but not yet
    // entered stays whole; a trim that would gain nothing over "..." is left.
    int32_t cut =
        static_cast<int32_t>(std::min<int64_t>(int64_t{end} + slop - limit, console.mark));
    // Nor does it cut a UTF-8 character in two.
    while (cut > 0 && cut < console.mark &&
           isContinuationByte(static_cast<unsigned char>(console.text[static_cast<size_t>(cut)])))
      ++cut;
    const int32_t dots = static_cast<int32_t>(kTrimMark.size());
    if (cut > dots) {
      console.text.replace(0, static_cast<size_t>(cut), kTrimMark);
      console.mark -= cut - dots;
    }
  }
  console.text.insert(static_cast<size_t>(console.mark), piece);
  console.unseen += piece;
  console.mark += static_cast<int32_t>(piece.size());
  console.caret =
      std::min<int64_t>(int64_t{end} + static_cast<int64_t>(piece.size()), length(console));
  collapseSelection(console);
}

std::vector<std::string> takeEnteredInput(ConsoleText& console) {
  std::vector<std::string> pieces = gatherInput(console);
  pieces.back() += '\n';
  return pieces;
}

std::vector<std::string> takeLastInput(ConsoleText& console) {
  if (markInText(console) == length(console)) return {};
  std::vector<std::string> pieces = gatherInput(console);
  typeLineBreak(console);
  return pieces;
}

void typeCharacter(ConsoleText& console, char character) {
  console.caret = typingPosition(console);
  console.text.insert(static_cast<size_t>(console.caret), 1, character);
  ++console.caret;
  collapseSelection(console);
}

void typeLineBreak(ConsoleText& console) {
  console.caret = typingPosition(console);
  console.text.insert(static_cast<size_t>(console.caret), kLineBreak);
  console.caret += static_cast<int32_t>(kLineBreak.size());
  collapseSelection(console);
}

void typeBackspace(ConsoleText& console) {
  console.caret = typingPosition(console);
  const size_t start = characterStart(console.text, static_cast<size_t>(console.caret),
                                      static_cast<size_t>(markInText(console)));
  console.text.erase(start, static_cast<size_t>(console.caret) - start);
  console.caret = static_cast<int32_t>(start);
  collapseSelection(console);
}

void typeDelete(ConsoleText& console) {
  console.caret = typingPosition(console);
  const size_t at = static_cast<size_t>(console.caret);
  console.text.erase(at, characterEnd(console.text, at) - at);
  collapseSelection(console);
}

void moveCaret(ConsoleText& console, CaretMove move) {
  const size_t at = static_cast<size_t>(typingPosition(console));
  const size_t mark = static_cast<size_t>(markInText(console));
  size_t to = at;
  switch (move) {
    case CaretMove::Left:
      to = characterStart(console.text, at, mark);
      break;
    case CaretMove::Right:
      to = characterEnd(console.text, at);
      break;
    case CaretMove::Home:
      to = mark;
      break;
    case CaretMove::End:
      to = console.text.size();
      break;
  }
  console.caret = static_cast<int32_t>(to);
  collapseSelection(console);
}

void selectAll(ConsoleText& console) {
  console.selectionStart = 0;
  console.selectionEnd = length(console);
}

}  // namespace launcher
