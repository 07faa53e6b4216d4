// The format's readers, text decoder and small records, over bytes made by
// the test-side writer (which knows the format only from its description).

#include "runtime/load/fasl_format.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <sstream>
#include <string>

#include "testing/fasl_writer.h"
#include "testing/run_program.h"
#include "testing/temp_path.h"

namespace {

using namespace lisp::fasl;
using testing_support::FaslWriter;
using Width = FaslWriter::Width;

// ---- readers ----

enum class Order { Little, Swapped };

// One row of the reader table: `write` emits one operand through the test writer, `read` fetches
// it back with the matching reader call, and `bytes` is how far the source must have advanced.
// Every row gives the same value for both orders, so each operand is expected to come back as
// written whichever order the reader is set to.
struct ReaderCase {
  const char* name;
  std::function<void(FaslWriter&)> write;
  std::function<uint32_t(FaslReader&)> read;
  uint32_t expected;         // in a little-endian file
  uint32_t expectedSwapped;  // in a byte-swapped file
  size_t bytes;              // consumed
};

// The escaped rows cost 6 bytes, FF FF plus four. For example, `Width::Escaped` forces that form
// even for 7. The signed rows are compared through a cast to uint32_t: -5 is 0xFFFFFFFB, while
// 0x8001 and 0xFFFF come back as 0x8001 and 0xFFFF. So only 0x8000 escapes, and the two-byte form
// is not sign-extended.
const ReaderCase kReaderCases[] = {
    {"byte", [](FaslWriter& w) { w.byte(0xab); }, [](FaslReader& r) { return r.getbyte(); }, 0xab,
     0xab, 1},
    {"word", [](FaslWriter& w) { w.word(0x1234); }, [](FaslReader& r) { return r.getword(); },
     0x1234, 0x1234, 2},
    {"32-bit", [](FaslWriter& w) { w.long32(0x12345678); },
     [](FaslReader& r) { return r.get32bit(); }, 0x12345678, 0x12345678, 4},
    {"nat is never swapped", [](FaslWriter& w) { w.nat(0x12345678); },
     [](FaslReader& r) { return r.getnat(); }, 0x12345678, 0x12345678, 4},
    {"word or 32-bit, short", [](FaslWriter& w) { w.wordOr32(0xfffe); },
     [](FaslReader& r) { return r.getwordor32bit(); }, 0xfffe, 0xfffe, 2},
    {"FF FF then a value below 0xFFFF", [](FaslWriter& w) { w.wordOr32(7, Width::Escaped); },
     [](FaslReader& r) { return r.getwordor32bit(); }, 7, 7, 6},
    {"FF FF then a large value", [](FaslWriter& w) { w.wordOr32(0x00123456); },
     [](FaslReader& r) { return r.getwordor32bit(); }, 0x00123456, 0x00123456, 6},
    {"0x8000 escape", [](FaslWriter& w) { w.negWordOr32(-5); },
     [](FaslReader& r) { return static_cast<uint32_t>(r.getnegwordor32bit()); },
     static_cast<uint32_t>(-5), static_cast<uint32_t>(-5), 6},
    {"0x8001 is not an escape", [](FaslWriter& w) { w.negWordOr32(0x8001); },
     [](FaslReader& r) { return static_cast<uint32_t>(r.getnegwordor32bit()); }, 0x8001, 0x8001, 2},
    {"0xFFFF is not an escape of the signed form", [](FaslWriter& w) { w.negWordOr32(0xffff); },
     [](FaslReader& r) { return static_cast<uint32_t>(r.getnegwordor32bit()); }, 0xffff, 0xffff, 2},
};

// Runs every row of the reader table once per byte order.
class Readers : public testing::TestWithParam<Order> {};

// In the swapped order a machine-id record is written first. `start` is taken after it, and the
// source seeks there, so only the operand and its marker are read. The order is set on the reader
// directly rather than learned from that record.
TEST_P(Readers, ReadWhatTheWriterWrote) {
  const bool swapped = GetParam() == Order::Swapped;
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.name);
    FaslWriter w;
    if (swapped) w.machineId(kSwappedMachineKind, 61, 31, 0x405);
    const size_t start = w.size();
    c.write(w);
    w.byte(0x5a);  // a marker after the operand
    MemorySource source(w.bytes());
    source.seek(static_cast<long>(start));
    FaslReader reader(source);
    reader.setSwapped(swapped);
    EXPECT_EQ(c.read(reader), swapped ? c.expectedSwapped : c.expected);
    // The position must land exactly at the operand's end. For example, the escaped row starts at
    // `start` and must stop at `start` + 6.
    EXPECT_EQ(static_cast<size_t>(source.tell()), start + c.bytes);
    // Reading the marker next shows the reader consumed no byte beyond the operand.
    EXPECT_EQ(reader.getbyte(), 0x5au);
    EXPECT_FALSE(reader.ended());
  }
}
INSTANTIATE_TEST_SUITE_P(BothOrders, Readers, testing::Values(Order::Little, Order::Swapped));

// With swapping on, 12 34 reads as 0x1234 and 12 34 56 78 as 0x12345678. The same four bytes read
// by `getnat` give 0x78563412, because a nat stays little-endian in both orders.
TEST(Readers, SwappedOperandsAreByteReversed) {
  const uint8_t bytes[] = {0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78};
  MemorySource source(bytes);
  FaslReader reader(source);
  reader.setSwapped(true);
  EXPECT_EQ(reader.getword(), 0x1234u);
  EXPECT_EQ(reader.get32bit(), 0x12345678u);
  EXPECT_EQ(reader.getnat(), 0x78563412u);
}

// The FF FF escape promises four more bytes but only one follows, so the read runs out and
// `ended()` must report it.
TEST(Readers, AReadPastTheEndReportsIt) {
  const uint8_t bytes[] = {0xff, 0xff, 0x01};
  MemorySource source(bytes);
  FaslReader reader(source);
  reader.getwordor32bit();
  EXPECT_TRUE(reader.ended());
}

// Adjacent bytes are exchanged in pairs. With an odd length, the last byte (5) has no partner and
// stays in place.
TEST(Readers, CodeUnitsSwapInPairs) {
  uint8_t code[] = {1, 2, 3, 4, 5};
  swapCodeUnits(code);
  EXPECT_EQ(std::vector<uint8_t>(code, code + 5), (std::vector<uint8_t>{2, 1, 4, 3, 5}));
}

// `length()` counts the whole stream whatever the position. `skip(2)` passes 20 and 30, leaving
// one byte. `next()` gives -1 once the stream is exhausted, and `seek(1)` goes to an absolute
// offset, so it rereads 20.
TEST(StdioSource, ReadsSeeksAndKnowsItsLength) {
  std::FILE* file = testing_support::processTempStream();
  ASSERT_NE(file, nullptr);
  const uint8_t bytes[] = {10, 20, 30, 40};
  std::fwrite(bytes, 1, sizeof bytes, file);
  // Moves the stream back to its first byte after writing, so the source's reads start at 10.
  std::rewind(file);
  StdioSource source(file);
  EXPECT_EQ(source.length(), 4);
  EXPECT_EQ(source.next(), 10);
  source.skip(2);
  EXPECT_EQ(source.remaining(), 1);
  EXPECT_EQ(source.next(), 40);
  EXPECT_EQ(source.next(), -1);
  source.seek(1);
  EXPECT_EQ(source.next(), 20);
  std::fclose(file);
}

// ---- text ----

std::vector<uint16_t> decode(const std::vector<uint8_t>& bytes) {
  // A null output asks only for the character count. A negative count means the input ends inside
  // a multi-byte form, and that failure is turned into the single value 0xdead so that tables can
  // name it.
  const int32_t count = utf8_to_unicode(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
  if (count < 0) return {0xdead};
  // The second pass fills the vector and must report the same count as the counting pass.
  std::vector<uint16_t> characters(static_cast<size_t>(count));
  EXPECT_EQ(utf8_to_unicode(bytes.data(), static_cast<uint32_t>(bytes.size()), characters.data()),
            count);
  return characters;
}

// Python encodes random BMP text; our decoder must give back its code points.
TEST(Utf8ToUnicode, AgreesWithPythonOnBmpText) {
  // The seed makes every run produce the same text. The ranges leave out 0xD800–0xDFFF, so each
  // character is one BMP code point and one uint16_t. The first line holds the boundary values of
  // each UTF-8 length. Each printed line is the hex of the UTF-8 bytes followed by the code points
  // in hex.
  const char* script =
      "import random\n"
      "random.seed(47)\n"
      "ranges = [(0, 0x80), (0x80, 0x800), (0x800, 0xd800), (0xe000, 0x10000)]\n"
      "edges = [0, 0x7f, 0x80, 0x7ff, 0x800, 0xd7ff, 0xe000, 0xfffd, 0xffff]\n"
      "lines = [''.join(chr(c) for c in edges)]\n"
      "for i in range(400):\n"
      "    n = random.randrange(0, 16)\n"
      "    lines.append(''.join(chr(random.randrange(*random.choice(ranges))) for _ in range(n)))\n"
      "for s in lines:\n"
      "    print(s.encode('utf-8').hex(), ' '.join('%x' % ord(c) for c in s))\n";
  const testing_support::ProgramRun run =
      testing_support::runProgram("/usr/bin/env", {"python3", "-c", script});
  // The comparison needs python3, so the test skips rather than fails when it cannot be run.
  if (run.exitStatus != 0) GTEST_SKIP() << "python3 not available: " << run.standardError;
  std::istringstream lines(run.standardOutput);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string hex;
    fields >> hex;
    std::vector<uint8_t> bytes;
    // Two hex digits per byte. An empty string prints an empty first field, giving no bytes and no
    // expected characters.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    std::vector<uint16_t> expected;
    std::string code;
    while (fields >> code) expected.push_back(static_cast<uint16_t>(std::stoul(code, nullptr, 16)));
    ASSERT_EQ(decode(bytes), expected) << line;
    ++checked;
  }
  // The script prints 401 lines (the boundary line plus 400 random ones), so more than 400 checks
  // shows every line was compared.
  EXPECT_GT(checked, 400);
}

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // The 0xdead sentinel is the value `decode` returns for a negative count.
  std::vector<uint16_t> characters;  // {0xdead}: the decoder reports a cut form
};

// The expected values match a decoder that trusts the lead byte's length and never checks the
// following bytes. For 0x85 0x41, the lead's low five bits (5) shifted left six, or'd with the
// second byte's low six bits (1), give 0x141. For F0 9F 98, 0 << 12 | 0x1F << 6 | 0x18 gives
// 0x07D8.
const DecodeCase kDecodeCases[] = {
    {"empty", {}, {}},
    {"continuation byte as a two-byte lead", {0x85, 0x41}, {0x141}},
    {"0xbf as a lead", {0xbf, 0xbf}, {0x7ff}},
    {"two-byte lead with a plain second byte", {0xc3, 0x41}, {0xc1}},
    {"four-byte lead read as a three-byte form", {0xf0, 0x9f, 0x98}, {0x07d8}},
    {"three-byte form keeps the low 16 bits", {0xff, 0xbf, 0xbf}, {0xffff}},
    {"cut two-byte form", {0x41, 0xc3}, {0xdead}},
    {"cut three-byte form", {0xe2, 0x82}, {0xdead}},
    {"three-byte lead alone", {0xe2}, {0xdead}},
};

TEST(Utf8ToUnicode, LenientLeadsAndCutForms) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes), c.characters);
  }
}

// The test writer's encoding of characters on each length boundary (0x7FF/0x800) and at 0xFFFF
// must decode back to the same code points.
TEST(Utf8ToUnicode, TheWriterEncodingRoundTrips) {
  const std::u16string text = u"a\u00e9\u07ff\u0800\u4e2d\uffff";
  const std::vector<uint16_t> expected(text.begin(), text.end());
  EXPECT_EQ(decode(testing_support::faslUtf8(text)), expected);
}

// `nullopt` means success. Encoding 0 refuses a character above 0xFF, while encoding 1 takes it.
// The output is replaced rather than appended to, since after the second success `characters`
// holds only 0x41 0x100.
TEST(DecodeText, RefusesCutFormsAndWideCharactersInEightBitStrings) {
  const std::vector<uint8_t> narrow = testing_support::faslUtf8(u"A\u00ff");
  const std::vector<uint8_t> wide = testing_support::faslUtf8(u"A\u0100");
  const std::vector<uint8_t> cut = {0x41, 0xc3};
  std::vector<uint16_t> characters;
  EXPECT_EQ(decodeText(cut, 1, characters), Fault::CutUtf8);
  EXPECT_EQ(decodeText(narrow, 0, characters), std::nullopt);
  EXPECT_EQ(characters, (std::vector<uint16_t>{0x41, 0xff}));
  EXPECT_EQ(decodeText(wide, 0, characters), Fault::WideCharacter);
  EXPECT_EQ(decodeText(wide, 1, characters), std::nullopt);
  EXPECT_EQ(characters, (std::vector<uint16_t>{0x41, 0x100}));
  EXPECT_EQ(stringTypeForEncoding(0), 101);
  EXPECT_EQ(stringTypeForEncoding(1), 117);
}

// ---- the segment boundary ----

TEST(Boundary, CommentLinesEndAtAnUnescapedNewline) {
  // A backslash before a newline keeps the comment going, so the first call covers both physical
  // lines. A comment may also start with 'e'. The byte classified is already consumed by `next()`,
  // and `skipCommentLine` reads on from after it.
  FaslWriter w;
  w.commentLine("one \\\n still one").commentLine("two", 'e').byte(0xf3);
  MemorySource source(w.bytes());
  EXPECT_EQ(classifyBoundaryByte(source.next()), BoundaryByte::Comment);
  skipCommentLine(source);
  EXPECT_EQ(classifyBoundaryByte(source.next()), BoundaryByte::Comment);
  skipCommentLine(source);
  EXPECT_EQ(classifyBoundaryByte(source.next()), BoundaryByte::SegmentStart);
}

// A comment that ends in a backslash at the end of the data stops there instead of reading
// further; the source is left at -1.
TEST(Boundary, ACommentRunningToTheEndStops) {
  const uint8_t bytes[] = {'#', 'x', '\\'};
  MemorySource source(bytes);
  source.next();
  skipCommentLine(source);
  EXPECT_EQ(source.next(), -1);
}

// The end-of-data value -1 and the byte 0x1C both end the file, '#' and 'e' start comments, and
// 0xF3 starts a segment. Any other byte, 0 included, means the data is not a compiled file.
TEST(Boundary, BytesAtABoundary) {
  EXPECT_EQ(classifyBoundaryByte(-1), BoundaryByte::EndOfFile);
  EXPECT_EQ(classifyBoundaryByte(0x1c), BoundaryByte::EndOfFile);
  EXPECT_EQ(classifyBoundaryByte('#'), BoundaryByte::Comment);
  EXPECT_EQ(classifyBoundaryByte('e'), BoundaryByte::Comment);
  EXPECT_EQ(classifyBoundaryByte(0xf3), BoundaryByte::SegmentStart);
  EXPECT_EQ(classifyBoundaryByte(0x41), BoundaryByte::NotFasl);
  EXPECT_EQ(classifyBoundaryByte(0), BoundaryByte::NotFasl);
}

// ---- package numbers ----

TEST(PackageNumbers, ResolveByTheTable) {
  using Kind = PackageRef::Kind;
  struct Case {
    int32_t number;
    Kind kind;
    uint32_t value;
  };
  // Negative numbers count back into the symbol table: -n gives entry n-1, so -5 gives 4 and
  // INT32_MIN gives 0x7FFFFFFF. 0xFFFF and 0x8001 are taken as 16-bit negatives (-1 and -0x7FFF,
  // giving 0 and 0x7FFE), but 0x8000 is bad. Bad numbers keep their value.
  const Case cases[] = {
      {0, Kind::CurrentPackage, 39},
      {1, Kind::Global, 216},
      {2, Kind::Global, 219},
      {5, Kind::Global, 236},
      {7, Kind::Global, 237},
      {9, Kind::Global, 249},
      {3, Kind::Bad, 3},
      {4, Kind::Bad, 4},
      {6, Kind::Bad, 6},
      {8, Kind::Bad, 8},
      {10, Kind::Bad, 10},
      {0x8000, Kind::Bad, 0x8000},
      {-1, Kind::SymtabEntry, 0},
      {-5, Kind::SymtabEntry, 4},
      {0xffff, Kind::SymtabEntry, 0},
      {0x8001, Kind::SymtabEntry, 0x7ffe},
      {INT32_MIN, Kind::SymtabEntry, 0x7fffffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // A second argument of 0 is the ordinary mode; `BootModePassesTheNumber` shows modes 1 and 2.
    const PackageRef ref = decodePackageNumber(c.number, 0);
    EXPECT_EQ(ref.kind, c.kind);
    EXPECT_EQ(ref.value, c.value);
  }
}

TEST(PackageNumbers, BootModePassesTheNumber) {
  using Kind = PackageRef::Kind;
  // In mode 1, numbers pass through as boot numbers, except that 0 becomes 7. In mode 2, 0 means
  // the boot-time current package.
  EXPECT_EQ(decodePackageNumber(0, 1).kind, Kind::BootNumber);
  EXPECT_EQ(decodePackageNumber(0, 1).value, 7u);
  EXPECT_EQ(decodePackageNumber(3, 1).value, 3u);
  EXPECT_EQ(decodePackageNumber(3, 1).kind, Kind::BootNumber);
  EXPECT_EQ(decodePackageNumber(0, 2).kind, Kind::BootCurrent);
}

// ---- machine id ----

TEST(MachineId, ReleasesAndMachineCodes) {
  // The bounds accept fasl release 61 only and runtime release 31 only.
  const ReleaseBounds bounds{61, 61, 31, 31};
  struct Case {
    const char* name;
    MachineId id;
    bool versionSet;
    int result;
    bool older;
  };
  // A machine code other than 0x405 is refused as a release mismatch unless a version text was
  // set. Bit 0x1000 without 0x2000 is refused on its own result, while both together pass. Kinds 1
  // and 3 bypass these machine checks.
  const Case cases[] = {
      {"this runtime", {0, 61, 31, 0x405}, false, kClean, false},
      {"fasl release 60", {0, 60, 31, 0x405}, true, kFaslRelease, false},
      {"fasl release 62", {0, 62, 31, 0x405}, true, kFaslRelease, false},
      {"runtime release 30", {0, 61, 30, 0x405}, true, kRuntimeRelease, false},
      {"other machine code without a version text", {0, 61, 31, 0x406}, false, kFaslRelease, false},
      {"other machine code with a version text", {0, 61, 31, 0x406}, true, kClean, false},
      {"0x1000 without 0x2000", {0, 61, 31, 0x1405}, false, kMachineCodeFlags, false},
      {"0x1000 with 0x2000", {0, 61, 31, 0x3405}, false, kClean, false},
      {"kind 1 skips the machine checks", {1, 61, 31, 0x1406}, false, kClean, false},
      {"kind 3 skips them too", {3, 61, 31, 0x1000}, false, kClean, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MachineVerdict verdict = checkMachineId(c.id, bounds, c.versionSet);
    EXPECT_EQ(verdict.result, c.result);
    EXPECT_EQ(verdict.olderRelease, c.older);
    // Only kind 3 marks the file as swapped.
    EXPECT_EQ(verdict.swapped, c.id.kind == 3);
  }
}

// Release 60 lies inside 59–61 but below its top, so the file passes yet is flagged as an older
// release.
TEST(MachineId, AnOlderAcceptedReleaseIsMarked) {
  const MachineVerdict verdict = checkMachineId({0, 60, 31, 0x405}, {59, 61, 31, 31}, false);
  EXPECT_EQ(verdict.result, kClean);
  EXPECT_TRUE(verdict.olderRelease);
}

// ---- version text ----

std::vector<uint16_t> chars(std::u16string_view text) {
  return {text.begin(), text.end()};
}

// The cut keeps the text up to and including its first ']', or all of it when there is none. With
// a bracket, only the cut part must match the runtime text, so "a]" agrees with "a]zz". Without
// one, the end is compared too, so "9.1" differs from "9.1 [Linux]".
TEST(VersionText, CutAfterTheFirstBracket) {
  struct Case {
    std::u16string_view file;
    std::u16string_view runtime;
    std::u16string_view cut;
    bool differs;
  };
  const Case cases[] = {
      {u"9.1 [Linux] (x)", u"9.1 [Linux] (y)", u"9.1 [Linux]", false},
      {u"9.1 [Linux] (x)", u"9.1 [Linu", u"9.1 [Linux]", true},
      {u"9.2 [Linux]", u"9.1 [Linux]", u"9.2 [Linux]", true},
      {u"9.1", u"9.1", u"9.1", false},
      {u"9.1", u"9.1 [Linux]", u"9.1", true},  // compared up to the terminating zero
      {u"", u"", u"", false},
      {u"a]b]", u"a]zz", u"a]", false},
  };
  for (const Case& c : cases) {
    const std::vector<uint16_t> file = chars(c.file);
    const std::vector<uint16_t> runtime = chars(c.runtime);
    const std::span<const uint16_t> cut = cutVersionText(file);
    EXPECT_EQ(std::vector<uint16_t>(cut.begin(), cut.end()), chars(c.cut));
    EXPECT_EQ(versionTextDiffers(cut, runtime), c.differs);
  }
}

// ---- character, function flags, case mode ----

TEST(SmallRecords, CharacterValue) {
  // The expected values place the first argument at bit 19, the second at bit 24 and the code at
  // bit 3, with 6 in the low three bits. For example, 'A' gives 0x41 << 3 | 6 = 0x20E. Both of the
  // first two values must be below 32 for the character to fit.
  EXPECT_EQ(characterValue(0, 0, 'A'), (0x41u << 3) | 6);
  EXPECT_EQ(characterValue(1, 2, 0xffff), (2u << 24) | (1u << 19) | (0xffffu << 3) | 6);
  EXPECT_TRUE(characterFitsImage(31, 31));
  EXPECT_FALSE(characterFitsImage(32, 0));
  EXPECT_FALSE(characterFitsImage(0, 32));
}

// The low byte gives the kind bits and the high byte the hash bits. Bit 0x10 of the low byte also
// sets 0x80 in the hash bits, so 0x0310 gives 0x83.
TEST(SmallRecords, FunctionFlagsSplit) {
  EXPECT_EQ(splitFunctionFlags(0x0301).kindBits, 0x01);
  EXPECT_EQ(splitFunctionFlags(0x0301).hashBits, 0x03);
  EXPECT_EQ(splitFunctionFlags(0x0310).hashBits, 0x83);
  EXPECT_EQ(splitFunctionFlags(0x0010).hashBits, 0x80);
}

// The high nibble is the required mode and the low nibble the file's mode, so 0x23 splits into 2
// and 3.
TEST(SmallRecords, CaseModeSplit) {
  EXPECT_EQ(splitCaseMode(0x23).required, 2);
  EXPECT_EQ(splitCaseMode(0x23).fileMode, 3);
  EXPECT_EQ(splitCaseMode(0x10).required, 1);
  EXPECT_EQ(splitCaseMode(0x10).fileMode, 0);
}

// Consecutive numbers are four bytes apart: offset = -0x15 - 4 × n, so 304 gives -0x15 - 0x4C0 =
// -0x4D5.
TEST(SmallRecords, RuntimeGlobalOffsets) {
  EXPECT_EQ(runtimeGlobalOffset(304), -0x4d5);  // the runtime error function
  EXPECT_EQ(runtimeGlobalOffset(0), -0x15);
}

// ---- shapes of real objects ----

namespace shapes {

using lisp::lispval;
using lisp::Tag;

constexpr lispval kNil = 0x1005;  // compared, never read

// Eight zeroed, 8-byte-aligned words that `wordOf` turns into a value with the chosen tag;
// `shapeOf` reads only the first two words here.
struct Object {
  alignas(8) std::array<uint32_t, 8> words{};
  lispval word(Tag tag) { return lisp::wordOf(words.data(), tag); }
};

TEST(Shapes, ReadFromTagsAndHeaders) {
  struct Case {
    const char* name;
    std::array<uint32_t, 2> firstWords;
    Tag tag;
    Shape shape;
    uint32_t slots;
  };
  // The low byte of the first word picks the shape. Counts come from bits 16 and up for functions
  // and closures, from bits 8 and up for header-length vectors, and from the second word's fixnum
  // for type 112. Among closures, 0x20 at bit 8 makes a macro, but 0x10 does not. Under the symbol
  // tag, 7 is a symbol and 0x87 is not.
  const Case cases[] = {
      {"function with 3 constants", {8 | (3u << 16), 0}, Tag::Other, Shape::Function, 3},
      {"closure with 2 slots", {9 | (2u << 16), 0}, Tag::Other, Shape::Closure, 2},
      {"macro closure", {9 | (0x20u << 8), 0}, Tag::Other, Shape::Macro, 0},
      {"special-form closure", {9 | (0x10u << 8), 0}, Tag::Other, Shape::Closure, 0},
      {"code vector", {108 | (12u << 8), 0}, Tag::Other, Shape::CodeVector, 0},
      {"pure code vector", {99 | (12u << 8), 0}, Tag::Other, Shape::CodeVector, 0},
      {"simple vector", {112, lisp::makeFixnum(5)}, Tag::Other, Shape::ValueVector, 5},
      {"header-length vector", {96 | (4u << 8), 0}, Tag::Other, Shape::ValueVector, 4},
      {"array header", {64, 0}, Tag::Other, Shape::ArrayHeader, 0},
      {"flagged array header", {210, 0}, Tag::Other, Shape::ArrayHeader, 0},
      {"string", {117, lisp::makeFixnum(5)}, Tag::Other, Shape::Other, 0},
      {"double float", {17, 0}, Tag::Other, Shape::Other, 0},
      {"symbol", {7, 0}, Tag::Symbol, Shape::Symbol, 0},
      {"locative", {0x87, 0}, Tag::Symbol, Shape::Other, 0},
      {"cons", {1, 2}, Tag::Cons, Shape::Cons, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object object;
    object.words[0] = c.firstWords[0];
    object.words[1] = c.firstWords[1];
    const ValueShape value = shapeOf(kNil, object.word(c.tag));
    EXPECT_EQ(value.shape, c.shape);
    EXPECT_EQ(value.slots, c.slots);
  }
  // Nil is recognized by comparing against the `kNil` passed in. Fixnums and characters are
  // immediates and fall into `Other`.
  EXPECT_EQ(shapeOf(kNil, kNil).shape, Shape::Nil);
  EXPECT_EQ(shapeOf(kNil, lisp::makeFixnum(3)).shape, Shape::Other);
  EXPECT_EQ(shapeOf(kNil, lisp::makeCharacter('a')).shape, Shape::Other);
}

}  // namespace shapes

}  // namespace
