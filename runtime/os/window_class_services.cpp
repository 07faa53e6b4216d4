// Window-class registration and point queries (window_class_services.h).

#include "runtime/os/window_class_services.h"

#include "platform/error_numbers.h"
#include "platform/memory.h"
#include "platform/window_classes.h"
#include "runtime/os/wide_name_buffers.h"

namespace {

using lisp::os::WideNameBuffer;

// The names of a class in the two conversion buffers; false (last error
// set) when the class name is missing, either name does not fit or runs
// into a hole (the invalid-address error). A menu name that is a resource
// number stays one.
struct ClassNames {
  const char* className;
  const char* menuName;
};
bool convertClassNames(const uint16_t* wideClassName, const uint16_t* wideMenuName,
                       ClassNames* names) {
  if (lisp::os::isIntegerName(wideClassName)) {
    platform::setLastSystemError(platform::system_error::kInvalidParameter);
    return false;
  }
  bool classUnreadable = false, menuUnreadable = false;
  names->className =
      lisp::os::convertWideName(wideClassName, WideNameBuffer::First, &classUnreadable);
  names->menuName =
      lisp::os::isIntegerName(wideMenuName)
          ? reinterpret_cast<const char*>(wideMenuName)
          : lisp::os::convertWideName(wideMenuName, WideNameBuffer::Second, &menuUnreadable);
  if (classUnreadable || menuUnreadable) {
    platform::setLastSystemError(platform::system_error::kInvalidAddress);
    return false;
  }
  if (!names->className || (!names->menuName && !lisp::os::isIntegerName(wideMenuName))) {
    platform::setLastSystemError(platform::system_error::kInsufficientBuffer);
    return false;
  }
  return true;
}

// The caller's record, read whole through a checked copy (it may run into
// a hole); false, with the invalid-address error, when it cannot be.
template <class Record>
bool readRecord(const Record* record, Record* copy) {
  if (platform::copyChecked(copy, record, sizeof *copy)) return true;
  platform::setLastSystemError(platform::system_error::kInvalidAddress);
  return false;
}

// Registers the class of `copy`, the caller's `record` as it was read, and
// stores the converted names into the caller's record (checked copies: the
// record is wholly writable first, else nothing is registered).
template <class Record>
uint32_t registerRecord(Record* record, Record& copy, const uint16_t* wideClassName,
                        const uint16_t* wideMenuName) {
  if (!platform::writableChecked(record, sizeof *record)) {
    platform::setLastSystemError(platform::system_error::kInvalidAddress);
    return 0;
  }
  ClassNames names{};
  if (!convertClassNames(wideClassName, wideMenuName, &names)) return 0;
  copy.className = names.className;
  copy.menuName = names.menuName;
  if (!platform::copyChecked(&record->className, &copy.className, sizeof copy.className) ||
      !platform::copyChecked(&record->menuName, &copy.menuName, sizeof copy.menuName)) {
    platform::setLastSystemError(platform::system_error::kInvalidAddress);
    return 0;
  }
  return platform::registerWindowClass(
      copy.className, reinterpret_cast<platform::ClassWindowProcedure>(copy.procedure), copy.style);
}

// The point the caller's address holds, or false (invalid-address error).
bool readPoint(const lisp::os::ScreenPoint* point, lisp::os::ScreenPoint* copy) {
  if (platform::copyChecked(copy, point, sizeof *copy)) return true;
  platform::setLastSystemError(platform::system_error::kInvalidAddress);
  return false;
}

}  // namespace

extern "C" {

uint32_t str_RegisterClass(lisp::os::WindowClassRecord* record, const uint16_t* wideClassName,
                           const uint16_t* wideMenuName) {
  if (!record) {
    platform::setLastSystemError(platform::system_error::kInvalidParameter);
    return 0;
  }
  lisp::os::WindowClassRecord copy{};
  if (!readRecord(record, &copy)) return 0;
  return registerRecord(record, copy, wideClassName, wideMenuName);
}

uint32_t str_RegisterClassEx(lisp::os::WindowClassRecordEx* record, const uint16_t* wideClassName,
                             const uint16_t* wideMenuName) {
  lisp::os::WindowClassRecordEx copy{};
  if (record && !readRecord(record, &copy)) return 0;
  if (!record || copy.size != sizeof(lisp::os::WindowClassRecordEx)) {
    platform::setLastSystemError(platform::system_error::kInvalidParameter);
    return 0;
  }
  return registerRecord(record, copy, wideClassName, wideMenuName);
}

uint32_t WindowFromPoint_ptr(const lisp::os::ScreenPoint* point) {
  lisp::os::ScreenPoint copy{};
  if (!point || !readPoint(point, &copy)) return platform::kNoHandle;
  return platform::windowAtPoint(copy.x, copy.y);
}

uint32_t ChildWindowFromPoint_ptr(uint32_t window, const lisp::os::ScreenPoint* point) {
  lisp::os::ScreenPoint copy{};
  if (!point || !readPoint(point, &copy)) return platform::kNoHandle;
  return platform::childWindowAtPoint(window, copy.x, copy.y);
}

}  // extern "C"
