// The console's rendering on an 80 x 24 terminal, a render after every piece
// of output (the worst case: a render for each frame, a piece in each):
//  - a long line written in small pieces without a line end, as a progress
//    line or a prompt is;
//  - short output lines while 3,000 characters of input wait unentered,
//    entered at the end;
//  - a pending line already taller than the window, growing in pieces, a
//    bracketed line every 100 pieces, and its line end.
// Counters: written_per_output_byte (bytes to the terminal over bytes of
// output, the pieces'), the time per piece, and copies: rows of the screen
// model (history and screen) that hold the pending line's first characters
// once it is finished (1 when it was never drawn twice).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/terminal_renderer.h"
#include "testing/terminal_screen.h"

namespace {

constexpr launcher::TerminalSize kSize{24, 80};

std::string numbered(size_t size, size_t from = 0) {
  std::string text;
  for (size_t i = from; text.size() < size; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

struct Scenario {
  std::string before;               // output rendered before the pieces
  std::vector<std::string> pieces;  // each rendered on its own
  std::string input;                // unentered, caret at its end
  std::string marker;               // the start of the pending line
  size_t bracketedEvery = 0;        // a bracketed line with every this many pieces
  bool entered = false;             // the input is entered after the pieces
};

size_t copiesOf(const std::string& written, const std::string& marker) {
  testing_support::TerminalScreen screen(kSize.rows, kSize.columns);
  screen.feed(written);
  const std::vector<std::string> lines = screen.lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(marker) != std::string::npos;
  }));
}

void run(benchmark::State& state, const Scenario& scenario) {
  size_t output = 0;
  for (const std::string& piece : scenario.pieces) output += piece.size();
  std::string written;
  for (auto _ : state) {
    written.clear();
    launcher::TerminalRenderer renderer;
    written += renderer.render(scenario.before, {}, scenario.input, scenario.input.size(), kSize);
    const size_t start = written.size();
    for (size_t i = 0; i < scenario.pieces.size(); ++i) {
      std::vector<std::string> changed;
      if (scenario.bracketedEvery > 0 && (i + 1) % scenario.bracketedEvery == 0)
        changed.push_back("tray: " + std::to_string(i));
      written += renderer.render(scenario.pieces[i], changed, scenario.input, scenario.input.size(),
                                 kSize);
    }
    state.counters["written_per_output_byte"] =
        static_cast<double>(written.size() - start) / static_cast<double>(output);
    if (scenario.entered) written += renderer.render(scenario.input + "\n", {}, "", 0, kSize);
    written += renderer.leave();
  }
  state.counters["per_piece"] = benchmark::Counter(
      static_cast<double>(scenario.pieces.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["copies"] = static_cast<double>(copiesOf(written, scenario.marker));
}

// 11,781 bytes in pieces of 4 to 6 bytes, then the line end.
void ALongLineInSmallPieces(benchmark::State& state) {
  Scenario scenario;
  const std::string line = "progress " + numbered(11772 - 9);
  for (size_t at = 0; at < line.size();) {
    const size_t size = std::min<size_t>(4 + at % 3, line.size() - at);
    scenario.pieces.push_back(line.substr(at, size));
    at += size;
  }
  scenario.pieces.push_back("\n");
  scenario.marker = "progress ";
  run(state, scenario);
}
BENCHMARK(ALongLineInSmallPieces)->Unit(benchmark::kMillisecond);

// 200 output lines of about 20 bytes under 3,000 characters of input.
void ShortLinesUnderALongInput(benchmark::State& state) {
  Scenario scenario;
  scenario.input = "typed " + numbered(2994);
  for (int i = 0; i < 200; ++i)
    scenario.pieces.push_back("output line " + std::to_string(i) + "\n");
  scenario.marker = "typed ";
  scenario.entered = true;
  run(state, scenario);
}
BENCHMARK(ShortLinesUnderALongInput)->Unit(benchmark::kMillisecond);

// A pending line of 4,000 characters (50 rows) grows by 1,000 pieces of 6,
// with a bracketed line every 100 pieces, then ends.
void APendingLineTallerThanTheWindow(benchmark::State& state) {
  Scenario scenario;
  scenario.before = "pending " + numbered(3992);
  for (int i = 0; i < 1000; ++i) scenario.pieces.push_back(numbered(6, static_cast<size_t>(i)));
  scenario.pieces.push_back("\n");
  scenario.marker = "pending ";
  scenario.bracketedEvery = 100;
  run(state, scenario);
}
BENCHMARK(APendingLineTallerThanTheWindow)->Unit(benchmark::kMillisecond);

}  // namespace
