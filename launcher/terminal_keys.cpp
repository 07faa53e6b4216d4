// The terminal's keys; see terminal_keys.h.

#include "launcher/terminal_keys.h"

#include <string_view>

#include "launcher/window_messages.h"

namespace launcher {

namespace {

using To = KeyMessage::To;

// Control keys as the terminal sends them.
constexpr unsigned char kCtrlA = 1, kCtrlB = 2, kCtrlC = 3, kCtrlD = 4, kCtrlS = 19, kCtrlT = 20,
                        kCtrlZ = 26, kEscape = 27, kDelete = 127;

constexpr KeyMessage kNothing = {To::None, 0, 0, 0};

// A sequence longer than any bound one is not kept (and so not bound).
constexpr size_t kLongestSequence = 8;

// The escape sequences the console binds, each as the bytes after ESC, and
// the key. Where terminals send a key in other forms (xterm's two cursor
// modes, the VT220's and the Linux console's editing keys, rxvt's Home and
// End), each form is here.
struct BoundSequence {
  std::string_view sequence;
  uint32_t key;
};
constexpr BoundSequence kBoundSequences[] = {
    {"[D", wm::kKeyLeft},    {"OD", wm::kKeyLeft}, {"[C", wm::kKeyRight}, {"OC", wm::kKeyRight},
    {"[H", wm::kKeyHome},    {"OH", wm::kKeyHome}, {"[1~", wm::kKeyHome}, {"[7~", wm::kKeyHome},
    {"[F", wm::kKeyEnd},     {"OF", wm::kKeyEnd},  {"[4~", wm::kKeyEnd},  {"[8~", wm::kKeyEnd},
    {"[3~", wm::kKeyDelete},
};

bool isParameter(unsigned char byte) {
  return byte >= 0x30 && byte <= 0x3F;
}

bool isIntermediate(unsigned char byte) {
  return byte >= 0x20 && byte <= 0x2F;
}

bool isFinal(unsigned char byte) {
  return byte >= 0x40 && byte <= 0x7E;
}

// ESC and one of these begins a control string, which BEL or ESC \ ends.
bool beginsControlString(unsigned char byte) {
  return byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_';
}

constexpr unsigned char kBell = 7;
constexpr int kMouseReportBytes = 3;  // the button's, the column's, the row's

// A key that is no character closes an open menu with no pick.
KeyMessage closeMenu() {
  return {To::Menu, wm::kMenuPick, 0, 0};
}

}  // namespace

KeyMessage keyMessage(unsigned char byte, const uint32_t* menuCommands, size_t menuCount) {
  // A tray click while its menu is open leaves it open, as one queued
  // before the menu took the keys does: two quick clicks open one menu
  // however the reader and the console thread interleave.
  if (menuCount > 0 && byte == kCtrlT) return kNothing;
  if (menuCount > 0) {
    const size_t number = byte >= '1' && byte <= '9' ? byte - '0' : 0;
    const uint32_t command = number && number <= menuCount ? menuCommands[number - 1] : 0;
    return {To::Menu, wm::kMenuPick, command, 0};
  }
  switch (byte) {
    case '\r':
    case '\n':
      return {To::Edit, wm::kChar, wm::kKeyEnter, 0};
    case kDelete:
    case wm::kKeyBackspace:
      return {To::Edit, wm::kChar, wm::kKeyBackspace, 0};
    case kCtrlA:
      return {To::Edit, wm::kKeyDown, wm::kKeyA, wm::kControlHeld};
    case kCtrlC:
      return {To::Edit, wm::kKeyDown, wm::kKeyPause, 0};
    case kCtrlD:  // the close button: "+Cx" disables it
      return {To::Frame, wm::kSystemCommand, wm::kCommandClose, 0};
    case kCtrlZ:
      return {To::Frame, wm::kSystemCommand, wm::kCommandMinimise, 0};
    case kCtrlT:
      return {To::Frame, wm::kTrayNotify, 0, wm::kRightButtonUp};
    case kCtrlS:
      return {To::Frame, wm::kTrayNotify, 0, wm::kLeftButtonDoubleClick};
    case kCtrlB:
      return {To::Splash, wm::kLeftButtonDown, 0, 0};
  }
  if (byte >= 0x20 || byte == '\t') return {To::Edit, wm::kChar, byte, 0};
  return kNothing;
}

KeyMessage KeyDecoder::feed(unsigned char byte, const uint32_t* menuCommands, size_t menuCount) {
  if (state_ == State::Ground) return ground(byte, menuCommands, menuCount);
  bool taken = false;
  const KeyMessage key = inSequence(byte, menuCount, taken);
  if (taken) return key;
  // A byte no sequence can hold (a control key, ESC again, a byte past
  // ASCII) ends the unfinished one, which is dropped, and counts by itself.
  state_ = State::Ground;
  return ground(byte, menuCommands, menuCount);
}

// One byte of an unfinished sequence; `taken` false when the byte cannot
// belong to it.
KeyMessage KeyDecoder::inSequence(unsigned char byte, size_t menuCount, bool& taken) {
  taken = true;
  switch (state_) {
    case State::Escape:
      if (beginsControlString(byte)) {
        state_ = State::ControlString;
        return kNothing;
      }
      if (byte == '[' || byte == 'O') {
        gather(byte);
        state_ = byte == '[' ? State::Parameters : State::ShiftThree;
        return kNothing;
      }
      if (byte >= 0x20 && byte <= 0x7E) {  // ESC and a key (Alt+key): not bound
        malformed_ = true;
        return finish(menuCount);
      }
      break;
    case State::Parameters:
      if (byte == '[' && sequence_ == "[") {
        gather(byte);
        state_ = State::ConsoleFunctionKey;
        return kNothing;
      }
      if (isParameter(byte)) {
        gather(byte);
        return kNothing;
      }
      [[fallthrough]];
    case State::Intermediates:
      if (isIntermediate(byte)) {
        gather(byte);
        state_ = State::Intermediates;
        return kNothing;
      }
      if (isParameter(byte)) {  // after an intermediate: not a sequence anyone binds
        malformed_ = true;
        return kNothing;
      }
      if (isFinal(byte)) {
        gather(byte);
        return finish(menuCount);
      }
      break;
    case State::ShiftThree:
      if (isParameter(byte)) {
        gather(byte);
        return kNothing;
      }
      [[fallthrough]];
    case State::ConsoleFunctionKey:
      if (isFinal(byte)) {
        gather(byte);
        return finish(menuCount);
      }
      break;
    case State::ControlString:
      if (byte == kBell) return finish(menuCount);
      if (byte == kEscape) {
        state_ = State::ControlStringEscape;
        return kNothing;
      }
      if (byte >= 0x20) return kNothing;  // its text (UTF-8 too)
      break;
    case State::ControlStringEscape:
      if (byte == '\\') return finish(menuCount);
      // The ESC ended the string and begins a sequence of its own.
      sequence_.clear();
      malformed_ = false;
      state_ = State::Escape;
      return inSequence(byte, menuCount, taken);
    case State::MouseReport:
      if (--mouseBytesLeft_ == 0) state_ = State::Ground;
      return kNothing;
    case State::Ground:
      break;
  }
  taken = false;
  return kNothing;
}

void KeyDecoder::gather(unsigned char byte) {
  if (sequence_.size() < kLongestSequence)
    sequence_ += static_cast<char>(byte);
  else
    malformed_ = true;
}

KeyMessage KeyDecoder::abandonSequence(size_t menuCount) {
  state_ = State::Ground;
  afterCarriageReturn_ = false;
  return menuCount > 0 ? closeMenu() : kNothing;
}

KeyMessage KeyDecoder::ground(unsigned char byte, const uint32_t* menuCommands, size_t menuCount) {
  const bool lineFeedOfCrLf = byte == '\n' && afterCarriageReturn_;
  afterCarriageReturn_ = byte == '\r';
  if (lineFeedOfCrLf) return kNothing;
  if (byte == kEscape) {
    state_ = State::Escape;
    sequence_.clear();
    malformed_ = false;
    return kNothing;
  }
  return keyMessage(byte, menuCommands, menuCount);
}

KeyMessage KeyDecoder::finish(size_t menuCount) {
  // A mouse report's three bytes follow its ESC [ M, whatever they are.
  const bool mouseReport = state_ == State::Parameters && sequence_ == "[M";
  state_ = mouseReport ? State::MouseReport : State::Ground;
  mouseBytesLeft_ = kMouseReportBytes;
  afterCarriageReturn_ = false;
  if (menuCount > 0) return closeMenu();
  if (malformed_) return kNothing;
  for (const BoundSequence& bound : kBoundSequences)
    if (bound.sequence == sequence_) return {To::Edit, wm::kKeyDown, bound.key, 0};
  return kNothing;
}

}  // namespace launcher
