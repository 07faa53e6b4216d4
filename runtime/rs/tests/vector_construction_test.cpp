// Vectors made through their entry slots on a real heap: make_svector over
// every type against the collector's extents, its errors and element
// conversions, the vectors with a kind number, code vectors and their
// chain, closure vectors, and shrinking in new and old space.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/thread_block.h"
#include "runtime/gc/gc_state.h"
#include "runtime/gc/scavenger.h"
#include "runtime/gc/heap_reservation.h"
#include "runtime/gc/write_barrier.h"
#include "runtime/rs/allocation_routines.h"
#include "runtime/rs/object_layout.h"
#include "testing/lisp_constructor_heap.h"

namespace {

using namespace gc_test;
using lisp::lispval;
using lisp::makeFixnum;
using testing_support::LispCallResult;
using testing_support::LispCallSetup;
namespace nbg = lisp::nil_block::global;
namespace tc = lisp::type_code;

// Entry slot numbers passed to setupFor and to the error checks; each constant is used only as the
// slot a call goes through, never as data.
constexpr int32_t kMakeSvector = 0xcb;
constexpr int32_t kNewCodeVector = 0x16f;
constexpr int32_t kNewClosureVector = 0x73;
constexpr int32_t kNewWeakVector = 0x2e7;
constexpr int32_t kNewWeakKeyVector = 0x2cf;
constexpr int32_t kNewFinalization = 0x2eb;
constexpr int32_t kShrinkSvector = 0x1c7;

// A fill or static flag that is not nil. The static flag also goes to the
// static allocator as its in-heap argument: any word but 0 asks for old space.
constexpr lispval kSet = makeFixnum(1);

// Adds vector helpers to the constructor heap. The svector helpers build make_svector calls from
// five arguments. The number and cons helpers lay objects out by hand in the objects_ arena, so a
// call can receive them as initial elements without touching the heap under test.
class Vectors : public LispConstructorHeap {
 protected:
  // The object's start is the tagged word minus 0x12. Types with a row in the type table give
  // their own data offset; any other code is taken to store elements right after the one header
  // word. For example, v - 0x12 + 4 is the same address as v - 0xe.
  static uint32_t dataAt(lispval object) {
    const uint8_t code = header(object) & 0xff;
    const lisp::VectorType* type = lisp::vectorType(code);
    return object - 0x12 + (type ? lisp::vectorDataOffset(*type) : 4);
  }

  // setupFor places the length and initial element and reserves five argument slots. The type, the
  // fill flag and the static flag then go into stack slots 2 to 4. Passing a raw lispval length
  // lets tests send a non-fixnum or negative length.
  LispCallSetup svectorSetup(lispval length, lispval x, uint8_t type, lispval fill,
                             lispval isStatic) {
    LispCallSetup setup = setupFor(kMakeSvector, length, x, 5);
    setup.stack[2] = makeFixnum(type);
    setup.stack[3] = fill;
    setup.stack[4] = isStatic;
    return setup;
  }
  // Sends nil as the static flag, so the vector comes from new space and the call is expected to
  // succeed.
  lispval svector(uint32_t length, lispval x, uint8_t type, lispval fill) {
    return make(svectorSetup(makeFixnum(length), x, type, fill, nil()));
  }

  // Number objects in the test arena, as the heap would hold them.
  lispval otherObject(std::initializer_list<uint32_t> words) {
    // Takes 16 bytes whatever the word count; the callers pass two, three or four words, which
    // fit.
    auto* storage = static_cast<uint32_t*>(objects_->allocate(16));
    std::copy(words.begin(), words.end(), storage);
    return lisp::wordOf(storage, lisp::Tag::Other);
  }
  lispval bignum(std::initializer_list<uint16_t> digits, uint8_t sign = 0) {
    // One header word plus 16-bit digits, least significant first. Three digits take 8 + 6 = 14
    // bytes. The sign byte is passed to bignumHeader unchanged.
    auto* storage = static_cast<uint32_t*>(objects_->allocate(8 + 2 * digits.size()));
    storage[0] = lisp::bignumHeader(static_cast<uint32_t>(digits.size()), sign);
    std::copy(digits.begin(), digits.end(), reinterpret_cast<uint16_t*>(storage + 1));
    return lisp::wordOf(storage, lisp::Tag::Other);
  }
  lispval singleFloat(float value) {
    uint32_t bits;
    // The float's bit pattern is copied byte for byte into a word, which avoids type-punning
    // through a pointer cast.
    std::memcpy(&bits, &value, 4);
    return otherObject({tc::SingleFloat, bits});
  }
  lispval doubleFloat(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // A zero word follows the type code. The low half of the double comes before the high half,
    // which is the order the 114 case expects in memory.
    return otherObject(
        {tc::DoubleFloat, 0, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)});
  }
  lispval complex(lispval real, lispval imaginary) {
    return otherObject({tc::Complex, real, imaginary});
  }
  lispval cons(lispval car, lispval cdr) {
    // A cons is two bare words, car then cdr, tagged as a cons rather than as an other object.
    auto* storage = static_cast<uint32_t*>(objects_->allocate(8));
    storage[0] = car;
    storage[1] = cdr;
    return lisp::wordOf(storage, lisp::Tag::Cons);
  }
};

// ---- make_svector ----

TEST_F(Vectors, EveryTypeTakesItsCollectorExtentAtEveryLength) {
  // Structure and ValuesVector are added by hand ahead of every code in kVectorTypes, so the loop
  // covers both.
  std::vector<uint8_t> types = {tc::Structure, tc::ValuesVector};
  for (const lisp::VectorType& row : lisp::kVectorTypes) types.push_back(row.code);
  for (uint8_t type : types) {
    for (uint32_t length : {0u, 1u, 3u, 8u, 17u}) {
      SCOPED_TRACE(testing::Message() << "type " << int(type) << " length " << length);
      const lispval v = svector(length, nil(), type, nil());
      const lisp::VectorType* row = lisp::vectorType(type);
      // Types with a fixnum length keep only the type code in the header and store the length as a
      // fixnum in the second word. Every other type packs the length into the header, and at
      // length 0 the word after the header must still be zero.
      if (row && row->fixnumLength) {
        EXPECT_EQ(header(v), type);
        EXPECT_EQ(at(v - 0xe), makeFixnum(length));
      } else {
        EXPECT_EQ(header(v), lisp::headerWithLength(type, length));
        if (length == 0) {
          EXPECT_EQ(at(v - 0xe), 0u);
        }
      }
      // make_svector gives every vector kind 0, unlike the dedicated constructors tested below.
      EXPECT_EQ(kindOf(v), 0u);
    }
  }
}

// With nil as the fill flag, these four boxed types still store x in every slot. Type 120, also
// unfilled, stays all zeros even though its initial element is 9.
TEST_F(Vectors, BoxedTypesAreFilledEvenWithoutTheFillFlag) {
  const lispval x = makeFixnum(-3);
  for (uint8_t type : {tc::LispVector, tc::SimpleVector, tc::ValuesVector, tc::Structure}) {
    const lispval v = svector(5, x, type, nil());
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(at(dataAt(v) + 4 * i), x) << int(type) << " " << i;
  }
  const lispval fixnums = svector(3, makeFixnum(9), 120, nil());
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at(dataAt(fixnums) + 4 * i), makeFixnum(0));
}

TEST_F(Vectors, InitialElementsAreConvertedToTheElementRepresentation) {
  const struct {
    const char* what;
    uint8_t type;
    lispval x;
    std::vector<uint8_t> element;  // the bytes of element 0 (and of every one)
  } cases[] = {
      {"bignum 2^31-1 into 107", 107, bignum({0xffff, 0x7fff}), {0xff, 0xff, 0xff, 0x7f}},
      {"-5 into 107", 107, makeFixnum(-5), {0xfb, 0xff, 0xff, 0xff}},
      {"bignum 2^32-1 into 100", 100, bignum({0xffff, 0xffff}), {0xff, 0xff, 0xff, 0xff}},
      {"negative bignum into 123", 123, bignum({0x2345, 0x0001}, 0x80), {0xbb, 0xdc, 0xfe, 0xff}},
      {"one-digit bignum into 127", 127, bignum({0x1234}), {0x34, 0x12, 0, 0}},
      {"255 into 98", 98, makeFixnum(255), {0xff}},
      {"-2 into 104", 104, makeFixnum(-2), {0xfe}},
      {"0xfedc into 126", 126, makeFixnum(0xfedc), {0xdc, 0xfe}},
      {"-32768 into 105", 105, makeFixnum(-32768), {0x00, 0x80}},
      {"255 into 229", 229, makeFixnum(255), {0xff}},
      {"1 into bits", 97, makeFixnum(1), {0xff}},
      {"10 into nibbles", 124, makeFixnum(10), {0xaa}},
      {"1.5 into 102", 102, singleFloat(1.5f), {0, 0, 0xc0, 0x3f}},
      {"-0.0 into 114", 114, doubleFloat(-0.0), {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"complex single into 115",
       115,
       complex(singleFloat(1.0f), singleFloat(-2.0f)),
       {0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0}},
      {"complex double into 116",
       116,
       complex(doubleFloat(1.5), doubleFloat(-2.0)),
       {0, 0, 0, 0, 0, 0, 0xf8, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0xc0}},
      {"#\\A into 117", 117, lisp::makeCharacter('A'), {0x41, 0}},
      {"fixnum word into 120", 120, makeFixnum(7), {0x1c, 0, 0, 0}},
  };
  // Each vector has five elements and is filled through kSet. Every data byte is compared against
  // the element bytes repeated. In packed types several elements share a byte, so 10 into nibbles
  // gives 0xaa. The negative bignum is -0x12345, whose two's complement 0xfffedcbb is stored as bb
  // dc fe ff.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t length = 5;
    const lispval v = svector(length, c.x, c.type, kSet);
    const lisp::VectorType& row = *lisp::vectorType(c.type);
    const uint32_t bytes = static_cast<uint32_t>(lisp::vectorElementBytes(row, length));
    const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(dataAt(v)));
    // The loop covers all of vectorElementBytes, not just whole elements, so the bytes the size
    // rounds up to must carry the pattern too.
    for (uint32_t at = 0; at < bytes; ++at)
      ASSERT_EQ(data[at], c.element[at % c.element.size()]) << "byte " << at;
  }
}

// Type 117 with three units keeps a zero unit at byte 6, just past the last unit. Type 101 with
// two units keeps it at byte 4.
TEST_F(Vectors, StringsEndInAZeroUnitAndWordVectorsStartWithNil) {
  const lispval string = svector(3, lisp::makeCharacter('z'), 117, kSet);
  EXPECT_EQ(at<uint16_t>(dataAt(string) + 6), 0u);
  const lispval characters = svector(2, lisp::makeCharacter('z'), 101, kSet);
  EXPECT_EQ(at<uint16_t>(dataAt(characters) + 4), 0u);
  // For 111 and 119 the first data word is nil and the filled elements follow it. The fixnum 6 is
  // stored there as the raw word 6.
  for (uint8_t type : {uint8_t{111}, uint8_t{119}}) {
    const lispval v = svector(3, makeFixnum(6), type, kSet);
    EXPECT_EQ(at(dataAt(v)), nil()) << int(type);
    EXPECT_EQ(at(dataAt(v) + 4), 6u);
    EXPECT_EQ(at(dataAt(v) + 8), 6u);
  }
  // At length 0 a 111 vector stores zero, not nil, in the word after the header.
  EXPECT_EQ(at(svector(0, makeFixnum(6), 111, kSet) - 0xe), 0u);
}

// Each case must signal its error code and allocate nothing. A datum of 0 means the datum is not
// checked. For code 21 the datum must also be the rejected initial element itself.
TEST_F(Vectors, BadRequestsSignalBeforeAnythingIsAllocated) {
  const lispval single = singleFloat(1.0f);
  const struct {
    const char* what;
    lispval length, x;
    uint8_t type;
    bool fill;
    uint32_t code;
    lispval datum;  // 0: the one-argument error
  } cases[] = {
      {"negative length", makeFixnum(-1), nil(), 112, false, 13, 0},
      {"length not a fixnum", nil(), nil(), 112, false, 13, 0},
      {"type 21", makeFixnum(1), nil(), 21, false, 22, 0},
      {"type 64", makeFixnum(1), nil(), 64, false, 22, 0},
      {"114 at 2^28", makeFixnum(268435456), nil(), 114, false, 56, makeFixnum(268435456)},
      {"116 at 2^27", makeFixnum(134217728), nil(), 116, false, 56, makeFixnum(134217728)},
      {"96 at 2^24", makeFixnum(16777216), nil(), 96, false, 56, makeFixnum(16777216)},
      {"130 at 2^24", makeFixnum(16777216), nil(), 130, false, 56, makeFixnum(16777216)},
      {"242 filled", makeFixnum(1), makeFixnum(0), 242, true, 13, 0},
      {"fixnum into 114", makeFixnum(2), makeFixnum(5), 114, true, 21, makeFixnum(5)},
      {"single into 114", makeFixnum(2), single, 114, true, 21, single},
      {"nil into 107", makeFixnum(2), nil(), 107, true, 21, nil()},
      {"complex of singles into 116", makeFixnum(2), complex(single, single), 116, true, 21, 0},
      {"character into 120", makeFixnum(2), lisp::makeCharacter('a'), 120, true, 21, 0},
      // What storing an element refuses, the fill refuses too.
      {"300 into 98", makeFixnum(2), makeFixnum(300), 98, true, 21, 0},
      {"-1 into 98", makeFixnum(2), makeFixnum(-1), 98, true, 21, 0},
      {"nil into 98", makeFixnum(2), nil(), 98, true, 21, 0},
      {"a cons into 125", makeFixnum(2), cons(makeFixnum(1), nil()), 125, true, 21, 0},
      {"bignum 2^40 into 98", makeFixnum(2), bignum({0, 0, 0x100}), 98, true, 21, 0},
      {"128 into 104", makeFixnum(2), makeFixnum(128), 104, true, 21, 0},
      {"2 into bits", makeFixnum(2), makeFixnum(2), 97, true, 21, 0},
      {"16 into nibbles", makeFixnum(2), makeFixnum(16), 124, true, 21, 0},
      {"0x10000 into 126", makeFixnum(2), makeFixnum(0x10000), 126, true, 21, 0},
      {"-32769 into 122", makeFixnum(2), makeFixnum(-32769), 122, true, 21, 0},
      {"-1 into codes", makeFixnum(2), makeFixnum(-1), 108, true, 21, 0},
      {"256 into 229", makeFixnum(2), makeFixnum(256), 229, true, 21, 0},
      {"fixnum into 117", makeFixnum(2), makeFixnum(65), 117, true, 21, 0},
      {"nil into 101", makeFixnum(2), nil(), 101, true, 21, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // refused runs the call and checks the error code. The datum it returns is the second value
    // recorded with that error.
    const uint32_t datum =
        refused(svectorSetup(c.length, c.x, c.type, c.fill ? kSet : nil(), nil()), c.code);
    if (c.datum != 0) {
      EXPECT_EQ(datum, c.datum);
    }
    if (c.code == 21) {
      EXPECT_EQ(datum, c.x);
    }
  }
  // A 242 vector of no elements has nothing to fill.
  svector(0, makeFixnum(0), 242, kSet);
  // The 24-bit limit holds for every header-length type.
  refused(svectorSetup(makeFixnum(0x1000000), nil(), 107, nil(), nil()), 56);
  // Within every limit but more than the heap could ever hold, in new space
  // or in an old area: error 31 with the byte count, nothing collected.
  const uint32_t scavenges = ScavengeCt;
  for (const lispval where : {nil(), kSet}) {
    EXPECT_EQ(refused(svectorSetup(makeFixnum(1 << 26), nil(), 112, nil(), where), 31),
              makeFixnum(0x10000008));
  }
  EXPECT_EQ(ScavengeCt, scavenges);
}

// A static vector must come from old space and leave the new-space pointer where it was.
TEST_F(Vectors, StaticVectorsComeFromOldSpaceAndStoresThereAreProtected) {
  const lispval young = svector(1, nil(), tc::SimpleVector, nil());
  const uint32_t before = next();
  const LispCallResult result =
      call(svectorSetup(makeFixnum(4), young, tc::SimpleVector, nil(), kSet));
  EXPECT_EQ(next(), before);
  const lispval v = result.eax;
  EXPECT_LT(v, GsNewFence);
  EXPECT_EQ(header(v), tc::SimpleVector);
  // Storing the young vector into each element of an old object must set the root bit for the
  // first element's slot, so the collector can find the old-to-young reference.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(at(v - 0xa + 4 * i), young);
  EXPECT_TRUE(gc::rootBitSet(v - 0xa));
  EXPECT_TRUE(oldSpaceWalksCleanly());

  // The word 0 (fixnum 0) is not nil either: the native heap's static storage.
  const lispval native = call(svectorSetup(makeFixnum(2), makeFixnum(3), 107, kSet, 0)).eax;
  EXPECT_EQ(next(), before);
  EXPECT_GE(native, heap_reservation::kDefaultNativeAddress);
  EXPECT_EQ(header(native), lisp::headerWithLength(107, 2));
  EXPECT_EQ(at(native - 0xe), 3u);

  // Storage that cannot be had: error 31 with the byte count, here beyond
  // the fixnums and so a bignum (the only object made).
  const LispCallResult failed = call(svectorSetup(makeFixnum(0x7ffffff), nil(), 116, nil(), 0));
  EXPECT_EQ(failed.eax, kErrorValue);
  ASSERT_EQ(lisp_recorder_log.count, 1u);
  EXPECT_EQ(lisp_recorder_log.calls[0].eax, makeFixnum(31));
  const lispval datum = lisp_recorder_log.calls[0].edx;
  EXPECT_EQ(datum, before + 0x1a);
  EXPECT_EQ(header(datum), lisp::bignumHeader(2));
  EXPECT_EQ(at(datum - 0xe), 0x7ffffff8u);
  // The recorded error is cleared, so later checks that count recorded calls start again from
  // zero.
  testing_support::resetRecorder(kErrorValue);
}

// ---- vectors with a kind number ----

TEST_F(Vectors, WeakAndWeakKeyVectorsCarryTheirKind) {
  // The kind depends on the slot and on how many arguments the call passes. The weak-key slot
  // gives 20 with two arguments and 22 with one or three. Every element must be nil, whatever the
  // second argument.
  const struct {
    int32_t slot;
    uint32_t count;
    uint16_t kind;
  } cases[] = {{kNewWeakVector, 1, 6},
               {kNewWeakKeyVector, 2, 20},
               {kNewWeakKeyVector, 1, 22},
               {kNewWeakKeyVector, 3, 22}};
  for (const auto& c : cases) {
    const lispval v = make(setupFor(c.slot, makeFixnum(3), makeFixnum(1), c.count));
    EXPECT_EQ(header(v), tc::SimpleVector);
    EXPECT_EQ(at(v - 0xe), makeFixnum(3));
    EXPECT_EQ(kindOf(v), c.kind) << c.slot << " with " << c.count;
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at(v - 0xa + 4 * i), nil());
  }
}

TEST_F(Vectors, NweakvecIsANativeEntryOverTheWeakVector) {
  // The native entry is called directly rather than through a slot call, so the thread slot is set
  // first, and the test stops if that fails.
  ASSERT_TRUE(platform::setThreadSlot(slot_, thread_));
  const uint32_t before = next();
  const lispval v = nweakvec(2);
  // The vector sits 0x1a past the old new-space pointer, and the pointer ends up 24 bytes further
  // on: 8 bytes ahead of the object, plus the header, the length and two elements.
  EXPECT_EQ(v, before + 0x1a);
  EXPECT_EQ(kindOf(v), 6u);
  EXPECT_EQ(at(v - 0xe), makeFixnum(2));
  // Beyond the fixnums: a bad length, not a short vector.
  EXPECT_EQ(nweakvec(0x40000001), kErrorValue);
  // The oversized request records exactly one error. It adds nothing to new space, so next() still
  // reflects only the first vector.
  EXPECT_EQ(lisp_recorder_log.count, 1u);
  EXPECT_EQ(next(), before + 24);
}

TEST_F(Vectors, ValuesVectorsAndFinalizations) {
  // Values vectors get kind 2 and nil elements, and they obey the same 2^24 length limit and
  // negative-length error as make_svector.
  const lispval values = make(setupForRoutine(new_mv_vector, makeFixnum(3)));
  EXPECT_EQ(header(values), lisp::headerWithLength(tc::ValuesVector, 3));
  EXPECT_EQ(kindOf(values), 2u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at(values - 0xe + 4 * i), nil());
  make(setupForRoutine(new_mv_vector, makeFixnum(0)));
  EXPECT_EQ(refused(setupForRoutine(new_mv_vector, makeFixnum(16777216)), 56),
            makeFixnum(16777216));
  refused(setupForRoutine(new_mv_vector, makeFixnum(-2)), 13);

  // The finalization slot takes no arguments. It yields a fixed header with kind 10 and three nil
  // words after it.
  const lispval finalization = make(setupFor(kNewFinalization));
  EXPECT_EQ(header(finalization), 0x360u);
  EXPECT_EQ(kindOf(finalization), 10u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at(finalization - 0xe + 4 * i), nil());
}

// ---- code vectors ----

TEST_F(Vectors, CodeVectorsAreChainedInOrderThroughTheirPrefixes) {
  // GsCVC_tail and GsCVC_count are saved first, because earlier allocations may already have
  // chained code vectors.
  const uint32_t countBefore = GsCVC_count;
  const uint32_t tailBefore = GsCVC_tail;
  lispval made[3];
  for (uint32_t i = 0; i < 3; ++i) {
    // Each code vector is four units longer than requested, so lengths 1, 3 and 5 give headers of
    // 5, 7 and 9.
    made[i] = make(setupFor(kNewCodeVector, makeFixnum(2 * i + 1), 0, 1));
    EXPECT_EQ(header(made[i]), lisp::headerWithLength(tc::CodeVector, 2 * i + 5));
  }
  EXPECT_EQ(GsCVC_count, countBefore + 3);
  // The word 0x1a before each object is its link. The old tail points to the first new vector,
  // each link points to the next, and the last holds 0 and becomes the new tail.
  EXPECT_EQ(at(tailBefore), made[0] - 0x1a);
  EXPECT_EQ(at(made[0] - 0x1a), made[1] - 0x1a);
  EXPECT_EQ(at(made[1] - 0x1a), made[2] - 0x1a);
  EXPECT_EQ(GsCVC_tail, made[2] - 0x1a);
  EXPECT_EQ(at(made[2] - 0x1a), 0u);

  // With a second argument of nil and two arguments, the result has type 99 and length 6 + 4 = 10.
  // The chain and its count stay as they were.
  const lispval unchained = make(setupFor(kNewCodeVector, makeFixnum(6), nil(), 2));
  EXPECT_EQ(header(unchained), lisp::headerWithLength(99, 10));
  EXPECT_EQ(GsCVC_count, countBefore + 3);
  EXPECT_EQ(GsCVC_tail, made[2] - 0x1a);

  // Neither refused request may lengthen the chain. 0xfffffc plus the four added units reaches
  // 2^24, so it signals 56.
  refused(setupFor(kNewCodeVector, makeFixnum(-1), 0, 1), 13);
  EXPECT_EQ(refused(setupFor(kNewCodeVector, makeFixnum(0xfffffc), 0, 1), 56),
            makeFixnum(0xfffffc));
  EXPECT_EQ(GsCVC_count, countBefore + 3);
}

TEST_F(Vectors, OldCodeVectorsEndInAMinusOneWord) {
  // Each vector comes from old space without moving the new-space pointer. The last word before
  // the 8-byte-aligned end holds -1. For n = 5 the marker sits at 4 + (20 & ~7) = 20 bytes from
  // the start, and it must stay inside the collector's extent.
  for (uint32_t n : {0u, 1u, 2u, 5u}) {
    const uint32_t before = next();
    const LispCallResult result = call(setupForRoutine(new_old_code_vector, makeFixnum(n)));
    EXPECT_EQ(next(), before);
    const lispval v = result.eax;
    EXPECT_LT(v, GsNewFence);
    EXPECT_EQ(header(v), lisp::headerWithLength(tc::CodeVector, n + 4));
    const uint32_t marker = (v - 0x12) + 4 + ((2 * n + 10) & ~7u);
    EXPECT_EQ(at(marker), 0xffffffffu) << n;
    EXPECT_LT(marker, (v - 0x12) + gc::extentOf(header(v), 0).bytes);
  }
  EXPECT_TRUE(oldSpaceWalksCleanly());
  // With no room to grow into, a vector larger than old space's free room
  // and a semispace is refused with the byte count, nothing collected.
  const uint32_t reservedEnd = lisp_heap.reserved_end;
  // Setting reserved_end to GsNewTop leaves old space no room to grow, so the request must fail.
  // reserved_end is restored afterwards so the fixture's teardown sees the original heap.
  lisp_heap.reserved_end = GsNewTop;
  const uint32_t scavenges = ScavengeCt;
  // Each unit takes two bytes, and 12 more bytes are added, so the datum is 2 * 0x100000 + 12.
  const uint32_t units = 0x100000;  // 2 MB
  EXPECT_EQ(refused(setupForRoutine(new_old_code_vector, makeFixnum(units)), 31),
            makeFixnum(2 * units + 12));
  EXPECT_EQ(ScavengeCt, scavenges);
  lisp_heap.reserved_end = reservedEnd;
}

// ---- closure vectors ----

TEST_F(Vectors, ClosureVectorsAreClosuresForKindsZeroAndTwo) {
  // A recognisable function is installed first so the closure's function word can be told apart
  // from the default.
  global(nbg::kInitialFunction) = objects_->makeFunction(0x1234);
  for (uint32_t kind : {0u, 2u}) {
    // Kinds 0 and 2 make a closure whose header carries 0x84 plus the kind and the length 3. Its
    // words are a global, the installed function and nil, followed by three nil elements from v -
    // 2.
    const lispval closure = make(setupFor(kNewClosureVector, makeFixnum(3), makeFixnum(kind), 2));
    EXPECT_EQ(header(closure), lisp::headerWord(tc::Closure, 0x84 + kind, 3));
    EXPECT_EQ(at(closure - 0xe), global(-0x1b9));
    EXPECT_EQ(at(closure - 0xa), global(nbg::kInitialFunction));
    EXPECT_EQ(at(closure - 6), nil());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at(closure - 2 + 4 * i), nil());
  }
  // Any other kind, here a character, makes a plain simple vector that stores the kind in its
  // first element.
  const lispval kind = lisp::makeCharacter('k');
  const lispval v = make(setupFor(kNewClosureVector, makeFixnum(2), kind, 2));
  EXPECT_EQ(header(v), tc::SimpleVector);
  EXPECT_EQ(at(v - 0xa), kind);
  EXPECT_EQ(at(v - 6), nil());
  const lispval empty = make(setupFor(kNewClosureVector, makeFixnum(0), kind, 2));
  EXPECT_EQ(at(empty - 0xe), makeFixnum(0));
  refused(setupFor(kNewClosureVector, makeFixnum(-1), kind, 2), 13);
  // 70000 is refused with 56 for a closure kind, a lower limit than make_svector's 2^24.
  refused(setupFor(kNewClosureVector, makeFixnum(70000), makeFixnum(2), 2), 56);
}

// ---- shrinking ----

class Shrinking : public Vectors {
 protected:
  // Every successful shrink returns the same vector it was given and records no error.
  lispval shrink(lispval v, lispval length) {
    const LispCallResult result = call(setupFor(kShrinkSvector, v, length, 2));
    EXPECT_EQ(result.eax, v);
    EXPECT_EQ(lisp_recorder_log.count, 0u);
    return result.eax;
  }
  // Allocates in old space through the static flag, with fixnum 0 as the initial element and no
  // fill.
  lispval oldVector(uint32_t length, uint8_t type) {
    return call(svectorSetup(makeFixnum(length), makeFixnum(0), type, nil(), kSet)).eax;
  }
};

// Ten elements take 8 + 40 = 48 bytes, and four take 24. The freed 24 bytes start with their byte
// count and a -1 word, and the next allocation must lay down cleanly after that filler.
TEST_F(Shrinking, ANewSimpleVectorLeavesAFillerForItsFreedTail) {
  const lispval v = svector(10, nil(), tc::SimpleVector, nil());
  shrink(v, makeFixnum(4));
  EXPECT_EQ(header(v), tc::SimpleVector);
  EXPECT_EQ(at(v - 0xe), makeFixnum(4));
  EXPECT_EQ(at(v - 0x12 + 24), 24u);
  EXPECT_EQ(at(v - 0x12 + 28), 0xffffffffu);
  svector(1, nil(), tc::SimpleVector, nil());  // the walk goes on after the filler
}

// In old space the freed tail becomes an object whose extent is exactly the 24 freed bytes, so the
// old-space walk can step over it to the vector allocated afterwards.
TEST_F(Shrinking, AnOldSimpleVectorLeavesAByteVectorForItsFreedTail) {
  const lispval v = oldVector(10, tc::SimpleVector);
  ASSERT_LT(v, GsNewFence);
  shrink(v, makeFixnum(4));
  EXPECT_EQ(at(v - 0xe), makeFixnum(4));
  const uint32_t filler = at(v - 0x12 + 24);
  EXPECT_EQ(filler, 0x1462u);
  EXPECT_EQ(24 + gc::extentOf(filler, 0).bytes, 48u);
  oldVector(3, tc::LispVector);
  EXPECT_TRUE(oldSpaceWalksCleanly());
}

TEST_F(Shrinking, HeaderLengthVectorsKeepTheirTypeAndCharactersTheirZeroUnit) {
  const struct {
    uint8_t type;
    uint32_t from, to;
  } cases[] = {{96, 10, 4}, {101, 9, 2}, {98, 40, 3}, {103, 5, 1}, {97, 100, 9}, {130, 6, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.type));
    const lispval v = svector(c.from, makeFixnum(0), c.type, nil());
    const uint32_t oldBytes = gc::extentOf(header(v), 0).bytes;
    shrink(v, makeFixnum(c.to));
    EXPECT_EQ(header(v), lisp::headerWithLength(c.type, c.to));
    const uint32_t newBytes = gc::extentOf(header(v), 0).bytes;
    if (c.type == 101) {
      EXPECT_EQ(at<uint16_t>(v - 0xe + 2 * c.to), 0u);
    }
    if (newBytes < oldBytes) {
      EXPECT_EQ(at(v - 0x12 + newBytes), oldBytes - newBytes);
      EXPECT_EQ(at(v - 0x12 + newBytes + 4), 0xffffffffu);
    }
  }
  svector(1, nil(), tc::SimpleVector, nil());
}

TEST_F(Shrinking, TheSameOrALargerLengthChangesNothing) {
  const lispval v = svector(6, nil(), tc::SimpleVector, nil());
  const lispval h = svector(6, nil(), tc::LispVector, nil());
  // Equal or larger lengths return the vector unchanged, with length word and header as before.
  for (int32_t length : {6, 7, 100}) {
    shrink(v, makeFixnum(length));
    shrink(h, makeFixnum(length));
    EXPECT_EQ(at(v - 0xe), makeFixnum(6));
    EXPECT_EQ(header(h), lisp::headerWithLength(tc::LispVector, 6));
  }
}

TEST_F(Shrinking, BadArgumentsLeaveTheVectorAsItWas) {
  const lispval simple = svector(6, nil(), tc::SimpleVector, nil());
  const lispval words = svector(6, nil(), tc::LispVector, nil());
  const lispval structure = svector(6, nil(), tc::Structure, nil());
  const struct {
    const char* what;
    lispval v, length;
    uint32_t code;
    lispval datum;
  } cases[] = {
      {"length not a fixnum", simple, nil(), 16, nil()},
      {"negative length, fixnum-length vector", simple, makeFixnum(-1), 13, 0},
      {"negative length, header-length vector", words, makeFixnum(-1), 13, 0},
      {"a structure", structure, makeFixnum(2), 14, structure},
      {"not an other object", makeFixnum(5), makeFixnum(2), 14, makeFixnum(5)},
      {"a cons-tagged word", nil(), makeFixnum(2), 14, nil()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The three vectors are checked after all cases to confirm that no refused call changed them.
    const uint32_t datum = refused(setupFor(kShrinkSvector, c.v, c.length, 2), c.code);
    if (c.datum) {
      EXPECT_EQ(datum, c.datum);
    }
  }
  EXPECT_EQ(at(simple - 0xe), makeFixnum(6));
  EXPECT_EQ(header(words), lisp::headerWithLength(tc::LispVector, 6));
  EXPECT_EQ(header(structure), lisp::headerWithLength(tc::Structure, 6));
  // shrink_lvector alone refuses a vector without a length word.
  refused(setupForRoutine(shrink_lvector, words, makeFixnum(2), 2), 14);
}

// ---- the collector's walk ----

TEST_F(Shrinking, TheCollectorsWalkVisitsEveryObjectMadeAndNothingElse) {
  // New space must be empty at the start, so the walk finds only the objects made here, each
  // recorded by its start address v - 0x12.
  ASSERT_EQ(next(), GsNewOther1);
  std::vector<uint32_t> made;
  auto keep = [&made](lispval v) { made.push_back(v - 0x12); };
  for (const lisp::VectorType& row : lisp::kVectorTypes) keep(svector(5, nil(), row.code, nil()));
  keep(svector(3, nil(), tc::Structure, nil()));
  const lispval shrunk = svector(12, nil(), tc::SimpleVector, nil());
  keep(shrunk);
  shrink(shrunk, makeFixnum(1));
  const lispval shrunkWords = svector(12, nil(), tc::LispVector, nil());
  keep(shrunkWords);
  shrink(shrunkWords, makeFixnum(2));
  keep(make(setupForRoutine(new_mv_vector, makeFixnum(4))));
  keep(make(setupFor(kNewCodeVector, makeFixnum(9), 0, 1)));
  keep(make(setupFor(kNewClosureVector, makeFixnum(2), makeFixnum(2), 2)));
  keep(make(setupFor(kNewWeakKeyVector, makeFixnum(2), 0, 1)));
  keep(make(setupFor(kNewFinalization)));
  // The walk must report the shrunk vectors at their starts and skip their fillers. Prefixed
  // objects must be reported at v - 0x12, not at their prefix words.
  EXPECT_EQ(collectorWalkOfNewSpace(), made);
}

}  // namespace
