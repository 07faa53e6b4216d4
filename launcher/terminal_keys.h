// Keys as a terminal sends them, turned into the messages a display's
// keyboard and mouse would send to the console. Control keys are single
// bytes; the editing keys come as escape sequences (ESC [ ... final, or
// ESC O final), which are taken whole: a bound one gives its key, any other
// (with its parameters) gives nothing, and none is ever typed as text.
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
  enum class State : uint8_t { Ground, Escape, ControlSequence, ShiftThree };
  KeyMessage ground(unsigned char byte, const uint32_t* menuCommands, size_t menuCount);
  KeyMessage finish(unsigned char final, size_t menuCount);

  State state_ = State::Ground;
  std::string parameters_;
  bool afterCarriageReturn_ = false;
};

}  // namespace launcher
