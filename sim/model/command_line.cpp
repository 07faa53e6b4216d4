/*
 * Reads numeric command-line options into ModelParameters through a table in which each option
 * gives its word, how many values follow it, a function returning where in the parameters those
 * values go, and the range they must lie in. parseCommandLine walks the words left to right and
 * checks every value of an option into a local buffer before copying it through that function. It
 * stops at the first word it cannot use and returns it, and printUsage reports that word.
 * echoParameters prints the values back through the same target functions, and printMetrics prints
 * a run's results.
 */
#include "sim/model/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace sim {

namespace {

// -ManTime and -ManMass each take eight values, as the usage examples show, and -RampMass and
// -TimeMultiplier take one each.
constexpr CommandOption kZorvathOptions[] = {
    {"-ManTime", "ManTime", 8, [](ModelParameters& p) { return p.manTime; }, kAnyFinite},
    {"-ManMass", "ManMass", 8, [](ModelParameters& p) { return p.manMass; }, kNotNegative},
    {"-RampMass", "RampMass", 1, [](ModelParameters& p) { return &p.rampMass; }, kPositive},
    {"-TimeMultiplier", "TimeMultiplier", 1,
     [](ModelParameters& p) { return &p.timeMultiplier[2]; }, kTimeMultiplierRange},
};

// Every valueCount must stay within 0..kMostOptionValues, the size of the buffer parseCommandLine
// fills, so a table entry asking for more fails to compile.
static_assert(fitsTheParser(kZorvathOptions));

constexpr const char* kZorvathUsageLines[] = {
    "\nCommand line argument format examples: \n",
    "-ManTime 0 0 1 1 2 2 3 3\n",
    "-ManMass 90 100 100 90 110 110 100 90\n",
    "-RampMass 401\n",
};

const CommandOption* findOption(const CommandLine& commandLine, const char* word) {
  for (const CommandOption& option : commandLine.options)
    if (std::strcmp(option.name, word) == 0) return &option;
  return nullptr;
}

// The number a whole word spells, if it lies in `range`. A nonzero number
// nearer zero than any double is refused rather than read as zero, which
// would turn a negative mass into none and a light person into nobody.
std::optional<double> valueOf(const char* word, const ValueRange& range) {
  char* end = nullptr;
  // strtod reports underflow only through errno, so errno is cleared first to make the later
  // ERANGE test reflect this call alone.
  errno = 0;
  const double value = std::strtod(word, &end);
  // strtod skips leading blanks, so " 5" would be accepted without the isspace test. "5x" stops at
  // 'x' and fails the end test, and "" fails because end stays at word.
  if (end == word || *end != '\0' || std::isspace(static_cast<unsigned char>(*word)))
    return std::nullopt;
  if (value == 0.0 && errno == ERANGE) return std::nullopt;
  // An overflowing word such as "1e400" comes back infinite and is refused by the isfinite test.
  if (!std::isfinite(value) || value > range.highest) return std::nullopt;
  if (value < range.lowest || (value == range.lowest && !range.lowestIncluded)) return std::nullopt;
  return value;
}

// "Label: v1 v2 ...\n" with the option's values.
void echoOption(const CommandOption& option, ModelParameters& p) {
  const double* values = option.target(p);
  std::printf("%s:", option.label);
  for (int k = 0; k < option.valueCount; ++k) std::printf(" %f", values[k]);
  std::printf("\n");
}

}  // namespace

// With AfterParse, parseCommandLine echoes nothing, and the caller is left to echo every parameter
// once parsing ends.
const CommandLine kZorvathCommandLine = {kZorvathOptions, kZorvathUsageLines,
                                         EchoTiming::AfterParse};

const char* parseCommandLine(int argc, const char* const* argv, const CommandLine& commandLine,
                             ModelParameters& into) {
  int i = 1;
  while (i < argc) {
    const CommandOption* option = findOption(commandLine, argv[i]);
    // An option without all its values is not understood either: nothing is
    // read past the end of the argument list.
    if (option == nullptr || argc - i - 1 < option->valueCount) return argv[i];
    double values[kMostOptionValues];
    for (int k = 0; k < option->valueCount; ++k) {
      const char* word = argv[i + 1 + k];
      const std::optional<double> value = valueOf(word, option->range);
      if (!value) return word;
      values[k] = *value;
    }
    // Values reach the parameters only after all of them have passed valueOf. The local buffer is
    // what keeps a rejected option from writing anything.
    std::copy_n(values, option->valueCount, option->target(into));
    if (commandLine.echo == EchoTiming::AsRead) echoOption(*option, into);
    // Steps past the option word and all of its values to the next option word.
    i += 1 + option->valueCount;
  }
  return nullptr;
}

void printUsage(const CommandLine& commandLine, const char* word) {
  std::printf("Did not understand: %s\n", word);
  for (const char* line : commandLine.usageLines) std::fputs(line, stdout);
}

void echoParameters(const CommandLine& commandLine, const ModelParameters& p) {
  // target takes a non-const ModelParameters, so the echo reads through a copy and leaves p
  // unchanged.
  ModelParameters copy = p;
  for (const CommandOption& option : commandLine.options) echoOption(option, copy);
}

void printMetrics(const ModelMetrics& m) {
  const struct {
    const char* label;
    double value;
  } lines[] = {
      {"TimeAtMaxTorque", m.timeAtMaxTorque},
      {"MaxTimeHoldingPeakTorque", m.maxTimeHoldingPeakTorque},
      {"TimeToOpen", m.timeToOpen},
      {"TimeToClose", m.timeToClose},
      {"AverageTorque", m.averageTorque},
      {"TimeAboveContinuous", m.timeAboveContinuous},
      {"PosErrorMax", m.posErrorMax},
  };
  for (const auto& line : lines) std::printf("%s %f\n", line.label, line.value);
}

}  // namespace sim
