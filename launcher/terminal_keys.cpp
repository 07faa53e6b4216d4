// The terminal's keys; see terminal_keys.h.

#include "launcher/terminal_keys.h"

#include <string_view>

#include "launcher/window_messages.h"

namespace launcher {

namespace {

using To = KeyMessage::To;

// Control keys as the terminal sends them.
constexpr unsigned char kCtrlA = 1, kCtrlB = 2, kCtrlC = 3, kCtrlD = 4, kCtrlS = 19,
                        kCtrlT = 20, kCtrlZ = 26, kEscape = 27, kDelete = 127;

constexpr KeyMessage kNothing = {To::None, 0, 0, 0};

// Parameters longer than any bound sequence's are not kept.
constexpr size_t kLongestParameters = 8;

// The escape sequences the console binds: the introducer ('[' for ESC [,
// 'O' for ESC O), the parameters, the final byte, and the key.
struct BoundSequence {
  char introducer;
  std::string_view parameters;
  char final;
  uint32_t key;
};
constexpr BoundSequence kBoundSequences[] = {
    {'[', "", 'D', wm::kKeyLeft},    {'O', "", 'D', wm::kKeyLeft},
    {'[', "", 'C', wm::kKeyRight},   {'O', "", 'C', wm::kKeyRight},
    {'[', "", 'H', wm::kKeyHome},    {'O', "", 'H', wm::kKeyHome},
    {'[', "1", '~', wm::kKeyHome},   {'[', "7", '~', wm::kKeyHome},
    {'[', "", 'F', wm::kKeyEnd},     {'O', "", 'F', wm::kKeyEnd},
    {'[', "4", '~', wm::kKeyEnd},    {'[', "8", '~', wm::kKeyEnd},
    {'[', "3", '~', wm::kKeyDelete},
};

bool isParameterOrIntermediate(unsigned char byte) {
  return byte >= 0x20 && byte <= 0x3F;
}

bool isFinal(unsigned char byte) {
  return byte >= 0x40 && byte <= 0x7E;
}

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
  switch (state_) {
    case State::Ground:
      return ground(byte, menuCommands, menuCount);
    case State::Escape:
      if (byte == '[' || byte == 'O') {
        state_ = byte == '[' ? State::ControlSequence : State::ShiftThree;
        parameters_.clear();
        return kNothing;
      }
      if (byte >= 0x20 && byte <= 0x7E) return finish(0, menuCount);  // ESC and a key: not bound
      break;
    case State::ControlSequence:
    case State::ShiftThree:
      if (isFinal(byte)) return finish(byte, menuCount);
      if (isParameterOrIntermediate(byte)) {
        if (parameters_.size() <= kLongestParameters) parameters_ += static_cast<char>(byte);
        return kNothing;
      }
      break;
  }
  // A byte no sequence can hold (a control key, ESC again, a byte past
  // ASCII) ends the unfinished one, which is dropped, and counts by itself.
  state_ = State::Ground;
  return ground(byte, menuCommands, menuCount);
}

KeyMessage KeyDecoder::abandonSequence(size_t menuCount) {
  state_ = State::Ground;
  afterCarriageReturn_ = false;
  return menuCount > 0 ? closeMenu() : kNothing;
}

KeyMessage KeyDecoder::ground(unsigned char byte, const uint32_t* menuCommands,
                              size_t menuCount) {
  const bool lineFeedOfCrLf = byte == '\n' && afterCarriageReturn_;
  afterCarriageReturn_ = byte == '\r';
  if (lineFeedOfCrLf) return kNothing;
  if (byte == kEscape) {
    state_ = State::Escape;
    return kNothing;
  }
  return keyMessage(byte, menuCommands, menuCount);
}

KeyMessage KeyDecoder::finish(unsigned char final, size_t menuCount) {
  const char introducer = state_ == State::ControlSequence ? '[' : 'O';
  const bool wasEscapeOnly = state_ == State::Escape;
  state_ = State::Ground;
  afterCarriageReturn_ = false;
  if (menuCount > 0) return closeMenu();
  if (wasEscapeOnly) return kNothing;
  for (const BoundSequence& bound : kBoundSequences)
    if (bound.introducer == introducer && bound.final == static_cast<char>(final) &&
        bound.parameters == parameters_)
      return {To::Edit, wm::kKeyDown, bound.key, 0};
  return kNothing;
}

}  // namespace launcher
