// The signal logger: buffer sizing, decimation, circular buffers and growth,
// conversions, variable-size signals, structure formats, failures, and whole
// runs of small test-only models whose files are read back with the
// independent reader.
#include "sim/logging/data_logging.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qmf_reader.h"
#include "sim/logging/log_fixup.h"
#include "sim/logging/log_update.h"
#include "sim/logging/log_variables.h"
#include "temp_directory.h"
#include "test_allocator.h"
#include "testing/captured_output.h"

namespace sim {
namespace {

using qmf_test::parseQmfFile;
using qmf_test::QmfArray;
using qmf_test::QmfFile;
using qmf_test::readFileBytes;

constexpr double kInf = std::numeric_limits<double>::infinity();
// A 1 ms sample over 0..20 s gives 20 / 0.001 + 1 = 20001 rows, the figure several size cases
// expect.
constexpr LogRunTiming kTwentySeconds{0.0, 20.0, 0.001};
constexpr LogRunTiming kNoStepSize{0.0, 20.0, 0.0};  // buffers of unknown length grow

// Dimension arrays with one dimension, one element for a scalar and two for a pair. They are also
// used as signal dimensions in the structure tests.
constexpr int32_t kScalar[] = {1};
constexpr int32_t kPair[] = {2};

// Builds a shape with nCols equal to the product of the dimensions, so kPair gives 2 and {3, 2}
// gives 6. It logs every sample at 1 ms and leaves maxRows at 0 from the value-initialised shape,
// which the size cases treat as no row limit.
LogVariableShape shapeOf(const char* name, int32_t dataType = kTypeDouble,
                         const int32_t* dims = kScalar, int32_t nDims = 1) {
  LogVariableShape shape{};
  shape.name = name;
  shape.dataType = dataType;
  shape.nDims = nDims;
  shape.dims = dims;
  shape.nCols = 1;
  for (int32_t d = 0; d < nDims; ++d) shape.nCols *= dims[d];
  shape.decimation = 1;
  shape.sampleTime = 0.001;
  return shape;
}

// A logger whose state holds only the variables a test makes.
class Logger {
 public:
  // nameModifier "none" leaves variable names as given, as the name-modifier test shows. The
  // destructor frees whatever state startDataLogging left in setup_.
  explicit Logger(LogRunTiming timing = kTwentySeconds, const char* nameModifier = "none")
      : timing_(timing) {
    setup_.nameModifier = nameModifier;
    startDataLogging(&setup_, timing.startTime, timing.finalTime, timing.stepSize, &status_);
  }
  ~Logger() { destroyLoggingState(setup_.state); }

  // Passes true where the tests that build variables by hand pass false. Those tests free their
  // variables with destroyLogVariableList themselves, and only variables made through this method
  // appear in the file stop writes.
  LogVariable* add(const LogVariableShape& shape) {
    return createLogVariable(&setup_, timing_, &status_, shape, true);
  }
  StructLogVariable* addStruct(const char* name, const LogSignalDescription* description,
                               bool logTime = true, const char* blockName = nullptr) {
    return createStructLogVariable(&setup_, timing_, &status_, name, logTime, 0, 1, 0.001,
                                   description, blockName);
  }

  // Writes "out.qmf"; returns what went to standard output.
  std::string stop() {
    // Both streams are captured. Standard error goes to errors() and standard output, which holds
    // the wrapping notices and the created-file line, is returned for the test to compare.
    testing_support::captureStdout();
    testing_support::captureStderr();
    stopDataLogging("out.qmf", &setup_);
    errors_ = testing_support::capturedStderr();
    return testing_support::capturedStdout();
  }
  QmfFile stopAndRead() {
    stop();
    return parseQmfFile(readFileBytes("out.qmf"));
  }

  const char* status() const { return status_; }
  const std::string& errors() const { return errors_; }

 private:
  LogRunTiming timing_;
  LoggingSetup setup_{};
  const char* status_ = nullptr;
  std::string errors_;
};

// Tests write "out.qmf" by relative name, and one test checks filesLeft() to see what remains.
class DataLoggingTest : public TempDirectoryTest {};

// Feeds one single-column double per update, in order, through updateLogVariable.
void logDoubles(LogVariable* v, std::initializer_list<double> values) {
  for (double value : values) updateLogVariable(v, &value, false);
}

// ---------------------------------------------------------------------------
// Buffer size

struct SizeCase {
  const char* name;
  LogRunTiming timing;
  double sampleTime;
  int32_t maxRows;
  int32_t decimation;
  int32_t frameSize;  // 0: no frame data
  // Read as the row count, then whether the buffer may grow, then whether the default 1024-row
  // buffer was chosen. The default choice is also the only case that prints a message.
  LogBufferSize expected;
};

// Worked figures: 20 / 0.5 + 1 = 41 rows, and a 5 s start gives 15 / 0.001 + 1 = 15001. Decimation
// 3 gives 20001 / 3 = 6667, and decimation 4 gives 20001 / 4 = 5000.25, rounded up to 5001. Frames
// of 4 give 4 × 20001 = 80004. 1e12 / 0.001 rows is capped at the int32 maximum. Sample time -2
// means twice per run. An unknown step size grows from one row unless a positive limit makes it
// wrap. An infinite or negative final time takes the default 1024, and a zero final time, NaN or a
// tiny negative sample time still gets one row.
const SizeCase kSizeCases[] = {
    {"SampleTimeOfTheStep", kTwentySeconds, 0.001, 0, 1, 0, {20001, 0, 0}},
    {"SampleTimeOfTheStepLimited", kTwentySeconds, 0.001, 100, 1, 0, {100, 0, 0}},
    {"InheritedSampleTime", kTwentySeconds, -1.0, 0, 1, 0, {20001, 0, 0}},
    {"InheritedSampleTimeLimited", kTwentySeconds, -1.0, 500, 1, 0, {500, 0, 0}},
    {"ContinuousSampleTime", kTwentySeconds, 0.0, 0, 1, 0, {20001, 0, 0}},
    {"ContinuousSampleTimeLimited", kTwentySeconds, 0.0, 7, 1, 0, {7, 0, 0}},
    {"ContinuousWithoutStepGrows", kNoStepSize, 0.0, 0, 1, 0, {1, 1, 0}},
    {"ContinuousWithoutStepLimitedWraps", kNoStepSize, 0.0, 7, 1, 0, {7, 0, 0}},
    {"NegativeLimitStillGetsARow", kNoStepSize, 0.0, -5, 1, 0, {1, 1, 0}},
    {"OncePerRun", kTwentySeconds, -2.0, 0, 1, 0, {2, 0, 0}},
    {"OncePerRunLimited", kTwentySeconds, -2.0, 1, 1, 0, {1, 0, 0}},
    {"ExactDivision", kTwentySeconds, 0.5, 0, 1, 0, {41, 0, 0}},
    {"LateStart", {5.0, 20.0, 0.001}, 0.001, 0, 1, 0, {15001, 0, 0}},
    {"DecimationThree", kTwentySeconds, 0.001, 0, 3, 0, {6667, 0, 0}},
    {"DecimationFourRoundsUp", kTwentySeconds, 0.001, 0, 4, 0, {5001, 0, 0}},
    {"FrameRows", kTwentySeconds, 0.001, 0, 1, 4, {80004, 0, 0}},
    {"RowsBeyondInt32AreCapped", {0.0, 1e12, 0.001}, 0.001, 0, 1, 0, {2147483647, 0, 0}},
    {"OpenEndedDefaultBuffer", {0.0, kInf, 0.001}, 0.001, 0, 1, 0, {1024, 0, 1}},
    {"NegativeFinalTimeDefaultBuffer", {0.0, -1.0, 0.001}, 0.001, -1, 1, 0, {1024, 0, 1}},
    {"OpenEndedLimited", {0.0, kInf, 0.001}, 0.001, 300, 1, 0, {300, 0, 0}},
    {"OpenEndedWithoutStepGrows", {0.0, kInf, 0.0}, 0.0, 0, 1, 0, {1, 1, 0}},
    {"ZeroFinalTime", {0.0, 0.0, 0.001}, 0.001, 0, 1, 0, {1, 0, 0}},
    {"ZeroFinalTimeFrame", {0.0, 0.0, 0.001}, 0.001, 0, 1, 4, {4, 0, 0}},
    {"ZeroFinalTimeFrameLimited", {0.0, 0.0, 0.001}, 0.001, 2, 1, 4, {2, 0, 0}},
    {"NaNSampleTimeGetsARow",
     kTwentySeconds,
     std::numeric_limits<double>::quiet_NaN(),
     0,
     1,
     0,
     {1, 0, 0}},
    {"TinyNegativeSampleTimeGetsARow", kTwentySeconds, -1e-300, 0, 1, 0, {1, 0, 0}},
};

class LogBufferSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LogBufferSizeTest, FollowsTheRunAndTheLimits) {
  const SizeCase& c = GetParam();
  testing_support::captureStdout();
  const LogBufferSize size = logBufferSize(c.timing, c.sampleTime, c.maxRows, c.decimation,
                                           c.frameSize > 0, c.frameSize, "v");
  const std::string output = testing_support::capturedStdout();
  EXPECT_EQ(size.rows, c.expected.rows);
  EXPECT_EQ(size.okayToRealloc, c.expected.okayToRealloc);
  EXPECT_EQ(size.usingDefaultBufferSize, c.expected.usingDefaultBufferSize);
  // The notice is printed once and only when the default buffer is chosen, so every other case
  // must print nothing.
  EXPECT_EQ(output, c.expected.usingDefaultBufferSize
                        ? "*** Using a default buffer of size 1024 for logging variable v\n"
                        : "");
}

// Each instance is named after its case, so a failure names the timing it came from.
INSTANTIATE_TEST_SUITE_P(Cases, LogBufferSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Twelve samples in five rows: 12 = 2 × 5 + 2, so the buffer has wrapped twice and the next write
// goes to row 2. The file unrolls the circle oldest first, 7 through 11.
TEST_F(DataLoggingTest, RowLimitKeepsTheLastRowsOfTheRun) {
  Logger logger;
  LogVariableShape shape = shapeOf("last");
  shape.maxRows = 5;
  LogVariable* v = logger.add(shape);
  for (int k = 0; k < 12; ++k) logDoubles(v, {double(k)});
  EXPECT_EQ(v->wrapped, 2);
  EXPECT_EQ(v->rowIdx, 2);
  EXPECT_EQ(logger.stop(),
            "*** Log variable last has wrapped 2 times\n    using a circular buffer of size 5\n"
            "** created out.qmf **\n\n");
  const QmfFile file = parseQmfFile(readFileBytes("out.qmf"));
  EXPECT_EQ(file.variables.at(0).realAs<double>(), (std::vector<double>{7, 8, 9, 10, 11}));
}

// Exactly five samples in five rows count as one wrap with the write position back at row 0.
// fixupLogVariable nevertheless prints no notice and returns null, because nothing was
// overwritten.
TEST_F(DataLoggingTest, BufferFilledExactlyOnceLosesNothingAndSaysNothing) {
  LoggingSetup setup{};
  const char* status = nullptr;
  LogVariableShape shape = shapeOf("five");
  shape.maxRows = 5;
  LogVariable* v = createLogVariable(&setup, kTwentySeconds, &status, shape, false);
  ASSERT_NE(v, nullptr);
  for (int k = 0; k < 5; ++k) logDoubles(v, {double(k)});
  testing_support::captureStdout();
  EXPECT_EQ(fixupLogVariable(v), nullptr);
  EXPECT_EQ(testing_support::capturedStdout(), "");
  EXPECT_EQ(v->wrapped, 1);
  EXPECT_EQ(v->rowIdx, 0);
  EXPECT_EQ(v->nDataPoints, 5);
  destroyLogVariableList(v);
}

// nDataPoints counts every sample taken, while nRows stays at the buffer's five rows.
TEST_F(DataLoggingTest, TwelveSamplesInFiveRowsCountAllTwelve) {
  LoggingSetup setup{};
  const char* status = nullptr;
  LogVariableShape shape = shapeOf("twelve");
  shape.maxRows = 5;
  LogVariable* v = createLogVariable(&setup, kTwentySeconds, &status, shape, false);
  for (int k = 0; k < 12; ++k) logDoubles(v, {double(k)});
  testing_support::captureStdout();
  fixupLogVariable(v);
  testing_support::capturedStdout();
  EXPECT_EQ(v->nDataPoints, 12);
  EXPECT_EQ(v->nRows, 5);
  destroyLogVariableList(v);
}

// ---------------------------------------------------------------------------
// Decimation, growth, frames, complex data

TEST_F(DataLoggingTest, DecimationThreeLogsHitsZeroThreeSixNine) {
  // Eleven samples 0..10 with decimation 3 keep the first and every third after it: 0, 3, 6, 9.
  Logger logger;
  LogVariableShape shape = shapeOf("every3");
  shape.decimation = 3;
  LogVariable* v = logger.add(shape);
  for (int k = 0; k < 11; ++k) logDoubles(v, {double(k)});
  EXPECT_EQ(logger.stopAndRead().variables.at(0).realAs<double>(),
            (std::vector<double>{0, 3, 6, 9}));
}

// Without a step size the buffer starts at one row and grows by 1024 rows at a time: 1, 1025,
// 2049, then 3073, the first size that holds 2500 samples. The int32 pair is stored column after
// column, so all the k values come before all the -k values.
TEST_F(DataLoggingTest, BufferOfUnknownLengthGrowsAndKeepsEverySample) {
  Logger logger(kNoStepSize);
  LogVariableShape shape = shapeOf("grow", kTypeInt32, kPair);
  shape.sampleTime = 0.0;
  LogVariable* v = logger.add(shape);
  ASSERT_EQ(v->nRows, 1);
  for (int32_t k = 0; k < 2500; ++k) {
    const int32_t sample[2] = {k, -k};
    updateLogVariable(v, sample, false);
  }
  EXPECT_EQ(v->nRows, 1 + 3 * 1024);
  EXPECT_EQ(v->wrapped, 0);
  const QmfArray a = logger.stopAndRead().variables.at(0);
  ASSERT_EQ(a.dims, (std::vector<int32_t>{2500, 2}));
  const std::vector<int32_t> values = a.realAs<int32_t>();
  for (int32_t k = 0; k < 2500; ++k) {
    ASSERT_EQ(values[k], k);
    ASSERT_EQ(values[2500 + k], -k);
  }
}

// Two frames of three rows make six rows. Decimation 2 keeps rows 0, 2 and 4 across the frame
// boundary, giving 1, 3, 5 in the first channel and 10, 30, 50 in the second.
TEST_F(DataLoggingTest, FrameSamplesAddOneRowPerFrameRow) {
  Logger logger;
  constexpr int32_t kFrame[] = {3, 2};  // 3 rows of 2 channels
  LogVariableShape shape = shapeOf("frames", kTypeDouble, kFrame, 2);
  shape.frameData = true;
  shape.frameSize = 3;
  shape.decimation = 2;  // counts rows, not frames
  LogVariable* v = logger.add(shape);
  const double frame1[] = {1, 2, 3, 10, 20, 30};  // column after column
  const double frame2[] = {4, 5, 6, 40, 50, 60};
  updateLogVariable(v, frame1, false);
  updateLogVariable(v, frame2, false);
  const QmfArray a = logger.stopAndRead().variables.at(0);
  EXPECT_EQ(a.dims, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(a.realAs<double>(), (std::vector<double>{1, 3, 5, 10, 30, 50}));
}

// Each sample holds (re, im) pairs element by element. The file keeps real and imaginary parts as
// separate arrays, each column after column: column 0 holds 1, 3 and column 1 holds 2, 4.
TEST_F(DataLoggingTest, ComplexSamplesAreSplitFromInterleavedParts) {
  Logger logger;
  LogVariableShape shape = shapeOf("z", kTypeSingle, kPair);
  shape.isComplex = true;
  LogVariable* v = logger.add(shape);
  const float sample1[] = {1, -1, 2, -2};  // re, im, re, im
  const float sample2[] = {3, -3, 4, -4};
  updateLogVariable(v, sample1, false);
  updateLogVariable(v, sample2, false);
  const QmfArray a = logger.stopAndRead().variables.at(0);
  EXPECT_TRUE(a.complex);
  EXPECT_EQ(a.realAs<float>(), (std::vector<float>{1, 3, 2, 4}));
  EXPECT_EQ(a.imagAs<float>(), (std::vector<float>{-1, -3, -2, -4}));
}

// ---------------------------------------------------------------------------
// Conversions

TEST_F(DataLoggingTest, FixedPointValuesAreScaledIntoTheLoggedType) {
  Logger logger;
  // int16 stored integers v logged as 1 + 0.5 * v * 2^2.
  TypeConversion scaled{1, kTypeDouble, kTypeInt16, 0, 0, 1, 0.5, 2, 1.0};
  LogVariableShape fixed = shapeOf("fixed");
  fixed.conversion = &scaled;
  LogVariable* v = logger.add(fixed);
  // Worked values: -3 gives 1 + 0.5 × -3 × 4 = -5, 0 gives 1, and 7 gives 1 + 0.5 × 7 × 4 = 15.
  for (int16_t raw : {int16_t(-3), int16_t(0), int16_t(7)}) updateLogVariable(v, &raw, false);

  // 64-bit integers in two 32-bit chunks, least significant first in memory.
  TypeConversion signedChunks{1, kTypeDouble, kTypeInt32, 32, 2, 1, 1.0, 0, 0.0};
  TypeConversion unsignedChunks{1, kTypeDouble, kTypeUint32, 32, 2, 0, 1.0, 0, 0.0};
  LogVariableShape wide = shapeOf("wide");
  wide.conversion = &signedChunks;
  LogVariable* s = logger.add(wide);
  wide.name = "uwide";
  wide.conversion = &unsignedChunks;
  LogVariable* u = logger.add(wide);
  // {5, 0} is 5 and {0, 1} is 2^32. All bits set read as -1 through the signed conversion and as
  // 2^64 - 1 through the unsigned one.
  const uint32_t chunkPairs[][2] = {{5, 0}, {0, 1}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const auto& pair : chunkPairs) {
    updateLogVariable(s, pair, false);
    updateLogVariable(u, pair, false);
  }

  // Into narrower types: saturated, and booleans as value != 0.
  TypeConversion toInt8{1, kTypeInt8, kTypeUint8, 0, 0, 0, 1.0, 0, 0.0};
  LogVariableShape narrow = shapeOf("narrow", kTypeInt8);
  narrow.conversion = &toInt8;
  LogVariable* n = logger.add(narrow);
  // Scale 0.25 turns the raw 1 into 0.25, which still counts as true, so both 1 and 200 log as 1.
  // In the int8 column, 200 saturates to 127.
  TypeConversion toBoolean{1, kTypeBoolean, kTypeUint8, 0, 0, 0, 0.25, 0, 0.0};
  LogVariableShape flags = shapeOf("flags", kTypeBoolean);
  flags.conversion = &toBoolean;
  LogVariable* b = logger.add(flags);
  for (uint8_t raw : {uint8_t(0), uint8_t(1), uint8_t(200)}) {
    updateLogVariable(n, &raw, false);
    updateLogVariable(b, &raw, false);
  }

  const QmfFile file = logger.stopAndRead();
  EXPECT_EQ(file.variables.at(0).realAs<double>(), (std::vector<double>{-5, 1, 15}));
  EXPECT_EQ(file.variables.at(1).realAs<double>(), (std::vector<double>{5, 4294967296.0, -1}));
  EXPECT_EQ(file.variables.at(2).realAs<double>(),
            (std::vector<double>{5, 4294967296.0, 18446744073709551615.0}));
  EXPECT_EQ(file.variables.at(3).realAs<int8_t>(), (std::vector<int8_t>{0, 1, 127}));
  EXPECT_EQ(file.variables.at(4).realAs<uint8_t>(), (std::vector<uint8_t>{0, 1, 1}));
  // Boolean results are written as a logical array rather than as plain uint8.
  EXPECT_TRUE(file.variables.at(4).logical);
}

// ---------------------------------------------------------------------------
// Structures and variable-size signals

// Three signals: a variable-size 2 x 3 double matrix, a variable-size single
// 3-vector and a fixed int16 scalar.
struct VarDimsSignals {
  int32_t matrixDims[2] = {2, 3};
  int32_t vectorDims[1] = {3};
  // These current sizes are not const, so a test can shrink a signal between updates. The declared
  // dims stay the maximum, and the widths 6, 3 and 1 match them.
  int32_t matrixCurrent[2] = {2, 3};
  int32_t vectorCurrent[1] = {3};
  const int32_t widths[3] = {6, 3, 1};
  const int32_t numDims[3] = {2, 1, 1};
  const int32_t* dims[3] = {matrixDims, vectorDims, kScalar};
  const int32_t types[3] = {kTypeDouble, kTypeSingle, kTypeInt16};
  const uint8_t varDims[3] = {1, 1, 0};
  // Only variable-size signals have a current size, so the fixed int16 scalar gets null.
  const int32_t* current[3] = {matrixCurrent, vectorCurrent, nullptr};
  const char* labels[3] = {"m", "v", "s"};
  LogSignalDescription description() const {
    LogSignalDescription d{};
    d.numSignals = 3;
    d.sampleTime = 0.001;
    d.widths = widths;
    d.numDimensions = numDims;
    d.dimensions = dims;
    d.dataTypes = types;
    d.isVarDims = varDims;
    d.currentDimensions = current;
    d.labels = labels;
    return d;
  }
};

TEST_F(DataLoggingTest, VariableSizeSignalsFillMissingElementsAndLogTheirSizes) {
  Logger logger;
  VarDimsSignals signals;
  const LogSignalDescription d = signals.description();
  StructLogVariable* s = logger.addStruct("vd", &d);
  ASSERT_NE(s, nullptr);
  // The structure's signals form a linked list in description order: matrix, then vector, then
  // scalar.
  LogVariable* m = s->signals.values;
  LogVariable* v = m->next;
  LogVariable* i = v->next;

  const double full[6] = {1, 2, 3, 4, 5, 6};
  const float vector3[3] = {7, 8, 9};
  const int16_t scalar = 5;
  updateLogVariable(m, full, true);
  updateLogVariable(v, vector3, true);
  updateLogVariable(i, &scalar, false);
  // After this the matrix is 1 × 2 and the vector holds one element. The logger reads these sizes
  // at the next update.
  signals.matrixCurrent[0] = 1;  // now 1 x 2: elements (0,0) and (0,1)
  signals.matrixCurrent[1] = 2;
  signals.vectorCurrent[0] = 1;
  const double small[2] = {10, 20};
  updateLogVariable(m, small, true);
  updateLogVariable(v, vector3, true);
  updateLogVariable(i, &scalar, false);

  const QmfFile file = logger.stopAndRead();
  const QmfArray& sig = file.variables.at(0).field(0, "signals");
  EXPECT_EQ(sig.fieldNames, (std::vector<std::string>{"values", "valueDimensions", "dimensions",
                                                      "label", "title", "plotStyle"}));
  const QmfArray& values = sig.field(0, "values");
  // Each sample keeps its full 2 × 3 slab. In the second slab, column-major positions 0 and 2,
  // that is got[6] and got[8], hold 10 and 20, and every other element holds the NaN pattern
  // checked bit for bit.
  EXPECT_EQ(values.dims, (std::vector<int32_t>{2, 3, 2}));
  const std::vector<double> got = values.realAs<double>();
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + 6),
            (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(got[6], 10);
  EXPECT_EQ(got[8], 20);
  for (int k : {7, 9, 10, 11}) EXPECT_EQ(std::bit_cast<uint64_t>(got[k]), 0xFFF8000000000000ull);
  EXPECT_EQ(sig.field(0, "valueDimensions").dims, (std::vector<int32_t>{2, 2}));
  // One row per sample, rows first: the first dimensions 2 and 1, then the second dimensions 3 and
  // 2.
  EXPECT_EQ(sig.field(0, "valueDimensions").realAs<double>(), (std::vector<double>{2, 1, 3, 2}));

  const std::vector<float> singles = sig.field(1, "values").realAs<float>();
  ASSERT_EQ(singles.size(), 6u);
  // The two vector samples form a 2 × 3 array column after column: 7, 7, 8, -, 9, -. The
  // single-element second sample leaves positions 3 and 5 as NaN.
  EXPECT_EQ(singles[1], 7.0f);  // a vector's samples come column after column
  EXPECT_EQ(std::bit_cast<uint32_t>(singles[3]), 0xFFC00000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(singles[5]), 0xFFC00000u);
  // A signal that is not variable-size gets an empty valueDimensions. Labels are stored as 16-bit
  // characters.
  EXPECT_EQ(sig.field(2, "valueDimensions").dims, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(sig.field(2, "label").realAs<uint16_t>(), std::vector<uint16_t>{'s'});
}

TEST_F(DataLoggingTest, VariableSizeDimensionsFollowTheirSamplesThroughGrowthAndWrap) {
  VarDimsSignals signals;
  const LogSignalDescription d = signals.description();
  // With limit 0 the 1030 samples force at least one growth past 1025 rows. With limit 4 only
  // samples 1026..1029 remain, and each dimension row must still match its own sample.
  for (int32_t maxRows : {0, 4}) {  // grows without a limit; wraps with one
    LoggingSetup setup{};
    const char* status = nullptr;
    startDataLogging(&setup, 0.0, 20.0, 0.0, &status);
    StructLogVariable* s = createStructLogVariable(&setup, kNoStepSize, &status, "vd", true,
                                                   maxRows, 1, 0.0, &d, nullptr);
    ASSERT_NE(s, nullptr);
    const int samples = 1030;
    const double full[6] = {};
    for (int k = 0; k < samples; ++k) {
      signals.matrixCurrent[0] = 1 + k % 2;
      // k % 4 makes a zero-column size appear every fourth sample, so empty samples are kept in
      // step too.
      signals.matrixCurrent[1] = k % 4;
      updateLogVariable(s->signals.values, full, true);
    }
    testing_support::captureStdout();
    stopDataLogging("out.qmf", &setup);
    testing_support::capturedStdout();
    const QmfFile file = parseQmfFile(readFileBytes("out.qmf"));
    const QmfArray& vd = file.variables.at(0).field(0, "signals").field(0, "valueDimensions");
    const int first = maxRows > 0 ? samples - maxRows : 0;
    const int rows = samples - first;
    ASSERT_EQ(vd.dims, (std::vector<int32_t>{rows, 2})) << maxRows;
    const std::vector<double> dims = vd.realAs<double>();
    for (int r = 0; r < rows; ++r) {
      const int k = first + r;
      ASSERT_EQ(dims[r], 1 + k % 2) << "row " << r << " limit " << maxRows;
      ASSERT_EQ(dims[rows + r], k % 4) << "row " << r << " limit " << maxRows;
    }
  }
}

TEST_F(DataLoggingTest, BlockAndStateNamesSelectTheirFieldTable) {
  Logger logger;
  const int32_t widths[] = {1, 2};
  const int32_t numDims[] = {1, 1};
  const int32_t* dims[] = {kScalar, kPair};
  const int32_t types[] = {kTypeDouble, kTypeUint8};
  const char* labels[] = {"speed", ""};
  const char* blocks[] = {"model/Gain", "model/Sum"};
  const uint8_t crossModel[] = {0, 1};
  LogSignalDescription d{};
  d.numSignals = 2;
  d.sampleTime = 0.001;
  d.widths = widths;
  d.numDimensions = numDims;
  d.dimensions = dims;
  d.dataTypes = types;
  d.labels = labels;
  d.blockNames = blocks;
  d.crossModelFlags = crossModel;
  // logTime is false and a block name is given. That adds a blockName field and leaves time empty,
  // and the named signals swap title and plotStyle for blockName, stateName and inReferencedModel.
  StructLogVariable* s = logger.addStruct("named", &d, false, "model/Scope");
  ASSERT_NE(s, nullptr);
  const double speed = 2.5;
  const uint8_t pair[] = {3, 4};
  updateLogVariable(s->signals.values, &speed, false);
  updateLogVariable(s->signals.values->next, pair, false);

  const QmfFile file = logger.stopAndRead();
  const QmfArray& top = file.variables.at(0);
  EXPECT_EQ(top.fieldNames, (std::vector<std::string>{"time", "signals", "blockName"}));
  EXPECT_EQ(top.field(0, "time").dims, (std::vector<int32_t>{0, 0}));
  // "model/Scope" has 11 characters and "model/Sum" has 9, each stored one 16-bit character per
  // letter.
  EXPECT_EQ(top.field(0, "blockName").realAs<uint16_t>().size(), 11u);
  const QmfArray& sig = top.field(0, "signals");
  EXPECT_EQ(sig.fieldNames, (std::vector<std::string>{"values", "dimensions", "label", "blockName",
                                                      "stateName", "inReferencedModel"}));
  EXPECT_EQ(sig.field(1, "values").realAs<uint8_t>(), (std::vector<uint8_t>{3, 4}));
  // An unnamed signal's label is empty, yet its dimensions field still records the pair's width,
  // 2.
  EXPECT_EQ(sig.field(1, "dimensions").realAs<double>(), std::vector<double>{2});
  EXPECT_EQ(sig.field(1, "blockName").realAs<uint16_t>().size(), 9u);
  EXPECT_EQ(sig.field(1, "stateName").dims, (std::vector<int32_t>{0, 0}));
  const QmfArray& cross = sig.field(1, "inReferencedModel");
  EXPECT_TRUE(cross.logical);
  EXPECT_EQ(cross.classId, 6u);
  EXPECT_EQ(cross.realAs<double>(), std::vector<double>{1.0});
}

TEST_F(DataLoggingTest, TitleIsCutIntoPerSignalPiecesWithinTheText) {
  Logger logger;
  const int32_t widths[] = {1, 1, 1};
  const int32_t numDims[] = {1, 1, 1};
  const int32_t* dims[] = {kScalar, kScalar, kScalar};
  const int32_t types[] = {kTypeDouble, kTypeDouble, kTypeDouble};
  // The pieces start where the previous one ended: 0..5 "speed", 5..11 "torque", then 11..21,
  // which is cut at the text's 14 characters to "pos".
  const int32_t lengths[] = {5, 6, 10};  // the last piece runs past the text
  const double style0[] = {3}, style1[] = {4}, style2[] = {5};
  const double* styles[] = {style0, style1, style2};
  LogSignalDescription d{};
  d.numSignals = 3;
  d.widths = widths;
  d.numDimensions = numDims;
  d.dimensions = dims;
  d.dataTypes = types;
  d.title = "speedtorquepos";
  d.titleLengths = lengths;
  d.plotStyles = styles;
  ASSERT_NE(logger.addStruct("titled", &d), nullptr);
  // Without titleLengths, the single signal gets the whole title.
  LogSignalDescription whole = d;
  whole.numSignals = 1;
  whole.titleLengths = nullptr;
  ASSERT_NE(logger.addStruct("whole", &whole), nullptr);

  const QmfFile file = logger.stopAndRead();
  auto text = [](const QmfArray& a) {
    std::string s;
    for (uint16_t c : a.realAs<uint16_t>()) s += char(c);
    return s;
  };
  const QmfArray& sig = file.variables.at(0).field(0, "signals");
  EXPECT_EQ(text(sig.field(0, "title")), "speed");
  EXPECT_EQ(text(sig.field(1, "title")), "torque");
  EXPECT_EQ(text(sig.field(2, "title")), "pos");
  EXPECT_EQ(sig.field(1, "plotStyle").realAs<double>(), std::vector<double>{4});
  EXPECT_EQ(text(file.variables.at(1).field(0, "signals").field(0, "title")), "speedtorquepos");
}

// ---------------------------------------------------------------------------
// Names

TEST(LogNameModifierTest, AppendsPrependsOrLeavesTheName) {
  const std::string long63(63, 'x');
  struct Case {
    const char* modifier;
    const char* name;
    std::string expected;
  };
  // A modifier starting with '_' is appended, one ending with '_' is prepended, and null or "none"
  // leaves the name alone. With a 63-character name the suffix is dropped entirely, while the
  // prefix is kept and the name is cut so the result stays 63 characters.
  const Case cases[] = {
      {nullptr, "yout", "yout"},         {"none", "yout", "yout"},
      {"_run2", "yout", "yout_run2"},    {"run2_", "yout", "run2_yout"},
      {"_tail", long63.c_str(), long63}, {"pre", long63.c_str(), "pre" + long63.substr(3)}};
  for (const Case& c : cases) {
    LoggingSetup setup{};
    setup.nameModifier = c.modifier;
    char out[kLogNameCapacity];
    applyLogNameModifier(&setup, out, c.name);
    EXPECT_EQ(std::string(out), c.expected) << (c.modifier ? c.modifier : "(none)");
  }
}

TEST(DataTypeSizeTest, CoversEveryBuiltInType) {
  // One byte size per built-in type code 0..10. Codes 9 and 10, and the negative code, give 0.
  const int32_t expected[] = {8, 4, 1, 1, 2, 2, 4, 4, 1, 0, 0};
  for (int32_t type = 0; type < 11; ++type) EXPECT_EQ(getDataTypeSize(type), expected[type]);
  EXPECT_EQ(getDataTypeSize(-1), 0);
}

// ---------------------------------------------------------------------------
// Whole runs of test-only models

// The ramp models' setup: matrix format, one row, nothing named.
TEST_F(DataLoggingTest, ModelThatLogsNothingLeavesNoFileAndNoMessage) {
  LoggingSetup setup{};
  setup.format = kLogFormatMatrix;
  setup.maxRows = 1;
  setup.decimation = 1;
  // Every name is empty, so startDataLogging creates no variables, stop writes no file and prints
  // nothing, and the state is freed to null.
  setup.nameModifier = "none";
  setup.timeName = setup.stateName = setup.finalStateName = setup.outputNames =
      setup.loggedSignalsName = "";
  const char* status = nullptr;
  startDataLogging(&setup, 0.0, 20.0, 0.001, &status);
  ASSERT_NE(setup.state, nullptr);
  EXPECT_EQ(setup.state->logVariableList, nullptr);
  const double time[3] = {0.0, 0.0, 0.0};
  // With nothing to log, an update reports 0.
  EXPECT_EQ(updateDataLogging(&setup, time), 0);
  testing_support::captureStdout();
  testing_support::captureStderr();
  stopDataLogging("zorvath.qmf", &setup);
  EXPECT_EQ(testing_support::capturedStderr(), "");
  EXPECT_EQ(testing_support::capturedStdout(), "");
  EXPECT_EQ(status, nullptr);
  EXPECT_EQ(setup.state, nullptr);
  EXPECT_TRUE(filesLeft().empty());
}

// A small model: two continuous states (a 2-vector and a scalar) and two
// outputs (a scalar double and an int8 pair), stepped with 1 ms steps.
struct TinyModel {
  // time is the array passed to updateDataLogging, and only time[0] is advanced by run.
  // stateSignals and outputSignals point at this object's own members, so a copied or moved
  // TinyModel would still point into the original.
  double time[3] = {};
  double position[2] = {};
  double speed = 0;
  double power = 0;
  int8_t mode[2] = {};
  const void* stateSignals[2] = {position, &speed};
  const void* outputSignals[2] = {&power, mode};

  const int32_t stateWidths[2] = {2, 1};
  const int32_t stateNumDims[2] = {1, 1};
  const int32_t* stateDims[2] = {kPair, kScalar};
  const int32_t stateTypes[2] = {kTypeDouble, kTypeDouble};
  const char* stateLabels[2] = {"position", "speed"};
  const int32_t outputWidths[2] = {1, 2};
  const int32_t outputNumDims[2] = {1, 1};
  const int32_t* outputDims[2] = {kScalar, kPair};
  const int32_t outputTypes[2] = {kTypeDouble, kTypeInt8};
  const char* outputLabels[2] = {"power", "mode"};
  const char* outputBlocks[2] = {"tiny/Power", "tiny/Mode"};
  // The descriptions point into the member arrays above, and the setup points at the descriptions.
  LogSignalDescription states{};
  LogSignalDescription outputs{};
  LoggingSetup setup{};

  // The format and the output names vary by test. Every variable name gets "_run" appended.
  TinyModel(int32_t format, const char* outputNames) {
    states.numSignals = 2;
    states.widths = stateWidths;
    states.numDimensions = stateNumDims;
    states.dimensions = stateDims;
    states.dataTypes = stateTypes;
    states.labels = stateLabels;
    outputs.numSignals = 2;
    outputs.widths = outputWidths;
    outputs.numDimensions = outputNumDims;
    outputs.dimensions = outputDims;
    outputs.dataTypes = outputTypes;
    outputs.labels = outputLabels;
    outputs.blockNames = outputBlocks;
    setup.stateSignals = stateSignals;
    setup.outputSignals = outputSignals;
    setup.format = format;
    setup.decimation = 1;
    setup.nameModifier = "_run";
    setup.timeName = "tout";
    setup.stateName = "xout";
    setup.finalStateName = "xFinal";
    setup.outputNames = outputNames;
    setup.loggedSignalsName = "";
    setup.stateSignalsDescription = &states;
    setup.outputSignalsDescription = &outputs;
  }

  // Runs 0 .. 0.01 s: 11 major steps.
  std::string run(const char** status) {
    startDataLogging(&setup, 0.0, 0.01, 0.001, status);
    for (int k = 0; k <= 10; ++k) {
      time[0] = k * 0.001;
      position[0] = k;
      position[1] = 2 * k;
      speed = -k;
      power = 0.5 * k;
      mode[0] = int8_t(k);
      mode[1] = int8_t(-k);
      updateDataLogging(&setup, time);
    }
    testing_support::captureStdout();
    stopDataLogging("out.qmf", &setup);
    return testing_support::capturedStdout();
  }
};

// The eleven values scale × k for k = 0..10, matching one column of run.
std::vector<double> series(double scale) {
  std::vector<double> out;
  for (int k = 0; k <= 10; ++k) out.push_back(scale * k);
  return out;
}

TEST_F(DataLoggingTest, MatrixFormatModelIsReadBackExactly) {
  TinyModel model(kLogFormatMatrix, "power,mode");
  const char* status = nullptr;
  // The final states keep one row, so they report wrapping.
  EXPECT_EQ(model.run(&status),
            "*** Log variable xFinal_run has wrapped 11 times\n    using a circular buffer of "
            "size 1\n** created out.qmf **\n\n");
  EXPECT_EQ(status, nullptr);

  const QmfFile file = parseQmfFile(readFileBytes("out.qmf"));
  ASSERT_EQ(file.variables.size(), 5u);
  const QmfArray& tout = file.variables[0];
  EXPECT_EQ(tout.name, "tout_run");
  EXPECT_EQ(tout.dims, (std::vector<int32_t>{11, 1}));
  EXPECT_EQ(tout.realAs<double>(), series(0.001));

  const QmfArray& xout = file.variables[1];
  EXPECT_EQ(xout.name, "xout_run");
  // The 2-vector and the scalar state sit side by side as three columns: k, 2k and -k.
  EXPECT_EQ(xout.dims, (std::vector<int32_t>{11, 3}));
  std::vector<double> states = series(1);
  for (double v : series(2)) states.push_back(v);
  for (double v : series(-1)) states.push_back(v);
  EXPECT_EQ(xout.realAs<double>(), states);

  const QmfArray& final = file.variables[2];
  EXPECT_EQ(final.name, "xFinal_run");
  EXPECT_EQ(final.dims, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(final.realAs<double>(), (std::vector<double>{10, 20, -10}));

  EXPECT_EQ(file.variables[3].name, "power_run");
  EXPECT_EQ(file.variables[3].realAs<double>(), series(0.5));
  const QmfArray& mode = file.variables[4];
  EXPECT_EQ(mode.name, "mode_run");
  // The int8 pair keeps its own type in the file when it has its own name. Compare the single-name
  // case below, where it is logged as double.
  EXPECT_EQ(mode.classId, 8u);
  EXPECT_EQ(mode.dims, (std::vector<int32_t>{11, 2}));
  std::vector<int8_t> modes;
  for (int k = 0; k <= 10; ++k) modes.push_back(int8_t(k));
  for (int k = 0; k <= 10; ++k) modes.push_back(int8_t(-k));
  EXPECT_EQ(mode.realAs<int8_t>(), modes);
}

TEST_F(DataLoggingTest, OutputNamesSkipEmptyNamesAndOutputsWithoutSignal) {
  // Names are matched to outputs by position. The empty first name skips power, "mode" takes the
  // second output, and "extra" has no third output, so it is dropped.
  TinyModel model(kLogFormatMatrix, ",mode,extra");
  const char* status = nullptr;
  model.run(&status);
  const QmfFile file = parseQmfFile(readFileBytes("out.qmf"));
  ASSERT_EQ(file.variables.size(), 4u);  // tout, xout, xFinal, mode
  EXPECT_EQ(file.variables[3].name, "mode_run");

  // One name: power and mode side by side, the int8 pair read as int8 and
  // logged as double.
  TinyModel spanning(kLogFormatMatrix, "yout");
  spanning.run(&status);
  const QmfFile spanned = parseQmfFile(readFileBytes("out.qmf"));
  const QmfArray& yout = spanned.variables.at(3);
  EXPECT_EQ(yout.dims, (std::vector<int32_t>{11, 3}));
  std::vector<double> expected = series(0.5);
  for (double v : series(1)) expected.push_back(v);
  for (double v : series(-1)) expected.push_back(v);
  EXPECT_EQ(yout.realAs<double>(), expected);
}

TEST_F(DataLoggingTest, SideBySideSignalsAreReadThroughTheirOwnConversions) {
  // power is stored as an int16 fixed-point number: logged value = 0.5 x stored.
  const TypeConversion halves{1, kTypeDouble, kTypeInt16, 0, 0, 1, 0.5, 0, 0.0};
  // Conversions are looked up per signal, and null leaves mode read as its own int8 type.
  const TypeConversion* conversions[2] = {&halves, nullptr};
  // With two outputs, yout has power followed by the mode pair. With one, it has only the halved
  // power, 0.5 × k.
  for (int32_t outputs : {2, 1}) {
    TinyModel model(kLogFormatMatrix, "yout");
    // Emptying these names leaves yout as the file's first variable.
    model.setup.timeName = model.setup.stateName = model.setup.finalStateName = "";
    model.outputs.numSignals = outputs;
    model.outputs.conversions = conversions;
    int16_t storedPower = 0;
    model.outputSignals[0] = &storedPower;
    const char* status = nullptr;
    startDataLogging(&model.setup, 0.0, 0.01, 0.001, &status);
    for (int k = 0; k <= 10; ++k) {
      storedPower = int16_t(k);
      model.mode[0] = int8_t(k);
      model.mode[1] = int8_t(-k);
      updateDataLogging(&model.setup, model.time);
    }
    testing_support::captureStdout();
    stopDataLogging("out.qmf", &model.setup);
    testing_support::capturedStdout();

    const QmfFile file = parseQmfFile(readFileBytes("out.qmf"));
    std::vector<double> expected = series(0.5);
    if (outputs == 2) {
      for (double v : series(1)) expected.push_back(v);
      for (double v : series(-1)) expected.push_back(v);
    }
    EXPECT_EQ(file.variables.at(0).realAs<double>(), expected) << outputs << " outputs";
  }
}

TEST_F(DataLoggingTest, StructureWithTimeFormatModelIsReadBackExactly) {
  TinyModel model(kLogFormatStructureWithTime, "yout");
  const char* status = nullptr;
  model.run(&status);
  EXPECT_EQ(status, nullptr);
  const QmfFile file = parseQmfFile(readFileBytes("out.qmf"));
  ASSERT_EQ(file.variables.size(), 4u);  // tout, then the structures in creation order
  EXPECT_EQ(file.variables[0].name, "tout_run");

  const QmfArray& xout = file.variables[1];
  EXPECT_EQ(xout.name, "xout_run");
  EXPECT_EQ(xout.field(0, "time").realAs<double>(), series(0.001));
  const QmfArray& states = xout.field(0, "signals");
  // One structure element per state signal, so the vector and the scalar each get their own values
  // array.
  EXPECT_EQ(states.dims, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(states.field(0, "values").dims, (std::vector<int32_t>{11, 2}));
  EXPECT_EQ(states.field(1, "values").realAs<double>(), series(-1));

  EXPECT_EQ(file.variables[2].name, "xFinal_run");
  // The final-state structure keeps only the last time, 0.01.
  EXPECT_EQ(file.variables[2].field(0, "time").realAs<double>(), std::vector<double>{0.01});

  const QmfArray& yout = file.variables[3];
  EXPECT_EQ(yout.name, "yout_run");
  const QmfArray& outputs = yout.field(0, "signals");
  EXPECT_EQ(outputs.fieldNames.at(3), "blockName");
  EXPECT_EQ(outputs.field(0, "values").realAs<double>(), series(0.5));
  // Index 21 is the last entry of the second mode column, -10 at k = 10.
  EXPECT_EQ(outputs.field(1, "values").realAs<int8_t>().at(21), -10);
}

TEST_F(DataLoggingTest, StructureFormatWithoutTimeAndOneStructurePerOutput) {
  TinyModel model(kLogFormatStructure, "power,mode");
  const char* status = nullptr;
  model.run(&status);
  const QmfFile file = parseQmfFile(readFileBytes("out.qmf"));
  ASSERT_EQ(file.variables.size(), 5u);
  // The structure format keeps a time field but leaves it empty.
  EXPECT_EQ(file.variables[1].field(0, "time").dims, (std::vector<int32_t>{0, 0}));
  const QmfArray& mode = file.variables[4];
  EXPECT_EQ(mode.name, "mode_run");
  // With names per output, each structure holds just its own signal.
  EXPECT_EQ(mode.field(0, "signals").dims, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(mode.field(0, "signals").field(0, "values").realAs<int8_t>().at(10), 10);
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(DataLoggingTest, DecimationBelowOneIsRefusedAtCreation) {
  TinyModel model(kLogFormatMatrix, "yout");
  model.setup.decimation = 0;
  const char* status = nullptr;
  testing_support::captureStderr();
  startDataLogging(&model.setup, 0.0, 0.01, 0.001, &status);
  // The first variable to be created, tout_run, carries the error, followed by the general start
  // failure line.
  EXPECT_EQ(testing_support::capturedStderr(),
            "*** Decimation 0 for logging tout_run must be 1 or more\n"
            "*** Errors occurred when starting data logging.\n");
  EXPECT_STREQ(status, "Invalid logging decimation");
  EXPECT_EQ(model.setup.state, nullptr);

  // Direct creation too.
  Logger logger;
  LogVariableShape shape = shapeOf("negative");
  shape.decimation = -2;
  testing_support::captureStderr();
  // Direct creation reports only the decimation line, without the general start failure line.
  EXPECT_EQ(logger.add(shape), nullptr);
  LoggingSetup bare{};
  // The argument that addStruct sets to 1 is the decimation, and here it is 0.
  EXPECT_EQ(createStructLogVariable(&bare, kTwentySeconds, &status, "s", true, 0, 0, 0.001, nullptr,
                                    nullptr),
            nullptr);
  EXPECT_EQ(testing_support::capturedStderr(),
            "*** Decimation -2 for logging negative must be 1 or more\n"
            "*** Decimation 0 for logging s must be 1 or more\n");
}

TEST_F(DataLoggingTest, TooLargeBufferIsRefusedWithItsDetails) {
  // 1e9 s at 1 ms exceeds int32, so the rows are capped at 2147483647, and 2147483647 × 8 =
  // 17179869176 bytes is refused.
  Logger logger({0.0, 1e9, 0.001});
  testing_support::captureStderr();
  EXPECT_EQ(logger.add(shapeOf("huge")), nullptr);
  EXPECT_EQ(testing_support::capturedStderr(),
            "\n*** Memory required to log variable 'huge' is too\n    big. Use the 'Limit rows to "
            "last:' and (or)\n    'Decimation:' options to reduce the required\n    memory size.\n"
            "*** Details:\n       varName         = huge\n       nRows           = 2147483647\n"
            "       nCols           = 1\n       elementSize     = 8\n"
            "       Bytes Required  = 17179869176\n\n");
  EXPECT_STREQ(logger.status(), "Memory allocation error");
}

TEST_F(DataLoggingTest, FirstAllocationFailuresReportWhatWasBeingMade) {
  struct Case {
    long successes;
    const char* expected;
  };
  // The count is how many allocations succeed before one fails. 0 fails at once, 1 fails while
  // making variable t, and 2 fails at its buffer: 0.01 s at 1 ms gives 11 rows × 8 bytes = 88.
  const Case cases[] = {
      {0, "*** Errors occurred when starting data logging.\n"},
      {1,
       "*** Error allocating memory for logging t\n"
       "*** Errors occurred when starting data logging.\n"},
      {2,
       "*** Error allocating memory for the circular buffer\n*** Details:\n       varName    "
       "     = t\n       nRows           = 11\n       nCols           = 1\n       elementSize "
       "    = 8\n       Bytes Requested = 88\n\n"
       "*** Errors occurred when starting data logging.\n"},
  };
  for (const Case& c : cases) {
    LoggingSetup setup{};
    setup.decimation = 1;
    setup.timeName = "t";
    const char* status = nullptr;
    test_allocator::FailingAllocator failing(c.successes);
    testing_support::captureStderr();
    startDataLogging(&setup, 0.0, 0.01, 0.001, &status);
    EXPECT_EQ(testing_support::capturedStderr(), c.expected);
    EXPECT_STREQ(status, "Memory allocation error");
    EXPECT_EQ(setup.state, nullptr);
    // Whichever allocation fails, every block allocated so far must have been freed.
    EXPECT_EQ(test_allocator::FailingAllocator::liveBlocks(), 0);
  }
}

TEST_F(DataLoggingTest, ComplexBufferFailureNamesTheImaginaryPart) {
  Logger logger;
  LogVariableShape shape = shapeOf("z");
  shape.isComplex = true;
  shape.maxRows = 4;
  // Four rows × 8 bytes = 32 bytes requested for the imaginary part.
  test_allocator::FailingAllocator failing(2);  // record and real part only
  testing_support::captureStderr();
  EXPECT_EQ(logger.add(shape), nullptr);
  EXPECT_EQ(testing_support::capturedStderr(),
            "*** Error allocating memory for the circular buffer for logging the imaginary part "
            "of z\n*** Details:\n       varName         = z\n       nRows           = 4\n       "
            "nCols           = 1\n       elementSize     = 8\n       Bytes Requested = 32\n\n");
  EXPECT_EQ(test_allocator::FailingAllocator::liveBlocks(), 0);
}

// Every allocation of a rich start fails in turn: each failure is reported,
// leaves nothing allocated and sets the status.
TEST_F(DataLoggingTest, EveryAllocationFailureLeavesNothingHalfBuilt) {
  VarDimsSignals signals;
  const LogSignalDescription logged = signals.description();
  for (int32_t format : {kLogFormatMatrix, kLogFormatStructureWithTime}) {
    for (const char* outputNames : {"yout", "power,mode"}) {
      TinyModel model(format, outputNames);
      model.setup.loggedSignalsName = "logsout";
      model.setup.loggedSignalsDescription = &logged;
      model.setup.maxRows = 3;
      long allocations;
      {
        // Status stays null, so this pass lets every allocation succeed while counting them. That
        // count bounds the failing passes below.
        test_allocator::FailingAllocator counting(-1);
        const char* status = nullptr;
        startDataLogging(&model.setup, 0.0, 0.01, 0.001, &status);
        ASSERT_EQ(status, nullptr);
        allocations = test_allocator::FailingAllocator::allocationsSeen();
        destroyLoggingState(model.setup.state);
        model.setup.state = nullptr;
        ASSERT_EQ(test_allocator::FailingAllocator::liveBlocks(), 0);
      }
      // More than 20 allocations ensures the start exercised many creation paths, not just a few.
      ASSERT_GT(allocations, 20);
      for (long failAt = 0; failAt < allocations; ++failAt) {
        test_allocator::FailingAllocator failing(failAt);
        const char* status = nullptr;
        testing_support::captureStderr();
        startDataLogging(&model.setup, 0.0, 0.01, 0.001, &status);
        const std::string errors = testing_support::capturedStderr();
        EXPECT_STREQ(status, "Memory allocation error") << "allocation " << failAt;
        EXPECT_EQ(model.setup.state, nullptr) << "allocation " << failAt;
        EXPECT_EQ(test_allocator::FailingAllocator::liveBlocks(), 0) << "allocation " << failAt;
        // Whatever else is printed, every failure must end with the general start failure line.
        const std::string last = "*** Errors occurred when starting data logging.\n";
        EXPECT_TRUE(errors.size() >= last.size() &&
                    errors.compare(errors.size() - last.size(), last.size(), last) == 0)
            << "allocation " << failAt << ": " << errors;
      }
    }
  }
}

TEST_F(DataLoggingTest, FailedGrowthReportsAndEndsTheProgram) {
  auto growUntilFailure = [](bool complex) {
    LoggingSetup setup{};
    const char* status = nullptr;
    LogVariableShape shape = shapeOf("g");
    shape.sampleTime = 0.0;
    shape.isComplex = complex;
    LogVariable* v = createLogVariable(&setup, kNoStepSize, &status, shape, false);
    // The allocator is installed only after creation, so the first growth is the allocation that
    // fails.
    test_allocator::FailingAllocator failing(0);
    const double sample[2] = {1, 2};
    updateLogVariable(v, sample, false);  // fills row 0, then must grow
  };
  // One row of 8 bytes fails to grow to 1025 rows, 1025 × 8 = 8200 bytes, and the program exits
  // with code 1.
  EXPECT_EXIT(growUntilFailure(false), ::testing::ExitedWithCode(1),
              "\\*\\*\\* Memory allocation error\\.\n    varName          = g\n    nRows      "
              "      = 1\n    nCols            = 1\n    elementSize      = 8\n    Current Size  "
              "   = 8\n    Failed resize    = 8200\n\n");
  // For a complex variable, the message names the part whose growth failed.
  EXPECT_EXIT(growUntilFailure(true), ::testing::ExitedWithCode(1),
              "varName          = g \\(real part\\)");
}

}  // namespace
}  // namespace sim
