/*
 * Checks how the engine's error record, assertion report and warning formatter behave.
 * `setEngineError` stores a message as a format text: numeric placeholders are printed into the
 * text at once, while up to six `%s` placeholders stay in the text and their string pointers go
 * into `arguments`. The model later formats that text a second time, and `formatLikeModel` mimics
 * that step. `assertionFailed` prints a bannered report to stdout, which the tests capture and
 * compare byte for byte. `formatWarning` returns a format string that the caller fills in with its
 * own arguments.
 */
#include "mech_engine_common/engine_error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testing/captured_output.h"

namespace {

// Formats the record the way the model does: text as format, all six arguments.
std::string formatLikeModel(const EngineErrorRecord& record) {
  // 2048 bytes is well above any text these tests build. The format decides how many of the six
  // pointers `snprintf` reads, so null entries past the used `%s` placeholders are never touched.
  char buffer[2048];
  std::snprintf(buffer, sizeof buffer, record.text, record.arguments[0], record.arguments[1],
                record.arguments[2], record.arguments[3], record.arguments[4], record.arguments[5]);
  return buffer;
}

TEST(EngineErrorRecord, MessageWithoutPlaceholdersLeavesSixEmptyArguments) {
  // Seeding the record with a one-argument message leaves a non-null `arguments[0]`, so the loop
  // below proves that a message without `%s` clears every slot.
  setEngineError("%s", "stale");  // a previous message must not leak into the next
  EXPECT_TRUE(setEngineError("Insufficient heap space."));
  const EngineErrorRecord* record = getEngineError();
  EXPECT_STREQ(record->text, "Insufficient heap space.");
  // `arguments` is iterated as a whole array, and all six entries must be null here.
  for (const char* argument : record->arguments) EXPECT_EQ(argument, nullptr);
}

TEST(EngineErrorRecord, KeepsStringPlaceholdersAndFormatsNumbers) {
  const char* path = "zorvath/RampLinkage/Revolute";
  setEngineError(
      "Error originates in Mechanical block %s. There were %i active constraints, now %i.", path, 3,
      2);
  const EngineErrorRecord* record = getEngineError();
  EXPECT_STREQ(record->text,
               "Error originates in Mechanical block %s. There were 3 active constraints, now 2.");
  // The record keeps the caller's pointer itself, not a copy of the string, so the path string
  // must still be alive when the model formats the message.
  EXPECT_EQ(record->arguments[0], path);
  // Only one `%s` appears in the format, so the second slot stays empty even though the integer
  // arguments 3 and 2 followed `path`.
  EXPECT_EQ(record->arguments[1], nullptr);
  // This second formatting pass puts the path back in place of the kept `%s`.
  EXPECT_EQ(formatLikeModel(*record),
            "Error originates in Mechanical block zorvath/RampLinkage/Revolute. There were 3 "
            "active constraints, now 2.");
}

TEST(EngineErrorRecord, StoresUpToSixStringsInPlaceholderOrder) {
  // The six strings fill the six slots in order, and `42` is printed into the text as "42" during
  // the first pass.
  setEngineError("%s|%s|%s|%s|%s|%s %d", "a", "b", "c", "d", "e", "f", 42);
  EXPECT_EQ(formatLikeModel(*getEngineError()), "a|b|c|d|e|f 42");
}

TEST(EngineErrorRecord, SeventhStringBecomesAPercentSign) {
  setEngineError("%s%s%s%s%s%s%s%d", "1", "2", "3", "4", "5", "6", "7", 8);
  // With no slot left for the seventh `%s`, the stored text gets `%%` in its place. The second
  // pass turns that into a literal `%`, which is why "7" never appears and the output is
  // "123456%8".
  EXPECT_STREQ(getEngineError()->text, "%s%s%s%s%s%s%%8");
  EXPECT_EQ(formatLikeModel(*getEngineError()), "123456%8");
}

TEST(EngineErrorRecord, LiteralPercentSurvivesBothFormattingPasses) {
  // The caller's `%%` must be stored as `%%` again, so that the model's pass still yields a single
  // `%` in "100% load".
  setEngineError("%s at 100%% load, %d", "block", 7);
  EXPECT_EQ(formatLikeModel(*getEngineError()), "block at 100% load, 7");
}

TEST(EngineErrorRecord, LongMessageIsCutAndTerminated) {
  const std::string longText(3000, 'x');
  setEngineError(longText.c_str());
  // Text longer than the record keeps its first `kEngineErrorTextSize - 1` characters plus the
  // terminator.
  EXPECT_EQ(std::string(getEngineError()->text), longText.substr(0, kEngineErrorTextSize - 1));

  // The format alone fits, but printing 123456 into it pushes the text past the limit. The text is
  // still cut to the limit, and the kept `%s` at the front survives the cut.
  const std::string longWithNumber = "%s" + std::string(1020, 'y') + "%d";
  setEngineError(longWithNumber.c_str(), "path", 123456);
  const std::string text = getEngineError()->text;
  EXPECT_EQ(text.size(), kEngineErrorTextSize - 1);
  EXPECT_EQ(text.substr(0, 2), "%s");
}

TEST(EngineErrorRecord, LastMessageWins) {
  setEngineError("first %s", "x");
  setEngineError("second");
  EXPECT_STREQ(getEngineError()->text, "second");
  // A later message without `%s` also clears the string pointer left by the earlier one.
  EXPECT_EQ(getEngineError()->arguments[0], nullptr);
}

const std::string kDashes(73, '-');
// The title is centred as 24 spaces, "Fyrnomic Assertion", then 22 spaces, between two rows of 73
// dashes.
const std::string kBanner = std::string(24, ' ') + "Fyrnomic Assertion" + std::string(22, ' ');

TEST(AssertionReport, PrintsConditionDetailFileAndLine) {
  testing_support::captureStdout();
  assertionFailed("mechanism->transform2D != NULL", "some detail",
                  "mech_engine/mech_engine_common/createEngineMechanism", 51);
  EXPECT_EQ(testing_support::capturedStdout(),
            "\n" + kDashes + "\n" + kBanner + "\n" + kDashes +
                "\n\tAssertion Failed mechanism->transform2D != NULL at line 51 of file "
                "\"mech_engine/mech_engine_common/createEngineMechanism\".\n\tsome detail\n\n\n");
}

TEST(AssertionReport, NullConditionIsForcedAndNullDetailIsOmitted) {
  testing_support::captureStdout();
  // A null condition switches the wording to "Forced Assertion", and a null detail drops the
  // detail line entirely.
  assertionFailed(nullptr, nullptr, "mech_engine/mech_engine_common/vfMath", 1083);
  EXPECT_EQ(testing_support::capturedStdout(),
            "\n" + kDashes + "\n" + kBanner + "\n" + kDashes +
                "\n\tForced Assertion at line 1083 of file "
                "\"mech_engine/mech_engine_common/vfMath\".\n\n\n");
}

TEST(WarningFormatter, WrapsMessageForTheCallersOwnFormatting) {
  // The wrapper prefixes "Warning: " and appends ".\n". It leaves the message's own `%d` and `%s`
  // intact for the caller's `snprintf`.
  const char* format =
      formatWarning("The %d position constraint equation associated with block: %s was redundant");
  char line[256];
  std::snprintf(line, sizeof line, format, 1, "Door");
  EXPECT_STREQ(line,
               "Warning: The 1 position constraint equation associated with block: Door was "
               "redundant.\n");
}

}  // namespace
