// The matrix-file writer, checked through the independent reader: variables
// are built here by hand, as the logger leaves them after a run, and the file
// that stopDataLogging writes is read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "qmf_reader.h"
#include "sim/logging/data_logging.h"
#include "sim/logging/log_memory.h"
#include "sim/logging/qmf_format.h"
#include "sim/logging/qmf_writer.h"
#include "sim/logging/scratch_file.h"
#include "temp_directory.h"
#include "test_allocator.h"
#include "testing/captured_output.h"
#include "testing/temp_path.h"

namespace sim {
namespace {

using qmf_test::parseQmfFile;
using qmf_test::QmfArray;
using qmf_test::QmfFile;
using qmf_test::readFileBytes;

// ---------------------------------------------------------------------------
// Hand-made variables

struct TypeInfo {
  // The logger's own type code for the variable; the cases table further down pairs each code with
  // the element type the reader reports, for example 0 with 9.
  int32_t dataType;
  // Bytes per element; makeVariable multiplies it into the buffer size and appendSample into the
  // size of one row.
  int32_t elementSize;
  // Class written to the file; for example, a variable given class 99 cannot be written at all.
  int32_t classId;  // in the file
  // Nonzero only in kBoolean, which otherwise shares class 9 and one-byte elements with kUint8;
  // the reader then reports the array as logical.
  int32_t logicalFlag;
};
constexpr TypeInfo kDouble{0, 8, 6, 0};
constexpr TypeInfo kSingle{1, 4, 7, 0};
constexpr TypeInfo kInt8{2, 1, 8, 0};
constexpr TypeInfo kUint8{3, 1, 9, 0};
constexpr TypeInfo kInt16{4, 2, 10, 0};
constexpr TypeInfo kUint16{5, 2, 11, 0};
constexpr TypeInfo kInt32{6, 4, 12, 0};
constexpr TypeInfo kUint32{7, 4, 13, 0};
constexpr TypeInfo kBoolean{8, 1, 9, 0x200};

// A variable with a buffer of `nRows` rows of one sample each, allocated
// through the logger's allocator so that the logger can free it.
LogVariable* makeVariable(const char* name, TypeInfo type, int32_t nRows,
                          const std::vector<int32_t>& dims, bool complex = false) {
  // Every piece is taken from logAllocate because stopDataLogging frees the variable and its
  // buffers, even when writing fails.
  auto* v = static_cast<LogVariable*>(logAllocate(sizeof(LogVariable)));
  std::strncpy(v->name, name, sizeof v->name - 1);
  v->nRows = nRows;
  // Columns are the product of all dimensions: {2, 3} gives 6 and {2, 2, 2} gives 8, so one row
  // holds one whole sample.
  v->nCols = std::accumulate(dims.begin(), dims.end(), 1, std::multiplies<>());
  v->nDims = static_cast<int32_t>(dims.size());
  // With fewer than three dimensions the inline storage is enough; the cube {2, 2, 2} needs an
  // allocated array of 4 bytes per dimension.
  v->dims = v->nDims < 3 ? v->inlineDims : static_cast<int32_t*>(logAllocate(4 * dims.size()));
  std::copy(dims.begin(), dims.end(), v->dims);
  // The count is widened to size_t before multiplying; a 4-row {2, 3} double buffer takes 4 × 6 ×
  // 8 = 192 bytes.
  const std::size_t bytes = std::size_t(nRows) * v->nCols * type.elementSize;
  v->re = logAllocate(bytes);
  // The imaginary buffer mirrors the real one in size and is allocated only for complex variables;
  // otherwise im stays as allocated.
  if (complex) v->im = logAllocate(bytes);
  v->dataType = type.dataType;
  v->elementSize = type.elementSize;
  v->classId = type.classId;
  v->logicalFlag = type.logicalFlag;
  v->complexFlag = complex ? 0x800 : 0;
  v->frameSize = 1;
  v->decimation = 1;
  v->numHits = -1;
  return v;
}

// Stores one sample in the circular buffer as the logger does.
void appendSample(LogVariable* v, const void* re, const void* im = nullptr) {
  // One row is one sample, nCols × elementSize bytes; a two-column double row is 16 bytes.
  const std::size_t rowBytes = std::size_t(v->nCols) * v->elementSize;
  std::memcpy(static_cast<char*>(v->re) + v->rowIdx * rowBytes, re, rowBytes);
  if (im != nullptr) std::memcpy(static_cast<char*>(v->im) + v->rowIdx * rowBytes, im, rowBytes);
  // On reaching nRows the index returns to 0 and wrapped counts one more turn. Five samples into
  // four rows leave rowIdx 1 and wrapped 1, while exactly four leave rowIdx 0 and wrapped 1.
  if (++v->rowIdx == v->nRows) {
    v->rowIdx = 0;
    ++v->wrapped;
  }
}

template <class T>
void appendValues(LogVariable* v, std::vector<T> re, std::vector<T> im = {}) {
  // A wrong count fails the test and returns from this void helper before anything is copied, so a
  // short vector never writes a partial row.
  ASSERT_EQ(re.size(), std::size_t(v->nCols));
  // An empty im passes null, so only the real buffer receives the sample.
  appendSample(v, re.data(), im.empty() ? nullptr : im.data());
}

LogMatrix charMatrix(const char* text) {
  LogMatrix m{};
  // Every label matrix carries the same name, the field it fills in the signals structure.
  std::strncpy(m.name, "label", sizeof m.name);
  const int32_t n = static_cast<int32_t>(std::strlen(text));
  // Empty text yields zero rows and zero columns, which the structure test reads back as a 0 × 0
  // array.
  m.nRows = n > 0 ? 1 : 0;
  m.nCols = n;
  m.nDims = 1;
  m.inlineDims[0] = n;
  // Two bytes per character under class 4; each character is widened to a 16-bit unit in the loop
  // below.
  m.elementSize = 2;
  m.classId = 4;
  m.re = logAllocate(2 * n);
  for (int32_t k = 0; k < n; ++k) static_cast<uint16_t*>(m.re)[k] = text[k];
  return m;
}

LogMatrix doubleRow(const char* name, std::vector<double> values) {
  LogMatrix m{};
  // A 1 × n row of doubles under class 6, used for each signal's dimensions field.
  std::strncpy(m.name, name, sizeof m.name);
  m.nRows = 1;
  m.nCols = static_cast<int32_t>(values.size());
  m.nDims = 1;
  m.inlineDims[0] = m.nCols;
  m.elementSize = 8;
  m.classId = 6;
  m.re = logAllocate(8 * values.size());
  std::memcpy(m.re, values.data(), 8 * values.size());
  return m;
}

// Matrices made by value point their dimensions at their own inline pair
// once they sit in their array.
void settleDims(LogMatrix* array, int count) {
  // The inline dimensions move with every copy, so the pointer may only be set once the matrix
  // sits at its final place in the array; setting it before the assignment would leave it aimed at
  // the temporary.
  for (int k = 0; k < count; ++k) array[k].dims = array[k].inlineDims;
}

// A logging state that owns the variables given to it.
class LogRun {
 public:
  // The state is handed to stopDataLogging, which frees it together with every listed variable.
  LogRun() { setup_.state = static_cast<LoggingState*>(logAllocate(sizeof(LoggingState))); }
  // Stopping with a path in a missing directory takes the open-failure path, which still frees
  // everything a test left unstopped; after an explicit stop it does nothing.
  ~LogRun() { stop("/nonexistent-dir/never.qmf"); }  // frees what a test left

  LogVariable* add(LogVariable* v) {
    // Walking to the tail keeps insertion order, and the tests rely on the file listing variables
    // in that same order.
    LogVariable** tail = &setup_.state->logVariableList;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = v;
    return v;
  }
  StructLogVariable* add(StructLogVariable* s) {
    StructLogVariable** tail = &setup_.state->structLogVariableList;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = s;
    return s;
  }

  void stop(const char* fileName) {
    // stopDataLogging clears the state, so a second stop, including the destructor's, returns
    // here.
    if (setup_.state == nullptr) return;
    testing_support::captureStderr();
    stopDataLogging(fileName, &setup_);
    // Messages from every stop are appended, so errors() shows all that a test provoked.
    errors_ += testing_support::capturedStderr();
  }
  // stop() with standard output captured too.
  std::string stopCapturingOutput(const char* fileName) {
    // Standard output is captured around stop, which itself captures standard error, so each
    // stream lands in its own string.
    testing_support::captureStdout();
    stop(fileName);
    return testing_support::capturedStdout();
  }

  // True once stopDataLogging has cleared the state, whether or not a file was written.
  bool stopped() const { return setup_.state == nullptr; }
  const std::string& errors() const { return errors_; }

 private:
  LoggingSetup setup_{};
  std::string errors_;
};

class QmfFileTest : public TempDirectoryTest {
 protected:
  // Parsing with the separate reader checks the writer against an independent notion of the format
  // rather than against itself.
  static QmfFile readBack(const char* name) { return parseQmfFile(readFileBytes(name)); }
};

std::vector<uint8_t> expectedHeader() {
  // The text is padded with spaces to 124 bytes.
  std::string text = "QUOMAX 5.0 QMF-file";
  text.resize(124, ' ');
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // Four fixed bytes bring the header to its 128 bytes.
  for (uint8_t b : {0x00, 0x01, 0x49, 0x4D}) bytes.push_back(b);
  return bytes;
}

// ---------------------------------------------------------------------------
// Layout of header and elements

TEST_F(QmfFileTest, OneByOneDoubleIsTheSixtyFourByteElementAfterTheHeader) {
  LogRun run;
  appendValues<double>(run.add(makeVariable("t", kDouble, 1, {1})), {2.5});
  // A successful write prints one line and a blank line on standard output.
  EXPECT_EQ(run.stopCapturingOutput("out.qmf"), "** created out.qmf **\n\n");
  EXPECT_EQ(run.errors(), "");

  const std::vector<uint8_t> bytes = readFileBytes("out.qmf");
  // 128 header bytes plus one element: 8 bytes of tag and size and 56 bytes after them.
  ASSERT_EQ(bytes.size(), 128u + 64u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 128), expectedHeader());
  uint32_t words[14];
  std::memcpy(words, &bytes[128], sizeof words);
  // The fourteen words cover the element's first 56 bytes counted from its tag. The second word,
  // 56, is the byte count after tag and size, so the double occupies element bytes 56 to 63 and
  // the element ends at 8 + 56 = 64.
  const uint32_t expectedWords[14] = {14, 56, 6, 8, 6, 0, 5, 8, 1, 1, 0x00010001, 't', 9, 8};
  for (int k = 0; k < 14; ++k) EXPECT_EQ(words[k], expectedWords[k]) << "word " << k;
  double value;
  std::memcpy(&value, &bytes[128 + 56], 8);
  EXPECT_EQ(value, 2.5);
}

TEST_F(QmfFileTest, HeaderWriterProducesExactlyTheHeaderBytes) {
  // A temporary stream, so the header writer can be tested alone without a logging state.
  std::FILE* file = testing_support::processTempStream();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(writeQmfFileHeader(file), 0);
  std::vector<uint8_t> bytes(200);
  std::rewind(file);
  // Up to 200 bytes are requested and the vector is cut to what was read, so a header longer or
  // shorter than 128 bytes shows as a mismatch.
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
  std::fclose(file);
  EXPECT_EQ(bytes, expectedHeader());
}

TEST_F(QmfFileTest, NamesOfFourCharactersAreSmallElementsAndOfFiveArePadded) {
  LogRun run;
  appendValues<double>(run.add(makeVariable("abcd", kDouble, 1, {1})), {1.0});
  appendValues<double>(run.add(makeVariable("abcde", kDouble, 1, {1})), {2.0});
  run.stopCapturingOutput("out.qmf");

  const std::vector<uint8_t> bytes = readFileBytes("out.qmf");
  uint32_t firstSize, secondSize;
  // Each element's size word sits 4 bytes after its start; the first element starts right after
  // the header.
  std::memcpy(&firstSize, &bytes[128 + 4], 4);
  // The second element starts after the header, the first element's 8 bytes of tag and size and
  // its firstSize bytes.
  std::memcpy(&secondSize, &bytes[128 + 8 + firstSize + 4], 4);
  EXPECT_EQ(firstSize, 56u);                 // name in 8 bytes
  EXPECT_EQ(secondSize, 56u + 8u);           // tag, 5 bytes, 3 zero bytes
  const QmfFile file = readBack("out.qmf");  // the reader checks both forms
  ASSERT_EQ(file.variables.size(), 2u);
  EXPECT_EQ(file.variables[0].name, "abcd");
  EXPECT_EQ(file.variables[1].name, "abcde");
}

TEST_F(QmfFileTest, TwoColumnSignalIsWrittenColumnAfterColumn) {
  LogRun run;
  // The buffer has ten rows but only three are filled, and the written array holds just those.
  LogVariable* v = run.add(makeVariable("position", kDouble, 10, {2}));
  appendValues<double>(v, {1, 10});
  appendValues<double>(v, {2, 20});
  appendValues<double>(v, {3, 30});
  run.stopCapturingOutput("out.qmf");

  const QmfFile file = readBack("out.qmf");
  const QmfArray& a = file.variables.at(0);
  EXPECT_EQ(a.name, "position");
  EXPECT_EQ(a.classId, 6u);
  EXPECT_EQ(a.dataType, 9u);
  EXPECT_EQ(a.dims, (std::vector<int32_t>{3, 2}));  // only the rows that were logged
  // Column-major order: the first column's three samples come first, then the second column's.
  EXPECT_EQ(a.realAs<double>(), (std::vector<double>{1, 2, 3, 10, 20, 30}));
}

TEST_F(QmfFileTest, MatrixSignalsGetOnePagePerSample) {
  LogRun run;
  // Each 2 × 3 sample becomes one page, so two samples give a trailing dimension of 2.
  LogVariable* matrix = run.add(makeVariable("m2x3", kDouble, 4, {2, 3}));
  appendValues<double>(matrix, {1, 2, 3, 4, 5, 6});
  appendValues<double>(matrix, {7, 8, 9, 10, 11, 12});
  // A three-dimensional signal logged once gets a trailing page dimension of 1, shown as {2, 2, 2,
  // 1}.
  LogVariable* cube = run.add(makeVariable("cube", kInt16, 1, {2, 2, 2}));
  appendValues<int16_t>(cube, {1, 2, 3, 4, 5, 6, 7, 8});
  run.stopCapturingOutput("out.qmf");

  const QmfFile file = readBack("out.qmf");
  ASSERT_EQ(file.variables.size(), 2u);
  EXPECT_EQ(file.variables[0].dims, (std::vector<int32_t>{2, 3, 2}));
  EXPECT_EQ(file.variables[0].realAs<double>(),
            (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(file.variables[1].dims, (std::vector<int32_t>{2, 2, 2, 1}));
  EXPECT_EQ(file.variables[1].classId, 10u);
  EXPECT_EQ(file.variables[1].realAs<int16_t>(), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(QmfFileTest, ComplexDataCarriesBothPartsInColumnOrder) {
  LogRun run;
  // A complex two-column signal in a three-row buffer, filled with two samples so it never wraps.
  LogVariable* v = run.add(makeVariable("z", kDouble, 3, {2}, true));
  appendValues<double>(v, {1, 2}, {-1, -2});
  appendValues<double>(v, {3, 4}, {-3, -4});
  run.stopCapturingOutput("out.qmf");

  const QmfFile file = readBack("out.qmf");
  const QmfArray& a = file.variables.at(0);
  EXPECT_TRUE(a.complex);
  EXPECT_EQ(a.dims, (std::vector<int32_t>{2, 2}));
  // Both the real and the imaginary parts are turned to column order: rows {1, 2} and {3, 4}
  // become 1, 3, 2, 4.
  EXPECT_EQ(a.realAs<double>(), (std::vector<double>{1, 3, 2, 4}));
  EXPECT_EQ(a.imagAs<double>(), (std::vector<double>{-1, -3, -2, -4}));
}

TEST_F(QmfFileTest, EachDataTypeGetsItsClassAndElementType) {
  struct Case {
    const char* name;
    TypeInfo type;
    uint32_t classId;
    uint32_t elementType;
    bool logical;
  };
  // Each row gives the logger's type and the class, element type and logical mark the reader must
  // report for it.
  const Case cases[] = {{"d", kDouble, 6, 9, false},   {"s", kSingle, 7, 7, false},
                        {"i8", kInt8, 8, 1, false},    {"u8", kUint8, 9, 2, false},
                        {"i16", kInt16, 10, 3, false}, {"u16", kUint16, 11, 4, false},
                        {"i32", kInt32, 12, 5, false}, {"u32", kUint32, 13, 6, false},
                        {"flag", kBoolean, 9, 2, true}};
  LogRun run;
  for (const Case& c : cases) {
    LogVariable* v = run.add(makeVariable(c.name, c.type, 1, {1}));
    // The IEEE 754 bit patterns of 1.0 as double and single, and plain 1 for the integer and
    // boolean types, so every variable holds the value one.
    const uint64_t one = c.type.dataType == 0   ? 0x3FF0000000000000ull
                         : c.type.dataType == 1 ? 0x3F800000u
                                                : 1u;
    // appendSample copies only the first elementSize bytes of this 64-bit word, which on a
    // little-endian host are its low bytes holding the value.
    appendSample(v, &one);
  }
  run.stopCapturingOutput("out.qmf");

  const QmfFile file = readBack("out.qmf");
  ASSERT_EQ(file.variables.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const QmfArray& a = file.variables[k];
    EXPECT_EQ(a.name, cases[k].name);
    EXPECT_EQ(a.classId, cases[k].classId) << a.name;
    EXPECT_EQ(a.dataType, cases[k].elementType) << a.name;
    EXPECT_EQ(a.logical, cases[k].logical) << a.name;
    // One sample of one element, so each real part is exactly one element's bytes long.
    EXPECT_EQ(a.real.size(), std::size_t(cases[k].type.elementSize)) << a.name;
  }
  // The boolean is written as a single byte holding 1.
  EXPECT_EQ(file.variables.back().real, std::vector<uint8_t>{1});
}

// ---------------------------------------------------------------------------
// Circular buffers

TEST_F(QmfFileTest, WrappedBufferComesBackOldestFirst) {
  LogRun run;
  LogVariable* v = run.add(makeVariable("w", kDouble, 4, {2}));
  // The fifth sample lands on row 0 and leaves the index at row 1, which now holds the oldest
  // sample.
  for (double k = 0; k < 5; ++k) appendValues<double>(v, {k, 100 + k});  // rowIdx 1
  const std::string output = run.stopCapturingOutput("out.qmf");

  EXPECT_EQ(output,
            "*** Log variable w has wrapped 1 times\n    using a circular buffer of size 4\n"
            "** created out.qmf **\n\n");
  const QmfFile file = readBack("out.qmf");
  const QmfArray& a = file.variables.at(0);
  EXPECT_EQ(a.dims, (std::vector<int32_t>{4, 2}));
  // The rows are rotated to start at rowIdx, giving samples 1 to 4 oldest first, and the second
  // column follows the first.
  EXPECT_EQ(a.realAs<double>(), (std::vector<double>{1, 2, 3, 4, 101, 102, 103, 104}));
}

TEST_F(QmfFileTest, SampleCountBeyond32BitsStillWritesTheWholeBuffer) {
  LogRun run;
  LogVariable* v = run.add(makeVariable("w", kDouble, 4, {1}));
  for (double k = 0; k < 5; ++k) appendValues<double>(v, {k});  // rowIdx 1
  // 2^30 turns of a four-row buffer stand for 2^32 samples, a count past what 32 bits can hold;
  // the report still prints the turns and the whole buffer is still written.
  v->wrapped = 1 << 30;                                         // as after more than 2^32 samples
  EXPECT_EQ(
      run.stopCapturingOutput("out.qmf"),
      "*** Log variable w has wrapped 1073741824 times\n    using a circular buffer of size 4\n"
      "** created out.qmf **\n\n");
  const QmfFile file = readBack("out.qmf");
  const QmfArray& a = file.variables.at(0);
  EXPECT_EQ(a.dims, (std::vector<int32_t>{4, 1}));
  EXPECT_EQ(a.realAs<double>(), (std::vector<double>{1, 2, 3, 4}));
}

TEST_F(QmfFileTest, WrapReportsAndRowOrderRotation) {
  struct Case {
    int samples;
    std::vector<double> expected;  // oldest first
    const char* report;
  };
  // Twelve samples into five rows leave rowIdx 2 and wrapped 2, so the oldest kept sample is 7 on
  // row 2. Five samples wrap exactly once, back onto row 0, and three never wrap.
  const Case cases[] = {
      {12,
       {7, 8, 9, 10, 11},
       "*** Log variable w has wrapped 2 times\n"
       "    using a circular buffer of size 5\n"},
      {5, {0, 1, 2, 3, 4}, ""},  // wrapped once onto row 0: nothing lost, nothing said
      {3, {0, 1, 2}, ""},
  };
  for (const Case& c : cases) {
    LogRun run;
    LogVariable* v = run.add(makeVariable("w", kDouble, 5, {1}));
    // A 2 x 1 matrix signal keeps row order in the buffer while it is rotated.
    LogVariable* m = run.add(makeVariable("m", kInt32, 5, {2, 1}));
    // Both variables are fed in step, so the matrix signal's pages must rotate the same way as the
    // scalar's rows.
    for (int k = 0; k < c.samples; ++k) {
      appendValues<double>(v, {double(k)});
      appendValues<int32_t>(m, {k, -k});
    }
    const std::string output = run.stopCapturingOutput("out.qmf");
    // Only the start of the output is compared, since the line reporting the created file follows
    // the report.
    EXPECT_EQ(output.substr(0, std::strlen(c.report)), c.report) << c.samples;
    const QmfFile file = readBack("out.qmf");
    EXPECT_EQ(file.variables.at(0).realAs<double>(), c.expected) << c.samples;
    std::vector<int32_t> pages;
    // Each kept sample k becomes one 2 × 1 page holding k and -k, oldest first.
    for (double k : c.expected) {
      pages.push_back(int32_t(k));
      pages.push_back(-int32_t(k));
    }
    EXPECT_EQ(file.variables.at(1).dims, (std::vector<int32_t>{2, 1, int32_t(c.expected.size())}));
    EXPECT_EQ(file.variables.at(1).realAs<int32_t>(), pages) << c.samples;
  }
}

TEST_F(QmfFileTest, DefaultBufferSizeWrapAdvisesTheBufferSizeNeeded) {
  LogRun run;
  LogVariable* v = run.add(makeVariable("d", kDouble, 2, {1}));
  // With this flag set, a wrap report also advises the buffer size that would have held every
  // sample.
  v->usingDefaultBufferSize = 1;
  for (double k = 0; k < 3; ++k) appendValues<double>(v, {k});
  // Three samples went into a two-row buffer, and the advised size is 3, the number of samples
  // logged.
  EXPECT_EQ(run.stopCapturingOutput("out.qmf"),
            "*** Log variable d has wrapped 1 times\n    using a circular buffer of size 2\n"
            "*** To avoid wrapping, explicitly specify a\n    buffer size of 3 in your Blocvane "
            "model\n    by adding OPTS=\"-DDEFAULT_BUFFER_SIZE=3\"\n    as an argument to the "
            "ConfigSet MakeCommand\n    parameter\n"
            "** created out.qmf **\n\n");
}

// ---------------------------------------------------------------------------
// Which variables are written, and when the file stays

TEST_F(QmfFileTest, EmptyVariableListLeavesNoFileAndNoMessage) {
  LogRun run;
  // With nothing to write there is no message at all, not even the line about a created file.
  EXPECT_EQ(run.stopCapturingOutput("out.qmf"), "");
  EXPECT_EQ(run.errors(), "");
  EXPECT_TRUE(run.stopped());
  EXPECT_FALSE(exists("out.qmf"));
}

TEST_F(QmfFileTest, VariablesWithoutSamplesAreLeftOut) {
  LogRun run;
  // A variable that never received a sample is left out of the file.
  run.add(makeVariable("never", kDouble, 4, {3}));
  appendValues<double>(run.add(makeVariable("once", kDouble, 4, {1})), {7});
  run.stopCapturingOutput("out.qmf");
  const QmfFile file = readBack("out.qmf");
  ASSERT_EQ(file.variables.size(), 1u);
  EXPECT_EQ(file.variables[0].name, "once");

  LogRun onlyEmpty;
  onlyEmpty.add(makeVariable("never", kDouble, 4, {3}));
  // When every variable is empty, no file appears and nothing is printed.
  EXPECT_EQ(onlyEmpty.stopCapturingOutput("empty.qmf"), "");
  EXPECT_FALSE(exists("empty.qmf"));
}

// ---------------------------------------------------------------------------
// Structure variables

// A structure variable with logged time and two signals (values, dimensions
// and label fields), built by hand.
StructLogVariable* makeStructVariable() {
  // Allocated through logAllocate like every variable, so stopDataLogging frees the whole
  // structure.
  auto* s = static_cast<StructLogVariable*>(logAllocate(sizeof(StructLogVariable)));
  std::strcpy(s->name, "sigs");
  // Two fields in the written structure, time and signals, since logTime is set.
  s->numActiveFields = 2;
  s->logTime = 1;
  s->time = makeVariable("time", kDouble, 4, {1});
  SignalsStructure& signals = s->signals;
  signals.numSignals = 2;
  // Each signal carries the three fields values, dimensions and label.
  signals.numActiveFields = 3;
  signals.fieldNames = signalsFieldNameTable(false, false);
  LogVariable* first = makeVariable("values", kDouble, 4, {1});
  // The second signal hangs on the first one's next, so list order gives the signals' index order.
  first->next = makeVariable("values", kInt16, 4, {2});
  signals.values = first;
  // One dimensions matrix and one label matrix per signal, in arrays matching numSignals.
  signals.dimensions = static_cast<LogMatrix*>(logAllocate(2 * sizeof(LogMatrix)));
  signals.dimensions[0] = doubleRow("dimensions", {1});
  signals.dimensions[1] = doubleRow("dimensions", {2});
  signals.label = static_cast<LogMatrix*>(logAllocate(2 * sizeof(LogMatrix)));
  signals.label[0] = charMatrix("speed");
  signals.label[1] = charMatrix("");
  // Run only after the assignments above, which copied each matrix into its final place.
  settleDims(signals.dimensions, 2);
  settleDims(signals.label, 2);
  // Three samples each into four-row buffers, so nothing wraps.
  for (int k = 0; k < 3; ++k) {
    appendValues<double>(s->time, {0.5 * k});
    appendValues<double>(first, {10.0 * k});
    appendValues<int16_t>(first->next, {int16_t(k), int16_t(-k)});
  }
  return s;
}

TEST_F(QmfFileTest, StructureVariableHoldsTimeAndASignalsArray) {
  LogRun run;
  run.add(makeStructVariable());
  run.stopCapturingOutput("out.qmf");
  EXPECT_EQ(run.errors(), "");

  const QmfFile file = readBack("out.qmf");
  const QmfArray& s = file.variables.at(0);
  EXPECT_EQ(s.name, "sigs");
  // Class 2 marks the structure, held as a 1 × 1 array.
  EXPECT_EQ(s.classId, 2u);
  EXPECT_EQ(s.dims, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(s.fieldNames, (std::vector<std::string>{"time", "signals"}));
  EXPECT_EQ(s.field(0, "time").realAs<double>(), (std::vector<double>{0, 0.5, 1}));

  const QmfArray& signals = s.field(0, "signals");
  EXPECT_EQ(signals.name, "signals");
  // A 1 × 2 structure array, one element per signal.
  EXPECT_EQ(signals.dims, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(signals.fieldNames, (std::vector<std::string>{"values", "dimensions", "label"}));
  EXPECT_EQ(signals.field(0, "values").realAs<double>(), (std::vector<double>{0, 10, 20}));
  // The two-column int16 signal keeps only its three logged rows, written column after column.
  EXPECT_EQ(signals.field(1, "values").dims, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(signals.field(1, "values").realAs<int16_t>(),
            (std::vector<int16_t>{0, 1, 2, 0, -1, -2}));
  EXPECT_EQ(signals.field(1, "dimensions").realAs<double>(), std::vector<double>{2});
  EXPECT_EQ(signals.field(0, "label").classId, 4u);
  EXPECT_EQ(signals.field(0, "label").realAs<uint16_t>(),
            (std::vector<uint16_t>{'s', 'p', 'e', 'e', 'd'}));
  // The empty label comes back as a 0 × 0 array.
  EXPECT_EQ(signals.field(1, "label").dims, (std::vector<int32_t>{0, 0}));
}

TEST_F(QmfFileTest, InconsistentSignalsStructureIsRefusedNotReadPastItsArrays) {
  LogRun run;
  StructLogVariable* s = run.add(makeStructVariable());
  // The count now exceeds both the field-name table and the per-signal arrays.
  s->signals.numActiveFields = 6;  // more fields than the table has
  run.stopCapturingOutput("out.qmf");
  // The structure is refused before its arrays are read past their ends, and no file is kept.
  EXPECT_EQ(run.errors(), "*** Error writing structure log variable sigs to file out.qmf");
  EXPECT_FALSE(exists("out.qmf"));
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(QmfFileTest, StructuresAreStillPreparedAfterAMatrixVariableFails) {
  LogRun run;
  // The writer has no element type for class 99, so this variable cannot be written.
  constexpr TypeInfo kNoFileClass{0, 8, 99, 0};  // a class the writer has no element type for
  appendValues<double>(run.add(makeVariable("bad", kNoFileClass, 1, {1})), {1});
  StructLogVariable* s = run.add(makeStructVariable());
  // Three samples from makeStructVariable plus these two make five in four rows, so the time
  // buffer wraps once.
  for (double t : {1.5, 2.0}) appendValues<double>(s->time, {t});  // 5 samples in 4 rows
  const std::string output = run.stopCapturingOutput("out.qmf");
  EXPECT_EQ(run.errors(), "*** Error writing log variable bad to file out.qmf");
  // The wrap report shows the structure was still prepared, rotation included, after the first
  // variable failed; only the file was given up.
  EXPECT_EQ(output,
            "*** Log variable time has wrapped 1 times\n    using a circular buffer of size 4\n");
  // A failed write leaves no partial file behind.
  EXPECT_FALSE(exists("out.qmf"));
}

TEST_F(QmfFileTest, UnopenableFileIsReportedAndEverythingFreed) {
  LogRun run;
  appendValues<double>(run.add(makeVariable("t", kDouble, 1, {1})), {1});
  // Plain stop leaves standard output uncaptured; only standard error is checked here.
  run.stop("missing-dir/out.qmf");
  EXPECT_EQ(run.errors(), "*** Error opening missing-dir/out.qmf\n");
  // Even when the file cannot be opened, the whole logging state is freed.
  EXPECT_TRUE(run.stopped());
}

// The matrix file opens onto the full device (handed over as an open file,
// so the writer never has the device's name): every write fails, and the
// failed file is removed by its own name.
std::FILE* openFullDevice(const char*) {
  // Writes to the full device fail for lack of space, so every attempt to flush reaches the writer
  // as an error.
  const int fd = open("/dev/full", O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // If wrapping the descriptor in a stream fails, it is closed here so it is not left open.
  std::FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) close(fd);
  return file;
}

class FullDiskTest : public QmfFileTest {
 protected:
  void SetUp() override {
    QmfFileTest::SetUp();
    struct stat status;
    // Without a character device at that path the tests skip instead of failing.
    if (stat("/dev/full", &status) != 0 || !S_ISCHR(status.st_mode))
      GTEST_SKIP() << "no full device";
    // From here on the writer gets its matrix file from openFullDevice instead of opening the
    // named path itself.
    setScratchFileOpener(openFullDevice);
  }
};

TEST_F(FullDiskTest, SmallFileFailingOnlyAtCloseIsReportedAndRemoved) {
  LogRun run;
  appendValues<double>(run.add(makeVariable("t", kDouble, 1, {1})), {1});
  // No line about a created file is printed when writing fails.
  EXPECT_EQ(run.stopCapturingOutput("out.qmf"), "");  // no "created" line
  EXPECT_EQ(run.errors(), "*** Error writing to out.qmf");
  // The failed file is removed by its name, so the directory is left empty.
  EXPECT_EQ(filesLeft(), std::vector<std::string>{});
}

TEST_F(FullDiskTest, LargeVariableFailingMidElementIsReportedAndRemoved) {
  LogRun run;
  // 4096 doubles, 32768 bytes of data, enough that the failure shows while the element is still
  // being written rather than only at close.
  LogVariable* v = run.add(makeVariable("big", kDouble, 4096, {1}));
  for (int k = 0; k < 4096; ++k) appendValues<double>(v, {double(k)});
  EXPECT_EQ(run.stopCapturingOutput("out.qmf"), "");
  EXPECT_EQ(run.errors(), "*** Error writing log variable big to file out.qmf");
  EXPECT_EQ(filesLeft(), std::vector<std::string>{});
}

// A link (symbolic or hard) where the matrix file or the transposition's
// temporary file goes is replaced by a new file, never written through: the
// file it names keeps its bytes, a missing target stays missing.
TEST_F(QmfFileTest, LinksOfTheFileNamesAreReplacedNotWrittenThrough) {
  // The target's bytes are kept for comparison after every run.
  const std::string data(3893, 'k');
  std::ofstream("kept.dat") << data;
  const struct {
    const char* kind;
    int (*make)(const char* target, const char* name);
    const char* target;
  } links[] = {
      {"symbolic", symlink, "kept.dat"},
      {"symbolic", symlink, "missing.dat"},
      {"hard", link, "kept.dat"},
  };
  // The output file and the transposition's temporary file, whose name comes from the variable
  // name r as the temporary-file test shows.
  for (const char* linkName : {"out.qmf", "r_dpk_qzh.qzh"}) {
    for (const auto& made : links) {
      SCOPED_TRACE(std::string(made.kind) + " " + linkName + " -> " + made.target);
      // Creating the link needs the name to be free, which the previous pass left it by removing
      // out.qmf and by the writer removing its temporary file.
      ASSERT_EQ(made.make(made.target, linkName), 0);
      LogRun run;
      LogVariable* v = run.add(makeVariable("r", kDouble, 2, {2}));
      appendValues<double>(v, {1, 2});
      appendValues<double>(v, {3, 4});
      {
        // With every allocation failing, the rows are turned through the temporary file, so that
        // name is also exercised.
        test_allocator::FailingAllocator failing(0);  // the transposition goes through its file
        run.stopCapturingOutput("out.qmf");
      }
      EXPECT_EQ(run.errors(), "");
      EXPECT_EQ(readBack("out.qmf").variables.at(0).realAs<double>(),
                (std::vector<double>{1, 3, 2, 4}));
      struct stat status;
      // lstat, not stat, so a surviving symbolic link would be seen as a link rather than as its
      // target.
      ASSERT_EQ(lstat("out.qmf", &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      // A link count of 1 shows a hard link was replaced by a new file, not written into
      // kept.dat's inode.
      EXPECT_EQ(status.st_nlink, 1u);
      EXPECT_FALSE(exists("r_dpk_qzh.qzh"));
      // A dangling symbolic link must not bring its target into being.
      EXPECT_FALSE(exists("missing.dat"));
      EXPECT_EQ(readFileBytes("kept.dat"), std::vector<uint8_t>(data.begin(), data.end()));
      // Removed so the next pass can create its link at the same name.
      std::remove("out.qmf");
    }
  }
}

// What is not a file or a link at the name is not the writer's to remove: it
// stays, and the open fails with its message.
TEST_F(QmfFileTest, ADirectoryOrFifoAtTheNameIsLeftAndReported) {
  const struct {
    const char* kind;
    int (*make)(const char* name);
    bool (*is)(mode_t mode);
  } things[] = {
      {"directory", [](const char* name) { return mkdir(name, 0700); },
       [](mode_t mode) { return S_ISDIR(mode); }},
      {"fifo", [](const char* name) { return mkfifo(name, 0600); },
       [](mode_t mode) { return S_ISFIFO(mode); }},
  };
  for (const auto& thing : things) {
    SCOPED_TRACE(thing.kind);
    // The obstacle is made where the matrix file should go.
    ASSERT_EQ(thing.make("out.qmf"), 0);
    LogRun run;
    appendValues<double>(run.add(makeVariable("t", kDouble, 1, {1})), {1});
    EXPECT_EQ(run.stopCapturingOutput("out.qmf"), "");
    EXPECT_EQ(run.errors(), "*** Error opening out.qmf\n");
    struct stat status;
    ASSERT_EQ(lstat("out.qmf", &status), 0);
    EXPECT_TRUE(thing.is(status.st_mode));
    // std::filesystem::remove deletes an empty directory and a fifo alike, freeing the name for
    // the next pass.
    std::filesystem::remove("out.qmf");
  }
}

TEST_F(QmfFileTest, NoMemoryForTheTurnedCopyGoesThroughATemporaryFile) {
  LogRun run;
  // A single-precision signal of three columns with two of its three rows filled.
  LogVariable* real = run.add(makeVariable("r", kSingle, 3, {3}));
  appendValues<float>(real, {1, 2, 3});
  appendValues<float>(real, {4, 5, 6});
  LogVariable* complex = run.add(makeVariable("c", kInt32, 2, {2}, true));
  appendValues<int32_t>(complex, {1, 2}, {-1, -2});
  appendValues<int32_t>(complex, {3, 4}, {-3, -4});
  // The third sample overwrites row 0 and leaves the index at 1, so row 1, holding {3, 4}, is now
  // the oldest.
  appendValues<int32_t>(complex, {5, 6}, {-5, -6});  // wraps: rows 1, 0 after the turn

  test_allocator::FailingAllocator failing(0);  // every allocation from now on fails
  run.stopCapturingOutput("out.qmf");
  EXPECT_EQ(run.errors(), "");

  const QmfFile file = readBack("out.qmf");
  EXPECT_EQ(file.variables.at(0).dims, (std::vector<int32_t>{2, 3}));
  // Rows {1, 2, 3} and {4, 5, 6} read back column after column as 1, 4, 2, 5, 3, 6.
  EXPECT_EQ(file.variables.at(0).realAs<float>(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // Oldest first, rows {3, 4} then {5, 6}, turned to columns: 3, 5, 4, 6; the imaginary part
  // follows the same order.
  EXPECT_EQ(file.variables.at(1).realAs<int32_t>(), (std::vector<int32_t>{3, 5, 4, 6}));
  EXPECT_EQ(file.variables.at(1).imagAs<int32_t>(), (std::vector<int32_t>{-3, -5, -4, -6}));
  // Only the matrix file remains, so the temporary files were removed after use.
  EXPECT_EQ(filesLeft(), std::vector<std::string>{"out.qmf"});  // temporary files removed
}

TEST_F(QmfFileTest, TemporaryFileThatCannotBeOpenedStopsTheWriting) {
  LogRun run;
  // A slash in the variable name puts the temporary file inside a directory no that does not
  // exist.
  appendValues<double>(run.add(makeVariable("no/dir", kDouble, 2, {2})), {1, 2});
  test_allocator::FailingAllocator failing(0);
  run.stopCapturingOutput("out.qmf");
  // Both the temporary file's open failure and the resulting stop of the writing are reported.
  EXPECT_EQ(run.errors(),
            "*** Error opening no/dir_dpk_qzh.qzh\n"
            "*** Error writing out.qmf due to: unable to open data file\n\n");
  EXPECT_FALSE(exists("out.qmf"));
}

TEST_F(QmfFileTest, MatrixPassRejectsItemKindsItDoesNotKnow) {
  std::FILE* file = testing_support::processTempStream();
  ASSERT_NE(file, nullptr);
  // An item built by hand with no data, passed straight to the item routine.
  QmfItem item{14, 0, nullptr};
  testing_support::captureStderr();
  // Both calls return nonzero, and each prints its own diagnostic, marked @A for the first and @B
  // for the second.
  EXPECT_NE(rt_ProcessQmfItem(file, &item, 0, 0), 0);
  EXPECT_NE(rt_ProcessQmfItem(file, &item, 4, 1), 0);
  EXPECT_EQ(testing_support::capturedStderr(),
            "Unexpected itemKind = DATA_ITEM in rt_ProcessQmfItem @A\n"
            "Unexpected itemKind=4 in rt_ProcessQmfItem @B\n");
  std::fclose(file);
}

}  // namespace
}  // namespace sim
