// Window classes: registration and its refusals, windows of a class calling
// the class's callee-pops procedure, and the relations between windows.

#include "platform/window_classes.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error_numbers.h"
#include "platform/message_queue.h"
#include "platform/window_look.h"
#include "testing/run_names.h"

namespace {

using namespace platform;
using testing_support::nameOfThisRun;

// One call's arguments as the class procedure received them.
struct Call {
  Handle window;
  uint32_t message, wParam, lParam;
};
// Shared by every test that sends or dispatches, so a test that checks it clears it first.
Call last_call;

// Declared stdcall, the callee-pops convention a class procedure has. Returning the message plus
// 1000 shows that the procedure's own result comes back: message 7 gives 1007 and message 11 gives
// 1011.
uint32_t __attribute__((stdcall))
recordingProcedure(Handle window, uint32_t message, uint32_t wParam, uint32_t lParam) {
  last_call = {window, message, wParam, lParam};
  return message + 1000;
}

// A class of its own for each test; names differ only by the test's name.
// The registry keeps every class, so a run again names its classes anew.
uint16_t classFor(const std::string& name) {
  // Atom 0 is the refusal value, so any accepted class must get an atom at or above
  // kFirstClassAtom.
  const uint16_t atom = registerWindowClass(nameOfThisRun(name).c_str(), recordingProcedure, 0);
  EXPECT_GE(atom, kFirstClassAtom);
  return atom;
}

// Fills the creation record in the order atom, text, style, parent. The defaults give an untitled
// top-level window with no style.
Handle windowOf(uint16_t atom, uint32_t style = 0, Handle parent = kNoHandle,
                const char* text = nullptr) {
  return createWindowOfClass({atom, text, style, parent});
}

// Lookup and registration compare names without regard to case. Another spelling of the name finds
// the same atom, and registering that spelling again returns 0 with kClassExists. A really
// different name gets a different atom.
TEST(WindowClasses, NamesAreRegisteredOnceWhateverTheirCase) {
  const uint16_t atom = classFor("Registry Probe");
  EXPECT_EQ(windowClassAtom(nameOfThisRun("registry PROBE").c_str()), atom);
  EXPECT_EQ(registerWindowClass(nameOfThisRun("REGISTRY probe").c_str(), recordingProcedure, 0), 0);
  EXPECT_EQ(lastSystemError(), system_error::kClassExists);
  EXPECT_NE(classFor("Registry Probe 2"), atom);
}

TEST(WindowClasses, RefusesWhatCannotBeAClass) {
  struct Case {
    const char* name;
    ClassWindowProcedure procedure;
  };
  // A null name, an empty name and a null procedure each return atom 0 with kInvalidParameter. The
  // last error is cleared first, so each case shows its own error rather than one left by the case
  // before.
  for (const Case& c : {Case{nullptr, recordingProcedure}, Case{"", recordingProcedure},
                        Case{"No Procedure", nullptr}}) {
    setLastSystemError(0);
    EXPECT_EQ(registerWindowClass(c.name, c.procedure, 0), 0);
    EXPECT_EQ(lastSystemError(), system_error::kInvalidParameter);
  }
  // A name that was never registered is a lookup failure, not a bad parameter: 0 with
  // kClassNotFound.
  EXPECT_EQ(windowClassAtom("Never Registered"), 0);
  EXPECT_EQ(lastSystemError(), system_error::kClassNotFound);
  // A null name also finds nothing; its error code is not checked.
  EXPECT_EQ(windowClassAtom(nullptr), 0);
}

TEST(WindowClasses, AWindowCallsItsClassProcedure) {
  const Handle window = windowOf(classFor("Calling Probe"), kStyleSystemMenu, kNoHandle, "Title");
  ASSERT_NE(window, kNoHandle);
  // Cleared so the checks below can only pass on what this send records.
  last_call = {};
  EXPECT_EQ(sendMessage(window, 7, 8, 9), 1007u);
  EXPECT_EQ(last_call.window, window);
  EXPECT_EQ(last_call.wParam, 8u);
  EXPECT_EQ(last_call.lParam, 9u);
  // A posted message takes the queue instead. It is peeked for this window, then dispatched, which
  // calls the same procedure and returns 11 + 1000.
  ASSERT_TRUE(postWindowMessage(window, 11, 12, 13));
  Message message{};
  ASSERT_TRUE(peekMessageFiltered(&message, window, 0, 0, true));
  EXPECT_EQ(dispatchMessage(&message), 1011u);
  EXPECT_EQ(last_call.lParam, 13u);
  WindowLook look;
  // The text and style given at creation read back unchanged.
  ASSERT_TRUE(readWindowLook(window, &look));
  EXPECT_EQ(look.text, "Title");
  EXPECT_EQ(look.style, kStyleSystemMenu);
  closeHandle(window);
}

TEST(WindowClasses, CreationRefusals) {
  const uint16_t atom = classFor("Refusal Probe");
  // Closing the window leaves gone as a handle that was once valid but no longer names a window.
  const Handle gone = windowOf(atom);
  closeHandle(gone);
  struct Case {
    WindowCreation creation;
    uint32_t error;
  };
  // Atoms never handed out give kClassNotFound, and a child style without a parent gives
  // kChildWithoutParent. A closed or made-up parent gives kInvalidWindowHandle; the last case
  // shows the parent is checked even without the child style.
  const Case cases[] = {
      {{0x1234, nullptr, 0, kNoHandle}, system_error::kClassNotFound},
      {{0xFFFF, nullptr, 0, kNoHandle}, system_error::kClassNotFound},
      {{atom, nullptr, kStyleChild, kNoHandle}, system_error::kChildWithoutParent},
      {{atom, nullptr, kStyleChild, gone}, system_error::kInvalidWindowHandle},
      {{atom, nullptr, 0, 0x7777770}, system_error::kInvalidWindowHandle},
  };
  for (const Case& c : cases) {
    // Labels each failure with the expected error number.
    SCOPED_TRACE(c.error);
    setLastSystemError(0);
    EXPECT_EQ(createWindowOfClass(c.creation), kNoHandle);
    EXPECT_EQ(lastSystemError(), c.error);
  }
}

// Children stack newest first: created a, b, c, the order from the top is c, b, a. owned has the
// parent but no child style, so the parent is its owner, not its parent. It is then first among
// the top-level windows, with the parent next after it.
TEST(WindowClasses, RelationsFollowTheStackingOrder) {
  const uint16_t atom = classFor("Relation Probe");
  const Handle parent = windowOf(atom);
  const Handle a = windowOf(atom, kStyleChild, parent);
  const Handle b = windowOf(atom, kStyleChild, parent);
  const Handle c = windowOf(atom, kStyleChild, parent);
  const Handle owned = windowOf(atom, 0, parent);
  const Handle grandchild = windowOf(atom, kStyleChild, a);
  const auto rel = [](Handle w, WindowRelation r) {
    return relatedWindow(w, static_cast<uint32_t>(r));
  };
  using R = WindowRelation;
  struct Case {
    Handle from;
    R relation;
    Handle expected;
  };
  // A child has no owner, and a top-level window created without one has owner 0. A window with no
  // children has FirstChild 0, and the last sibling has NextSibling 0.
  const Case cases[] = {
      {parent, R::FirstChild, c}, {c, R::NextSibling, b},          {b, R::NextSibling, a},
      {a, R::NextSibling, 0},     {a, R::PreviousSibling, b},      {c, R::PreviousSibling, 0},
      {a, R::FirstSibling, c},    {c, R::LastSibling, a},          {a, R::Owner, 0},
      {owned, R::Owner, parent},  {parent, R::Owner, 0},           {a, R::FirstChild, grandchild},
      {b, R::FirstChild, 0},      {owned, R::NextSibling, parent}, {owned, R::FirstSibling, owned},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.from << " relation " << static_cast<int>(k.relation));
    EXPECT_EQ(rel(k.from, k.relation), k.expected);
  }
  // Brought to the front, a child tops its siblings.
  ASSERT_TRUE(bringToForeground(a));
  // After bringToForeground the order from the top is a, c, b.
  EXPECT_EQ(rel(parent, R::FirstChild), a);
  EXPECT_EQ(rel(a, R::NextSibling), c);
  // A closed sibling drops out of the order.
  closeHandle(c);
  // With c closed the order is a, b.
  EXPECT_EQ(rel(a, R::NextSibling), b);
  // Closed from the deepest window up to the parent.
  for (Handle w : {grandchild, owned, b, a, parent}) closeHandle(w);
}

// kMessageOnlyParent is accepted with or without the child style. Either way the window has no
// owner and is the first of its own siblings.
TEST(WindowClasses, AMessageOnlyWindowIsATopLevelWindowWithoutOwner) {
  const uint16_t atom = classFor("Message Only Probe");
  for (uint32_t style : {0u, kStyleChild}) {
    const Handle window = windowOf(atom, style, kMessageOnlyParent);
    ASSERT_NE(window, kNoHandle);
    EXPECT_EQ(relatedWindow(window, static_cast<uint32_t>(WindowRelation::Owner)), kNoHandle);
    EXPECT_EQ(relatedWindow(window, static_cast<uint32_t>(WindowRelation::FirstSibling)), window);
    closeHandle(window);
  }
}

// Relation number 6 is refused as a bad parameter while the window lives. Once the window is
// closed, even relation 0 fails, now with kInvalidWindowHandle.
TEST(WindowClasses, RelationRefusals) {
  const Handle window = windowOf(classFor("Relation Refusal Probe"));
  setLastSystemError(0);
  EXPECT_EQ(relatedWindow(window, 6), kNoHandle);
  EXPECT_EQ(lastSystemError(), system_error::kInvalidParameter);
  closeHandle(window);
  EXPECT_EQ(relatedWindow(window, 0), kNoHandle);
  EXPECT_EQ(lastSystemError(), system_error::kInvalidWindowHandle);
}

// Hit tests find nothing even with a window present. For a valid window that is an ordinary empty
// answer and the last error stays 0, while a made-up handle sets kInvalidWindowHandle.
TEST(WindowClasses, NoPointLiesOnAWindow) {
  const Handle window = windowOf(classFor("Point Probe"));
  EXPECT_EQ(windowAtPoint(0, 0), kNoHandle);
  setLastSystemError(0);
  EXPECT_EQ(childWindowAtPoint(window, 1, 1), kNoHandle);
  EXPECT_EQ(lastSystemError(), 0u);
  EXPECT_EQ(childWindowAtPoint(0x7777770, 1, 1), kNoHandle);
  EXPECT_EQ(lastSystemError(), system_error::kInvalidWindowHandle);
  closeHandle(window);
}

}  // namespace
