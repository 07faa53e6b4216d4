// The command lines of the ramp models: an option table that reads values
// into the model parameters, the usage text, the echo of the values, and the
// metric lines printed after a run.
#pragma once

#include <span>

#include "sim/model/sim_model.h"

namespace sim {

// The values an option accepts: finite numbers from `lowest` (included or
// not) to `highest`.
struct ValueRange {
  double lowest;
  bool lowestIncluded;
  double highest;
};

struct CommandOption {
  const char* name;   // the word, matched exactly
  const char* label;  // of its echo line
  int valueCount;     // words read after it, each a whole number word in `range`
  double* (*target)(ModelParameters& p);
  ValueRange range;
};

// The most values one option reads.
inline constexpr int kMostOptionValues = 8;
template <size_t N>
constexpr bool fitsTheParser(const CommandOption (&options)[N]) {
  for (const CommandOption& option : options)
    if (option.valueCount < 0 || option.valueCount > kMostOptionValues) return false;
  return true;
}

// What each option accepts, decided here once for both programs' tables.
inline constexpr double kHighestValue = 1.7976931348623157e308;
inline constexpr ValueRange kAnyFinite = {-kHighestValue, true, kHighestValue};
inline constexpr ValueRange kNotNegative = {0.0, true, kHighestValue};  // a person's mass
inline constexpr ValueRange kPositive = {0.0, false, kHighestValue};    // the ramp's mass
// The pacer waits this many times each 1 ms step; at the most a 20 s run
// lasts 231 days. Larger factors, which no run would keep, are refused.
inline constexpr ValueRange kTimeMultiplierRange = {0.0, true, 1e6};

// zorvath echoes every parameter after the whole parse; zorvath_cli echoes
// each option right after reading it.
enum class EchoTiming { AfterParse, AsRead };

struct CommandLine {
  std::span<const CommandOption> options;
  std::span<const char* const> usageLines;  // printed after "Did not understand"
  EchoTiming echo;
};

extern const CommandLine kZorvathCommandLine;

// Reads the options left to right into `into`; a repeated option overwrites
// the earlier one. Returns null when every word was understood, else the
// first word that was not (an unknown word, an option without all its
// values, or a value word that is not wholly a number in the option's range;
// an option with such a value changes nothing). With EchoTiming::AsRead each option is echoed once read.
const char* parseCommandLine(int argc, const char* const* argv, const CommandLine& commandLine,
                             ModelParameters& into);

void printUsage(const CommandLine& commandLine, const char* word);
// The echo line of every option, in table order.
void echoParameters(const CommandLine& commandLine, const ModelParameters& p);
void printMetrics(const ModelMetrics& m);

}  // namespace sim
