// The terminal's keys as the console gets them: control bytes, escape
// sequences bound and not, sequences cut short, and CR LF.

#include "launcher/terminal_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/window_messages.h"

namespace {

using launcher::KeyDecoder;
using launcher::KeyMessage;
namespace wm = launcher::wm;

// A message as "k37" (key down, its key), "c13" (a character), "m0" (a menu
// pick) or "f61536" (to the frame); nothing for To::None.
std::string named(const KeyMessage& key) {
  switch (key.to) {
    case KeyMessage::To::None:
      return "";
    case KeyMessage::To::Menu:
      return "m" + std::to_string(key.wParam);
    case KeyMessage::To::Frame:
      return "f" + std::to_string(key.wParam);
    case KeyMessage::To::Splash:
      return "s";
    case KeyMessage::To::Edit:
      return (key.message == wm::kKeyDown ? "k" : "c") + std::to_string(key.wParam);
  }
  return "?";
}

std::vector<std::string> decode(const std::string& bytes, size_t menuCount = 0) {
  const uint32_t commands[] = {1024, 1025};
  KeyDecoder decoder;
  std::vector<std::string> keys;
  for (const char byte : bytes) {
    const std::string key =
        named(decoder.feed(static_cast<unsigned char>(byte), commands, menuCount));
    if (!key.empty()) keys.push_back(key);
  }
  if (decoder.midSequence()) {
    const std::string key = named(decoder.abandonSequence(menuCount));
    if (!key.empty()) keys.push_back(key);
  }
  return keys;
}

using Keys = std::vector<std::string>;

TEST(TerminalKeys, EscapeSequencesAreTakenWhole) {
  struct Case {
    const char* name;
    std::string bytes;
    Keys keys;
  };
  const Case cases[] = {
      {"Left, Right, Home, End", "\033[D\033[C\033[H\033[F", {"k37", "k39", "k36", "k35"}},
      {"their other forms",
       "\033OD\033OC\033OH\033OF\033[1~\033[4~\033[7~\033[8~",
       {"k37", "k39", "k36", "k35", "k36", "k35", "k36", "k35"}},
      {"Delete", "\033[3~", {"k46"}},
      {"not bound: Up, Ctrl+Right, F5, F1, Insert, Alt+x, a private mode",
       "\033[A\033[1;5C\033[15~\033OP\033[2~\033x\033[?25h",
       {}},
      {"long parameters", "\033[" + std::string(200, '1') + "~a", {"c97"}},
      {"a control key ends a sequence and counts", "\033[1\003x", {"k19", "c120"}},
      {"ESC again starts a new one", "\033\033[D", {"k37"}},
      {"a lone ESC at the end", "ab\033", {"c97", "c98"}},
      {"a byte past ASCII ends a sequence", "\033[\xC3\xA9", {"c195", "c169"}},
      {"Backspace and the Delete byte", "\b\x7f", {"c8", "c8"}},
      {"CR LF is one Enter, CR CR and LF LF are two",
       "a\r\nb\r\rc\n\n",
       {"c97", "c13", "c98", "c13", "c13", "c99", "c13", "c13"}},
      {"a sequence between CR and LF", "\r\033[D\n", {"c13", "k37", "c13"}},
      // What a terminal sends unasked: answers to a query, mouse reports.
      {"a colour's answer, ended by BEL", "a\033]11;rgb:0000/0000/0000\ab", {"c97", "c98"}},
      {"a title's answer, ended by ESC \\", "a\033]l\xC3\xA9title\033\\b", {"c97", "c98"}},
      {"strings that begin ESC P, X, ^ and _",
       "a\033P1$r0m\033\\b\033Xs\033\\c\033^p\ad\033_apc\033\\e",
       {"c97", "c98", "c99", "c100", "c101"}},
      {"an ESC that begins a sequence ends a string", "\033]0;x\033[Db", {"k37", "c98"}},
      {"a control key ends a string and counts", "\033]0;x\003b", {"k19", "c98"}},
      {"a mouse report's three bytes",
       "a\033[M !!b\033[M\x23\xE0\xFF"
       "c",
       {"c97", "c98", "c99"}},
      {"a mouse report in the other forms, a deleted line",
       "\033[<0;1;2Ma\033[<0;1;2mb\033[2Mc",
       {"c97", "c98", "c99"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes), c.keys);
  }
}

// What xterm, the VT220 and the Linux text console send for each key, typed
// between two letters: the editing keys the console binds give their key;
// every other key gives nothing, and no byte of it reaches the line.
TEST(TerminalKeys, EveryKeyOfThreeTerminalsIsTakenWhole) {
  struct Key {
    const char* name;
    const char* bytes;  // after ESC
    const char* key;    // "" for a key the console does not bind
  };
  const Key keys[] = {
      // xterm, normal and application cursor modes, with modifiers.
      {"xterm Up", "[A", ""},
      {"xterm Down", "[B", ""},
      {"xterm Right", "[C", "k39"},
      {"xterm Left", "[D", "k37"},
      {"xterm Home", "[H", "k36"},
      {"xterm End", "[F", "k35"},
      {"xterm application Left", "OD", "k37"},
      {"xterm application Right", "OC", "k39"},
      {"xterm application Home", "OH", "k36"},
      {"xterm application End", "OF", "k35"},
      {"xterm application Up", "OA", ""},
      {"xterm F1", "OP", ""},
      {"xterm F4", "OS", ""},
      {"xterm F5", "[15~", ""},
      {"xterm F12", "[24~", ""},
      {"xterm Shift+F1", "[1;2P", ""},
      {"xterm Ctrl+Left", "[1;5D", ""},
      {"xterm Shift+Tab", "[Z", ""},
      {"xterm Insert", "[2~", ""},
      {"xterm Delete", "[3~", "k46"},
      {"xterm Page Up", "[5~", ""},
      {"xterm Ctrl+Delete", "[3;5~", ""},
      {"xterm keypad 5", "OE", ""},
      {"xterm keypad Enter (application)", "OM", ""},
      {"xterm focus in", "[I", ""},
      {"xterm bracketed paste start", "[200~", ""},
      // VT220.
      {"VT220 Find", "[1~", "k36"},
      {"VT220 Select", "[4~", "k35"},
      {"VT220 Remove", "[3~", "k46"},
      {"VT220 PF1", "OP", ""},
      {"VT220 F6", "[17~", ""},
      {"VT220 F20", "[34~", ""},
      {"VT220 Help", "[28~", ""},
      {"VT220 Do", "[29~", ""},
      // The Linux text console.
      {"console F1", "[[A", ""},
      {"console F2", "[[B", ""},
      {"console F3", "[[C", ""},
      {"console F4", "[[D", ""},
      {"console F5", "[[E", ""},
      {"console F6", "[17~", ""},
      {"console Home", "[1~", "k36"},
      {"console End", "[4~", "k35"},
      {"console Delete", "[3~", "k46"},
      {"console keypad 5", "[G", ""},
      // rxvt.
      {"rxvt Home", "[7~", "k36"},
      {"rxvt End", "[8~", "k35"},
      {"rxvt Shift+Up", "[a", ""},
  };
  for (const Key& key : keys) {
    SCOPED_TRACE(key.name);
    Keys expected = {"c97"};
    if (*key.key) expected.push_back(key.key);
    expected.push_back("c98");
    EXPECT_EQ(decode(std::string("a\033") + key.bytes + "b"), expected);
  }
  // As typed in a line: "ab F1 cd F5" on the Linux console.
  EXPECT_EQ(decode("ab\033[[Acd\033[[E"), (Keys{"c97", "c98", "c99", "c100"}));
}

// A control sequence by its shape: parameters, then intermediates, then one
// final byte; one that breaks the shape is still taken whole, and unbound.
TEST(TerminalKeys, ControlSequencesAreReadByTheirShape) {
  EXPECT_EQ(decode("\033[1 Dx"), Keys{"c120"});  // an intermediate before the final
  EXPECT_EQ(decode("\033[ 1Dx"), Keys{"c120"});  // a parameter after an intermediate
  // ESC [ [ takes one final byte: "1" cannot be one, so it ends the
  // sequence and counts by itself.
  EXPECT_EQ(decode("\033[[1Ax"), (Keys{"c49", "c65", "c120"}));
  EXPECT_EQ(decode("\033[[\003x"), (Keys{"k19", "c120"}));  // a control key ends it and counts
  EXPECT_EQ(decode("\033[1[x"), Keys{"c120"});              // '[' after a parameter is a final byte
}

TEST(TerminalKeys, AnOpenMenuTakesEachKeyOnce) {
  EXPECT_EQ(decode("2", 2), Keys{"m1025"});
  EXPECT_EQ(decode("\033[D", 2), Keys{"m0"});               // a sequence closes it, once
  EXPECT_EQ(decode("\033", 2), Keys{"m0"});                 // so does a lone ESC
  EXPECT_EQ(decode("\033]11;rgb:0/0/0\a", 2), Keys{"m0"});  // and a string
  EXPECT_EQ(decode("\033[M !!", 2), Keys{"m0"});            // and a mouse report
  EXPECT_EQ(decode("9", 2), Keys{"m0"});
  EXPECT_EQ(decode("\x14"
                   "2",
                   2),
            Keys{"m1025"});  // a tray click leaves it open
}

}  // namespace
