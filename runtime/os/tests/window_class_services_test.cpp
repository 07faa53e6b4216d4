// Window classes registered with wide names, windows made of them through
// the exported wrapper and found again by their relations, and the point
// queries.

#include "runtime/os/window_class_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/error_numbers.h"
#include "platform/message_queue.h"
#include "platform/window_look.h"
#include "runtime/os/wide_name_buffers.h"
#include "runtime/os/window_callbacks.h"
#include "runtime/os/window_entries.h"
#include "testing/run_names.h"

namespace {

using lisp::os::WindowClassRecord;
using lisp::os::WindowClassRecordEx;
using testing_support::nameOfThisRun;
using testing_support::wideNameOfThisRun;

// Reinterprets char16_t text as the uint16_t units the services take; both types are 16 bits wide,
// so the layout matches.
const uint16_t* wide(const char16_t* text) {
  return reinterpret_cast<const uint16_t*>(text);
}

// Keeps only the low 32 bits of the address, the width of the record's procedure field and of
// WProcHandle1.
uint32_t procedureWord(void* procedure) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(procedure));
}

// State written by lispWindowFunction, so a test can see what the wrapper passed on; tests reset
// it before sending.
struct LispSide {
  uint32_t message = 0;
  uint32_t calls = 0;
};
LispSide lisp_side;
// Serves as the Lisp-side window function. It sets WProcResult1 to twice the message, so sending
// message 21 must come back as 42 through the wrapper.
uint32_t lispWindowFunction(uint32_t, uint32_t message, uint32_t, uint32_t) {
  lisp_side.message = message;
  ++lisp_side.calls;
  WProcResult1 = message * 2;
  return 0;
}

// The atom must be nonzero and fit 16 bits. The second registration differs from the first only in
// letter case and still fails with kClassExists, so class names match without regard to case.
TEST(WindowClassServices, RegistersTheClassUnderItsConvertedName) {
  WindowClassRecord record{};
  record.procedure = procedureWord(reinterpret_cast<void*>(WProcWrapper1));
  const uint32_t atom =
      str_RegisterClass(&record, wide(wideNameOfThisRun("Abc").c_str()), wide(u"Menu \u00e9"));
  EXPECT_NE(atom, 0u);
  EXPECT_LE(atom, 0xFFFFu);
  ASSERT_NE(record.className, nullptr);
  EXPECT_EQ(record.className, nameOfThisRun("Abc"));
  EXPECT_STREQ(record.menuName, "Menu \xc3\xa9");
  // Registered once only.
  WindowClassRecord again = record;
  EXPECT_EQ(str_RegisterClass(&again, wide(wideNameOfThisRun("ABC").c_str()), nullptr), 0u);
  EXPECT_EQ(platform::lastSystemError(), platform::system_error::kClassExists);
}

// A record whose size field is still 0 is refused with kInvalidParameter. Once the size is set,
// registration succeeds, and a menu "name" of 7 is kept as that number instead of being converted.
TEST(WindowClassServices, TheExtendedRecordMustGiveItsSize) {
  WindowClassRecordEx record{};
  record.procedure = procedureWord(reinterpret_cast<void*>(WProcWrapper2));
  const std::u16string name = wideNameOfThisRun("Extended Probe");
  EXPECT_EQ(str_RegisterClassEx(&record, wide(name.c_str()), nullptr), 0u);
  EXPECT_EQ(platform::lastSystemError(), platform::system_error::kInvalidParameter);
  record.size = sizeof record;
  const uint32_t atom =
      str_RegisterClassEx(&record, wide(name.c_str()), reinterpret_cast<const uint16_t*>(7));
  EXPECT_NE(atom, 0u);
  EXPECT_EQ(record.className, nameOfThisRun("Extended Probe"));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(record.menuName), 7u);  // a resource number stays one
}

// A null record or a null name fails without registering anything.
TEST(WindowClassServices, NamesThatCannotBeConvertedRegisterNothing) {
  WindowClassRecord record{};
  record.procedure = procedureWord(reinterpret_cast<void*>(WProcWrapper1));
  EXPECT_EQ(str_RegisterClass(nullptr, wide(u"X"), nullptr), 0u);
  EXPECT_EQ(str_RegisterClass(&record, nullptr, nullptr), 0u);
  EXPECT_EQ(platform::lastSystemError(), platform::system_error::kInvalidParameter);
  // A name whose bytes do not fit the conversion buffer.
  std::u16string tooLong(lisp::os::kWideNameBufferBytes / 2, u'\u0800');  // three bytes each
  EXPECT_EQ(str_RegisterClass(&record, wide(tooLong.c_str()), nullptr), 0u);
  EXPECT_EQ(platform::lastSystemError(), platform::system_error::kInsufficientBuffer);
}

TEST(WindowClassServices, WideNamesConvertToUtf8) {
  using lisp::os::convertWideName;
  using lisp::os::WideNameBuffer;
  struct Case {
    std::u16string name;
    const char* expected;
  };
  // Each unpaired surrogate, whether high or low, becomes a single '?', and the text around it is
  // kept.
  const Case cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string(1, char16_t(0xD800)) + u"a", "?a"},  // a lone surrogate
      {std::u16string(1, char16_t(0xDC00)), "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const char* converted = convertWideName(wide(c.name.c_str()), WideNameBuffer::Second);
    ASSERT_NE(converted, nullptr);
    EXPECT_STREQ(converted, c.expected);
  }
  // The longest name that fits, and one byte more.
  const std::u16string fits(lisp::os::kWideNameBufferBytes - 1, u'a');
  ASSERT_NE(convertWideName(wide(fits.c_str()), WideNameBuffer::First), nullptr);
  EXPECT_EQ(std::strlen(convertWideName(wide(fits.c_str()), WideNameBuffer::First)), fits.size());
  EXPECT_EQ(convertWideName(wide((fits + u"a").c_str()), WideNameBuffer::First), nullptr);
}

// The class is registered under mixed case and then found by a lowercase name, and also by its
// atom passed in place of a name pointer.
TEST(WindowClassServices, AWindowOfTheClassCallsLispThroughTheWrapper) {
  WindowClassRecord record{};
  record.procedure = procedureWord(reinterpret_cast<void*>(WProcWrapper1));
  const uint32_t atom =
      str_RegisterClass(&record, wide(wideNameOfThisRun("Lisp Window Probe").c_str()), nullptr);
  ASSERT_NE(atom, 0u);
  WProcHandle1 = procedureWord(reinterpret_cast<void*>(lispWindowFunction));
  const uint32_t byName = vxm_createwindow_emu(nameOfThisRun("lisp window probe").c_str(), "Named",
                                               0, 0, 0, 100, 100, 0, 0, 0, 0);
  ASSERT_NE(byName, 0u);
  const uint32_t byAtom = vxm_createwindow_emu(reinterpret_cast<const char*>(atom), "By atom", 0, 0,
                                               0, 100, 100, byName, 0, 0, 0);
  ASSERT_NE(byAtom, 0u);
  lisp_side = {};
  EXPECT_EQ(platform::sendMessage(byName, 21, 0, 0), 42u);
  EXPECT_EQ(lisp_side.message, 21u);
  platform::WindowLook look;
  ASSERT_TRUE(platform::readWindowLook(byAtom, &look));
  EXPECT_EQ(look.text, "By atom");
  // The second window is owned by the first and lies above it.
  EXPECT_EQ(vxm_getnextwindow_emu(byAtom, 4), byName);
  EXPECT_EQ(vxm_getnextwindow_emu(byAtom, 2), byName);
  EXPECT_EQ(vxm_getnextwindow_emu(byName, 3), byAtom);
  EXPECT_EQ(vxm_getnextwindow_emu(byName, 4), 0u);
  // Clears the handle so that later tests no longer route messages to lispWindowFunction.
  WProcHandle1 = 0;
  platform::closeHandle(byAtom);
  platform::closeHandle(byName);
}

// An unknown name, a null name and an atom-like value that was never registered all give 0; only
// the first case checks the error code.
TEST(WindowClassServices, UnknownClassesMakeNoWindow) {
  EXPECT_EQ(vxm_createwindow_emu("No Such Class", "", 0, 0, 0, 1, 1, 0, 0, 0, 0), 0u);
  EXPECT_EQ(platform::lastSystemError(), platform::system_error::kClassNotFound);
  EXPECT_EQ(vxm_createwindow_emu(nullptr, "", 0, 0, 0, 1, 1, 0, 0, 0, 0), 0u);
  EXPECT_EQ(
      vxm_createwindow_emu(reinterpret_cast<const char*>(0xFFFE), "", 0, 0, 0, 1, 1, 0, 0, 0, 0),
      0u);
}

// No window has been made here, so every point query gives 0, including one with a null point.
TEST(WindowClassServices, NoWindowLiesUnderAPoint) {
  const lisp::os::ScreenPoint point{10, 20};
  EXPECT_EQ(WindowFromPoint_ptr(&point), 0u);
  EXPECT_EQ(WindowFromPoint_ptr(nullptr), 0u);
  EXPECT_EQ(ChildWindowFromPoint_ptr(0, &point), 0u);
  EXPECT_EQ(ChildWindowFromPoint_ptr(0, nullptr), 0u);
}

}  // namespace
