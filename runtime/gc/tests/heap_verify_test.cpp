/*
 * Tests for r_verify and its wrappers, which classify a tagged word by where it points (special
 * value, immediate, cons, object start, outside the heap, nowhere) and return a verify_code. Each
 * test starts from the heap WalkHeap builds in populate(), picks made objects in old_ and new_ by
 * type byte or address, and compares the returned code with what that place should give. Some
 * tests set globals (library bounds, sifting, stack trace, static table) that change the verdict.
 * TearDown zeroes them so each test starts from the default state.
 */
#include "runtime/gc/heap_verify.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/gc/from_space.h"
#include "runtime/gc/gc_state.h"
#include "runtime/gc/lispstatic.h"
#include "runtime/gc/native_heap.h"
#include "runtime/gc/object_printer.h"
#include "runtime/gc/tests/walk_fixture.h"
#include "runtime/gc/stack_walk.h"
#include "runtime/load/pure_library_bounds.h"
#include "runtime/os/heap_ownership.h"
#include "runtime/os/thread_registry.h"
#include "runtime/os/thread_storage.h"
#include "testing/console_recorder.h"
#include "testing/temp_path.h"

namespace {

using namespace gc;
using namespace gc_test;
using lisp::lispval;
using lisp::Tag;
namespace code = verify_code;

class HeapVerify : public WalkHeap {
 protected:
  // populate() must run after the base SetUp so the made spaces exist before any test reads old_
  // or new_.
  void SetUp() override {
    WalkHeap::SetUp();
    populate();
  }
  // Resets the globals the tests below set, before the base teardown, so one test's library
  // bounds, sifting flag, trace flag or static table never reach the next.
  void TearDown() override {
    lisp::registry::forgetRegistry();
    vxm_lso = vxm_lsoend = 0;
    gsgc_sifting = dump_stack = 0;
    first_lispstatic = 0;
    WalkHeap::TearDown();
  }
  // r_verify reads the value through a slot address, so the value is copied into a local and that
  // local's address is passed; strict 0 and current 1 are what most cases use.
  int verify(lispval value, int strict = 0, int current = 1) {
    uint32_t slot = value;
    return r_verify(addressOf(&slot), strict, current);
  }
  static lispval other(uint32_t object) { return lisp::pointerWord(object, Tag::Other); }
  static lispval symbolWord(uint32_t object) { return lisp::pointerWord(object, Tag::Symbol); }
  static lispval cons(uint32_t cell) { return lisp::pointerWord(cell, Tag::Cons); }
  // Made objects of one kind in one space, by type byte.
  uint32_t made(const Made& space, uint8_t type, int index = 0) {
    // Walks the space's objects in list order and returns the index-th whose low byte matches the
    // type; index counts down, so index 1 picks the second match. On no match it records a failure
    // and returns 0, letting the test go on.
    for (uint32_t object : space.objects)
      if (static_cast<uint8_t>(at(object)) == type && index-- == 0) return object;
    ADD_FAILURE() << "no object of type " << int{type};
    return 0;
  }
  uint32_t firstOf(const std::set<uint32_t>& items) { return *items.begin(); }
  // The stream position after printing gives the length; after rewinding, the string is resized to
  // what fread returns, so a short read trims it. The stream is closed here.
  static std::string printed(lispval value) {
    std::FILE* file = testing_support::processTempStream();
    lisp_output_object_aux(value, file, 0, 0);
    std::string text(static_cast<size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    return text;
  }
  // The set is ordered, so this is the highest address; the cases take the last cons so that 8
  // bytes past it lies beyond the filled cons area.
  uint32_t lastOf(const std::set<uint32_t>& items) { return *items.rbegin(); }
};

TEST_F(HeapVerify, CodesOfValuesByWhereTheyPoint) {
  const uint32_t oldVector = made(old_, lisp::type_code::SimpleVector);
  const uint32_t newVector = made(new_, lisp::type_code::SimpleVector);
  const uint32_t oldSymbol = made(old_, lisp::kSymbolTypeByte);
  const uint32_t newSymbol = made(new_, lisp::kSymbolTypeByte);
  const uint32_t oldFiller = made(old_, lisp::type_code::ByteVector);
  const uint32_t newCell = lastOf(new_.conses), oldCell = lastOf(old_.conses);
  // Aligned to 8 so a tagged address into it is aligned like a heap object, leaving only its
  // location to decide the code.
  alignas(8) uint32_t onStack[4] = {};
  const lispval unbound = global(lisp::nil_block::global::kUnboundMarker);
  const struct {
    const char* what;
    lispval value;
    int expected;
  } cases[] = {
      {"nil", nil(), code::kSpecial},
      {"t", lisp::nil_block::tFor(nil()), code::kSpecial},
      {"unbound marker", unbound, code::kSpecial},
      {"tag 3", oldVector + 16 + 3, code::kTagThree},
      {"tag 5 not nil", nil() + 8, code::kBadNilTag},
      {"fixnum", lisp::makeFixnum(-12), code::kImmediate},
      {"character", lisp::makeCharacter('x'), code::kImmediate},
      {"new cons", cons(newCell), code::kCons},
      {"old cons", cons(oldCell), code::kCons},
      {"new cons past the fill", cons(newCell + 8), code::kNotAnObject},
      {"old cons past the fill", cons(oldCell + 8), code::kNotAnObject},
      {"new vector", other(newVector), code::kObject},
      {"old vector", other(oldVector), code::kObject},
      {"new symbol", symbolWord(newSymbol), code::kObject},
      {"old symbol", symbolWord(oldSymbol), code::kObject},
      {"old byte-vector filler", other(oldFiller), code::kObject},
      {"middle of a new vector", other(newVector + 8), code::kNotAnObject},
      {"middle of an old vector", other(oldVector + 8), code::kNotAnObject},
      {"symbol tag on an old vector", symbolWord(oldVector), code::kNotAnObject},
      {"symbol tag on a new vector", symbolWord(newVector), code::kNotAnObject},
      {"other tag on an old symbol", other(oldSymbol), code::kNotAnObject},
      {"cons tag on an old vector", cons(oldVector), code::kNotAnObject},
      {"new-space pagemap", other(GsNewAllocationArea.start), code::kNotAnObject},
      {"past the new frontier", other(global(global::kNewOtherTop) + 8), code::kNotAnObject},
      {"a stack word", other(addressOf(onStack)), code::kOutsideHeap},
      {"the thread record", other(lisp::objectAddress(lisp::dummyThreadWord()) + 8),
       code::kOutsideHeap},
      {"address 0", 0x12, code::kNowhere},
      {"the to-space", other(GsNewScavengeToArea + 64), code::kNowhere},
  };
  // Each row names its place so a failing row is reported by name, and EXPECT lets the loop check
  // every other row.
  for (const auto& c : cases) EXPECT_EQ(verify(c.value), c.expected) << c.what;
}

// With strict set, old-space objects and conses are nowhere, while new-space ones keep their
// kinds.
TEST_F(HeapVerify, StrictCountsOnlyNewSpaceAsTheHeap) {
  const uint32_t oldVector = made(old_, lisp::type_code::SimpleVector);
  const uint32_t newVector = made(new_, lisp::type_code::SimpleVector);
  EXPECT_EQ(verify(other(oldVector), 1), code::kNowhere);
  EXPECT_EQ(verify(cons(firstOf(old_.conses)), 1), code::kNowhere);
  EXPECT_EQ(verify(other(newVector), 1), code::kObject);
  EXPECT_EQ(verify(cons(firstOf(new_.conses)), 1), code::kCons);
}

TEST_F(HeapVerify, ANewSpaceFillerIsNoObject) {
  // The shrunk new vector's filler: its count word stands where a prefix would.
  for (uint32_t object : new_.objects) {
    if (static_cast<uint8_t>(at(object)) != lisp::type_code::SimpleVector) continue;
    // The vector's end is its start plus its byte size, computed from the fixnum length in its
    // second word.
    const uint32_t end = object + static_cast<uint32_t>(lisp::vectorObjectBytes(
                                      *lisp::vectorType(lisp::type_code::SimpleVector),
                                      static_cast<uint32_t>(lisp::fixnumValue(at(object + 4)))));
    // Only a vector whose word 4 bytes past its end is 0xffffffff has a filler after it; other
    // vectors are skipped.
    if (at(end + 4) != 0xffffffff) continue;
    EXPECT_EQ(verify(other(end + kPrefixBytes)), code::kNotAnObject);
    // The filler's first word holds its byte size, so its start plus that plus a prefix is the
    // object after it, which verifies as a symbol.
    EXPECT_EQ(verify(symbolWord(end + at(end) + kPrefixBytes)), code::kObject);  // the next one
    // One filler is enough; reaching the FAIL below means no new vector had one.
    return;
  }
  FAIL() << "no filler made";
}

TEST_F(HeapVerify, AgainstTheFromSpaceAfterAFlip) {
  const uint32_t newVector = made(new_, lisp::type_code::SimpleVector);
  sync_shared_cons_pointer();
  // The current half becomes the from-space, then the other half is set up as the allocation area.
  setGsNewFrom();
  GsNewAreaSetup(GsNewScavengeToArea, GsNewSemiSize);  // the other half allocates now
  // With current 0 the old half's vector and cons still verify; with current 1 they are nowhere.
  EXPECT_EQ(verify(other(newVector), 0, 0), code::kObject);
  EXPECT_EQ(verify(cons(firstOf(new_.conses)), 0, 0), code::kCons);
  EXPECT_EQ(verify(other(newVector), 0, 1), code::kNowhere);
  EXPECT_EQ(verify(cons(firstOf(new_.conses)), 0, 1), code::kNowhere);
}

TEST_F(HeapVerify, RemoteObjectsCarryTheOtherTag) {
  const uint32_t remote = other_from_new_xsmp(16);
  // Allocated through the new-space xsmp path, with three nil words after the header.
  at(remote) = lisp::headerWord(14);
  at(remote + 4) = at(remote + 8) = at(remote + 12) = nil();
  EXPECT_EQ(verify(other(remote)), code::kObject);
}

TEST_F(HeapVerify, ASymbolMayPointAtItsForwardingVectorWhileSifting) {
  const uint32_t filler = made(old_, lisp::type_code::ByteVector);
  EXPECT_EQ(verify(symbolWord(filler)), code::kNotAnObject);
  gsgc_sifting = 1;
  // The same old byte-vector filler that is no object for a symbol-tagged word counts as one once
  // gsgc_sifting is set.
  EXPECT_EQ(verify(symbolWord(filler)), code::kObject);
}

TEST_F(HeapVerify, PureLibraryAndLispStaticObjects) {
  alignas(8) static uint32_t library[16];
  // A word 16 bytes into this range is outside the heap.
  vxm_lso = addressOf(library);
  vxm_lsoend = addressOf(library + 16);
  EXPECT_EQ(verify(other(addressOf(library + 4))), code::kOutsideHeap);
  EXPECT_EQ(verify(other(addressOf(library))), code::kNowhere);  // the bounds are exclusive

  // A registered lisp-static object: block 0, entry 0 of the registry.
  const uint32_t object = other_from_static_xsmp(16, 0, nullptr);
  at(object) = lisp::headerWord(lisp::type_code::DoubleFloat);
  // The block and its table come from vxmmalloc; table[0] points at the block, entry 0 names the
  // object, and first_lispstatic points at the table.
  auto* block = static_cast<lispstatic_block*>(vxmmalloc(sizeof(lispstatic_block), 0, 0));
  auto* table = static_cast<uint32_t*>(vxmmalloc(4, 0, 0));
  ASSERT_TRUE(block && table);
  block->entries[0] = other(object);
  table[0] = addressOf(block);
  first_lispstatic = addressOf(table);
  at(object - kPrefixBytes) = 0;  // block 0, entry 0
  EXPECT_EQ(verify(other(object)), code::kLispStatic);
  // Clearing the entry makes the same object nowhere, so the registration, not the static
  // allocation alone, gives kLispStatic.
  block->entries[0] = 0;
  EXPECT_EQ(verify(other(object)), code::kNowhere);
}

// A second thread parks the way a thread leaving the heap does (its stack
// marked for the collector) and waits: a value on its saved stack, and one
// into its record, lie outside the heap like the calling thread's own, and
// the printer reads them. On a saved stack only a cons counts when judged
// against the from-space.
TEST_F(HeapVerify, APointerIntoAParkedThreadsStackOrRecordIsOutsideTheHeap) {
  namespace tr = lisp::thread_record;
  // The second thread fills this record with its OS thread id and stack base before marking its
  // stack.
  uint32_t* record = allocate_threadctl();
  ASSERT_NE(record, nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t parkedWords = 0;
  bool release = false;
  std::thread parked([&] {
    alignas(8) uint32_t words[4] = {lisp::makeFixnum(1), nil()};  // a cons: (1)
    lisp::registry::word(record, tr::kOsThreadId) = identify_os_thread();
    lisp::registry::word(record, tr::kStackBase) = gc::currentStackBase();
    // Marking the stack saves it into the record; the main thread checks kSavedNativeStack once
    // the handshake ends.
    sg_mark_stack_for_gc();
    std::unique_lock lock(mutex);
    // The address is published under the lock, then the thread blocks until release so its stack
    // words stay alive while the main thread tests them.
    parkedWords = addressOf(words);
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    // Waits until the parked thread has marked its stack and published its words.
    changed.wait(lock, [&] { return parkedWords != 0; });
  }
  ASSERT_NE(lisp::registry::word(record, tr::kSavedNativeStack), 0u);
  const uint32_t recordStart = addressOf(record);
  const struct {
    const char* what;
    lispval value;
    int current, expected;
  } cases[] = {
      {"an object on the saved stack", other(parkedWords), 1, code::kOutsideHeap},
      {"a cons on the saved stack", cons(parkedWords), 1, code::kOutsideHeap},
      {"a cons on the saved stack, from-space", cons(parkedWords), 0, code::kOutsideHeap},
      {"an object on the saved stack, from-space", other(parkedWords), 0, code::kNowhere},
      {"the parked thread's record", other(recordStart + 8), 1, code::kOutsideHeap},
      {"its record's last cell", other(recordStart + 4 * tr::kRecordWords - 8), 1,
       code::kOutsideHeap},
      {"past its record", other(recordStart + 4 * tr::kRecordWords + 8), 1, code::kNowhere},
  };
  // Against the from-space (current 0), a cons on the saved stack stays outside the heap while an
  // object there is nowhere.
  for (const auto& c : cases) EXPECT_EQ(verify(c.value, 0, c.current), c.expected) << c.what;
  EXPECT_EQ(printed(cons(parkedWords)), "(1)") << "the printer reads it as a good object";
  {
    // release is set under the lock, then the thread is woken and joined so its stack outlives
    // every check that reads it.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  parked.join();
}

TEST_F(HeapVerify, ValueVerifyAndTheTrace) {
  // value_verify takes the value itself rather than a slot address.
  EXPECT_EQ(value_verify(cons(lastOf(new_.conses)), 0), code::kCons);
  EXPECT_EQ(value_verify(nil(), 0), code::kSpecial);
  // With dump_stack set, verify_slot writes one trace line naming the slot address and the result,
  // which the recorder captures.
  dump_stack = 1;
  uint32_t slot = lisp::makeFixnum(3);
  const testing_support::ConsoleRecorder console;
  EXPECT_EQ(verify_slot(addressOf(&slot), 0, 1), code::kImmediate);
  char expected[64];
  std::snprintf(expected, sizeof expected, "Verify 0x%x -> 0xc = 4\n", addressOf(&slot));
  EXPECT_EQ(testing_support::ConsoleRecorder::console(), expected);
}

// The callback is a plain function with no state of its own, so the slots it is handed gather in
// this global, cleared before each use.
std::vector<uint32_t> g_followed;
void follow(uint32_t slot) {
  g_followed.push_back(slot);
}

// Of nil, a fixnum, a new cons, an old vector and an address nowhere, only the cons's and the
// vector's slots reach the callback, in order.
TEST_F(HeapVerify, VerifiedFuncallFollowsOnlyLiveHeapPointers) {
  uint32_t slots[] = {nil(), lisp::makeFixnum(1), cons(lastOf(new_.conses)),
                      other(made(old_, lisp::type_code::SimpleVector)), 0x12};
  g_followed.clear();
  for (uint32_t& slot : slots) verified_funcall(addressOf(&slot), 0, follow);
  EXPECT_EQ(g_followed, (std::vector<uint32_t>{addressOf(&slots[2]), addressOf(&slots[3])}));
}

}  // namespace
