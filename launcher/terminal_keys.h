// Keys as a terminal sends them, turned into the messages a display's
// keyboard and mouse would send to the console. Control keys are single
// bytes; the editing and function keys come as escape sequences, read by
// their shape, not from a list: a control sequence is ESC [, parameter bytes
// (0x30-0x3F), intermediate bytes (0x20-0x2F) and one final byte
// (0x40-0x7E); ESC O takes parameter bytes and a final byte likewise; and
// the Linux text console's F1-F5 are ESC [ [ and one more byte. The whole
// sequence is then looked up: a bound one gives its key, any other gives
// nothing, and no part of one is ever typed as text. What a terminal sends
// unasked for a key is taken whole too: a control string (ESC ], ESC P,
// ESC X, ESC ^ or ESC _ up to BEL or ESC \, as a terminal answers a query
// of its colours or title) and a mouse report (ESC [ M and three bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace launcher {

struct KeyMessage {
  enum class To : uint8_t { None, Edit, Frame, Splash, Menu } to;
  uint32_t message;
  uint32_t wParam;
  uint32_t lParam;
};

// The message for one input byte outside any sequence; a menu that is open
// takes every key. `menuCommands` are the open menu's commands (empty: no
// menu open).
KeyMessage keyMessage(unsigned char byte, const uint32_t* menuCommands, size_t menuCount);

// Decodes the input byte by byte, across reads.
class KeyDecoder {
 public:
  // The message for the key this byte completes; To::None while a sequence
  // gathers, for a sequence not bound, and for the line feed of a carriage
  // return and line feed (one end of line).
  KeyMessage feed(unsigned char byte, const uint32_t* menuCommands, size_t menuCount);
  // An escape sequence has begun and not ended: the reader waits a short
  // while for its rest.
  bool midSequence() const { return state_ != State::Ground; }
  // Only ESC has come of what may be a sequence.
  bool afterEscape() const { return state_ == State::Escape; }
  // Its rest did not come: what was gathered is dropped (a lone ESC), and
  // closes a menu that is open, as any other key does.
  KeyMessage abandonSequence(size_t menuCount);

 private:
  // Where in a sequence the decoder is: after ESC; in a control
  // sequence's parameters or its intermediates; after ESC O; after the
  // Linux console's ESC [ [; in a control string, or after an ESC in one;
  // in a mouse report's three bytes.
  enum class State : uint8_t {
    Ground,
    Escape,
    Parameters,
    Intermediates,
    ShiftThree,
    ConsoleFunctionKey,
    ControlString,
    ControlStringEscape,
    MouseReport
  };
  KeyMessage ground(unsigned char byte, const uint32_t* menuCommands, size_t menuCount);
  KeyMessage inSequence(unsigned char byte, size_t menuCount, bool& taken);
  void gather(unsigned char byte);
  KeyMessage finish(size_t menuCount);

  State state_ = State::Ground;
  std::string sequence_;    // the bytes after ESC, as far as they are kept
  bool malformed_ = false;  // too long, or a parameter after an intermediate
  bool afterCarriageReturn_ = false;
  int mouseBytesLeft_ = 0;
};

}  // namespace launcher
