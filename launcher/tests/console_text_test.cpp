// The console text rules: display pieces, trimming at the limit, output
// before unfinished input, and entered input as the Lisp receives it.

#include "launcher/console_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using launcher::ConsoleText;
using Pieces = std::vector<std::string>;

// Builds a console whose first `mark` bytes count as output already written and whose remaining
// bytes count as unentered input. The caret is a byte offset placed at the text's end, so typing
// continues after `text`.
ConsoleText withText(const std::string& text, int32_t mark) {
  ConsoleText console;
  console.text = text;
  console.mark = mark;
  console.caret = static_cast<int32_t>(text.size());
  return console;
}

// Feeds the string one byte at a time, so a multi-byte UTF-8 character arrives as two to four
// separate typeCharacter calls. A '\n' goes through typeLineBreak instead, as the Enter key would.
void type(ConsoleText& console, const std::string& keys) {
  for (char key : keys) {
    if (key == '\n') launcher::typeLineBreak(console);
    else launcher::typeCharacter(console, key);
  }
}

// Each case checks two things: the sizes of the pieces displayPieces returns, and their joined
// bytes.
TEST(ConsoleText, DisplayPiecesGetCarriageReturnsLoseNulsAndKeepTheirSize) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<size_t> sizes;
    std::string joined;
  };
  // Traces: 3000 plain bytes split 1048 + 1048 + 904. A bare "\n" gains a carriage return but an
  // existing "\r\n" does not, so "a\nb\r\nc\n" becomes nine bytes. With 1047 x's and a line feed,
  // the added '\r' fills the first piece to 1048 and pushes the '\n' alone into a second piece.
  const Case cases[] = {
      {"3000 plain characters", std::string(3000, 'x'), {1048, 1048, 904}, std::string(3000, 'x')},
      {"line feeds", "a\nb\r\nc\n", {9}, "a\r\nb\r\nc\r\n"},
      {"NULs dropped", std::string("a\0b\0", 4), {2}, "ab"},
      {"a carriage return counts in the piece", std::string(1047, 'x') + "\n", {1048, 1},
       std::string(1047, 'x') + "\r\n"},
      {"nothing", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pieces pieces = launcher::displayPieces(c.bytes);
    std::vector<size_t> sizes;
    std::string joined;
    for (const std::string& piece : pieces) sizes.push_back(piece.size()), joined += piece;
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, c.joined);
  }
}

// Limit 2000, slop 300: of 2100 'o' bytes, 400 are dropped (the excess 100 plus the slop). The
// 1700 that stay sit behind three dots, then "new" follows. Mark and caret both land at the new
// end, 1706.
TEST(ConsoleText, PastTheLimitTheFrontBecomesDotsThenThePieceGoesIn) {
  ConsoleText console = withText(std::string(2100, 'o'), 2100);
  launcher::appendPiece(console, "new", 2000, 300);
  ASSERT_EQ(console.text.size(), 1703u + 3);
  EXPECT_EQ(console.text.substr(0, 4), "...o");
  EXPECT_EQ(console.text.substr(1703), "new");
  EXPECT_EQ(console.mark, 1706);
  EXPECT_EQ(console.caret, 1706);

  // Exactly at the limit nothing is trimmed. A limit of 0 never trims, even at 5000 bytes.
  ConsoleText under = withText(std::string(2000, 'o'), 2000);  // at the limit: no trim
  launcher::appendPiece(under, "x", 2000, 300);
  EXPECT_EQ(under.text.size(), 2001u);
  ConsoleText unlimited = withText(std::string(5000, 'o'), 5000);
  launcher::appendPiece(unlimited, "x", 0, 300);
  EXPECT_EQ(unlimited.text.size(), 5001u);
}

// The output is inserted at the mark, not at the end. The mark advances by its 13 bytes, from 2 to
// 15, so "par" stays after it and the next key extends it. `unseen` holds only the output.
TEST(ConsoleText, OutputLandsBeforeTheUnfinishedInput) {
  ConsoleText console = withText("> ", 2);
  type(console, "par");
  launcher::appendPiece(console, "late output\r\n", 0, 0);
  EXPECT_EQ(console.text, "> late output\r\npar");
  EXPECT_EQ(console.mark, 15);
  type(console, "t");
  EXPECT_EQ(console.text, "> late output\r\npart");
  EXPECT_EQ(console.unseen, "late output\r\n");
}

// After the front is trimmed, the typed "typed" still follows the new output "!", so the mark
// moved back by the trimmed amount.
TEST(ConsoleText, TrimmingMovesTheMarkBackWithTheText) {
  ConsoleText console = withText(std::string(2100, 'o'), 2100);
  type(console, "typed");
  launcher::appendPiece(console, "!", 2000, 300);
  EXPECT_EQ(console.text.substr(console.text.size() - 6), "!typed");
  EXPECT_EQ(console.text.substr(0, 3), "...");
}

// 1100 two-byte characters make 2200 bytes. With slop 300 the cut falls between characters and 850
// characters stay (1704 bytes in all). With slop 301 the cut would split a character, so one more
// character is dropped and 849 stay, keeping the front on a character boundary.
TEST(ConsoleText, TrimmingCutsNoCharacterInTwo) {
  std::string text;
  for (int i = 0; i < 1100; ++i) text += "\xC3\xA9";
  for (const int32_t slop : {300, 301}) {
    SCOPED_TRACE(slop);
    ConsoleText console = withText(text, static_cast<int32_t>(text.size()));
    launcher::appendPiece(console, "!", 2000, slop);
    EXPECT_EQ(console.text.substr(0, 5), "...\xC3\xA9");
    EXPECT_EQ(console.text.size(), 3 + 2 * static_cast<size_t>(850 - (slop - 300 + 1) / 2) + 1);
  }
}

// "a\nb" goes out as one piece with a trailing '\n'. The mark is then left two bytes past the
// text's end, and only after typeLineBreak does it equal the text size again.
TEST(ConsoleText, EnterSendsTheLinesSinceTheMarkJoined) {
  ConsoleText console = withText("prompt> ", 8);
  type(console, "a\nb");
  EXPECT_EQ(launcher::takeEnteredInput(console), Pieces{"a\nb\n"});
  EXPECT_EQ(console.mark, static_cast<int32_t>(console.text.size()) + 2);
  launcher::typeLineBreak(console);  // the control's own break
  EXPECT_EQ(console.mark, static_cast<int32_t>(console.text.size()));
  type(console, "c");
  EXPECT_EQ(launcher::takeEnteredInput(console), Pieces{"c\n"});
  launcher::typeLineBreak(console);
  // Enter with nothing typed still sends a lone line feed.
  EXPECT_EQ(launcher::takeEnteredInput(console), Pieces{"\n"});  // an empty line
}

// 4003 bytes of input split into two pieces at a line boundary. The first piece is "a…\nb…" (2001
// bytes), and the line feed after the b's opens the second.
TEST(ConsoleText, LongInputGoesInPiecesAndEveryLineWhole) {
  ConsoleText lines = withText("", 0);
  for (int i = 0; i < 4; ++i) type(lines, std::string(1000, 'a' + i) + (i < 3 ? "\n" : ""));
  const Pieces pieces = launcher::takeEnteredInput(lines);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::string(1000, 'a') + "\n" + std::string(1000, 'b'));
  EXPECT_EQ(pieces[1], "\n" + std::string(1000, 'c') + "\n" + std::string(1000, 'd') + "\n");

  // A line longer than one read of the line goes whole, over pieces.
  for (const size_t size : {size_t{1025}, size_t{4000}, size_t{70000}}) {
    SCOPED_TRACE(size);
    std::string line;
    for (size_t i = 0; i < size; ++i) line += static_cast<char>('0' + i % 10);
    ConsoleText oneLine = withText("> ", 2);
    type(oneLine, line);
    std::string joined;
    for (const std::string& piece : launcher::takeEnteredInput(oneLine)) {
      EXPECT_LE(piece.size(), launcher::kInputPieceThreshold + launcher::kInputLineBytes + 1);
      joined += piece;
    }
    EXPECT_EQ(joined, line + "\n");
  }
}

// takeLastInput returns the typed text without a line feed. It writes "\r\n" after it into the
// text and `unseen`, and moves the mark to the end, so a second call finds nothing to send.
TEST(ConsoleText, TheEndOfInputSendsWhatWasTypedSinceTheMarkAsTheLastLine) {
  ConsoleText console = withText("Imagefile: ", 11);
  type(console, "images/one.vxi");
  EXPECT_EQ(launcher::takeLastInput(console), Pieces{"images/one.vxi"});
  EXPECT_EQ(console.text, "Imagefile: images/one.vxi\r\n");
  EXPECT_EQ(console.mark, static_cast<int32_t>(console.text.size()));
  EXPECT_EQ(console.unseen, "images/one.vxi\r\n");
  EXPECT_EQ(launcher::takeLastInput(console), Pieces{});  // nothing typed since
}

// Output that comes while the console is over its limit trims the front,
// but never what was typed and not yet entered, and puts no "..." into it.
TEST(ConsoleText, OutputOverAFullConsoleNeverTrimsPastTheMark) {
  // 2100 typed bytes exceed the limit of 2000 by themselves, so only text before the mark could be
  // trimmed.
  std::string typed;
  for (int i = 0; i < 2100; ++i) typed += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string before;  // the text before the mark
  };
  const Case cases[] = {{"a short prompt", "> "},
                        {"nothing", ""},
                        {"output over the limit by itself", std::string(2500, 'o')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleText console = withText(c.before, static_cast<int32_t>(c.before.size()));
    type(console, typed);
    // In every case all typed bytes stay after the mark, with the eight bytes of output directly
    // before it and no dots among them.
    launcher::appendPiece(console, "output\r\n", 2000, 300);
    const std::string input = console.text.substr(static_cast<size_t>(console.mark));
    EXPECT_EQ(input, typed);
    EXPECT_EQ(console.text.substr(static_cast<size_t>(console.mark) - 8, 8), "output\r\n");
  }
}

// Two typed characters take two Backspaces; the third stops at the mark and leaves "out".
TEST(ConsoleText, BackspaceStopsAtTheMark) {
  ConsoleText console = withText("out", 3);
  type(console, "ab");
  launcher::typeBackspace(console);
  launcher::typeBackspace(console);
  launcher::typeBackspace(console);
  EXPECT_EQ(console.text, "out");
}

// The editing keys step over whole characters: a UTF-8 sequence of two,
// three or four bytes, or a byte that begins no valid one; none reaches
// before the mark or past the end.
TEST(ConsoleText, EditingKeysStepOverWholeCharacters) {
  // Each key is a letter in the case's `keys` string, applied in order.
  enum Key : char { kLeft = 'L', kRight = 'R', kHome = 'H', kEnd = 'E', kBack = 'B', kDel = 'D' };
  struct Case {
    const char* name;
    std::string typed;
    std::string keys;  // then each key in turn
    std::string input;  // the text since the mark afterwards
    size_t caret;      // the caret, from the mark
  };
  // Characters of two, three and four bytes.
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"backspace a two-byte character", "vx" + e, "B", "vx", 2},
      {"backspace a four-byte character", "a" + face, "B", "a", 1},
      {"left over three bytes, then delete them", "a" + euro + "b", "LLD", "ab", 1},
      {"left and right", "a" + e + "b", "LLR", "a" + e + "b", 3},
      {"home, delete, end, backspace", e + "x" + euro, "HDEB", "x", 1},
      {"a lone continuation byte is one character", "a\x80", "B", "a", 1},
      {"a cut sequence is one character a byte", "a\xE2\x82", "B", "a\xE2", 2},
      {"left stops at the mark", "ab", "LLLLB", "ab", 0},
      {"right stops at the end", "ab", "RRD", "ab", 2},
      {"backspace stops at the mark", e, "BB", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "out" plus the two-byte é puts the mark at 5, so each case's caret is counted from 5.
    ConsoleText console = withText("out" + e, 5);
    type(console, c.typed);
    for (const char key : c.keys) {
      switch (key) {
        case kLeft: launcher::moveCaret(console, launcher::CaretMove::Left); break;
        case kRight: launcher::moveCaret(console, launcher::CaretMove::Right); break;
        case kHome: launcher::moveCaret(console, launcher::CaretMove::Home); break;
        case kEnd: launcher::moveCaret(console, launcher::CaretMove::End); break;
        case kBack: launcher::typeBackspace(console); break;
        case kDel: launcher::typeDelete(console); break;
      }
    }
    EXPECT_EQ(console.text, "out" + e + c.input);
    EXPECT_EQ(console.caret, static_cast<int32_t>(5 + c.caret));
  }
}

// Typing goes in at the caret.
TEST(ConsoleText, TypingGoesInWhereTheCaretIs) {
  ConsoleText console = withText("> ", 2);
  type(console, "ac");
  launcher::moveCaret(console, launcher::CaretMove::Left);
  type(console, "b");
  launcher::moveCaret(console, launcher::CaretMove::Home);
  type(console, "[");
  launcher::moveCaret(console, launcher::CaretMove::End);
  type(console, "]");
  EXPECT_EQ(launcher::takeEnteredInput(console), Pieces{"[abc]\n"});
}

// -1 gives the default limit 100000 with slop 15000. A size of 5000 gets slop 750. With the flag
// set, the limit becomes five times larger (25000) and the slop 5000.
TEST(ConsoleText, LimitsAtCreation) {
  EXPECT_EQ(launcher::consoleLimitsFor(-1, false).limit, 100000);
  EXPECT_EQ(launcher::consoleLimitsFor(-1, false).slop, 15000);
  EXPECT_EQ(launcher::consoleLimitsFor(5000, false).limit, 5000);
  EXPECT_EQ(launcher::consoleLimitsFor(5000, false).slop, 750);
  EXPECT_EQ(launcher::consoleLimitsFor(5000, true).limit, 25000);
  EXPECT_EQ(launcher::consoleLimitsFor(5000, true).slop, 5000);
}

}  // namespace
