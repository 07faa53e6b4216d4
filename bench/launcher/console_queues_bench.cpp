// The console's output queue when the Lisp writes faster than the console
// takes: N MB put through the pair's output queue in pieces of 2,048 bytes,
// the console taking 1,024 bytes (its take) after each piece, so that the
// queue holds up to half of everything; then the rest is taken. Counter:
// per_byte, the time per byte put through.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "launcher/console_queues.h"
#include "platform/waitable.h"

namespace {

constexpr int32_t kPiece = 2048;
constexpr int32_t kConsoleTake = 1024;

void OutputFasterThanTheConsoleTakes(benchmark::State& state) {
  const int64_t total = state.range(0) << 20;
  std::string piece(kPiece, '\0');
  for (int32_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>('a' + i % 26);
  char taken[kConsoleTake];
  const platform::Handle mutex = platform::createMutex(false);
  for (auto _ : state) {
    console::QueuePair pair{};
    if (!console::makePair(&pair, mutex)) {
      state.SkipWithError("the queue pair could not be made");
      break;
    }
    int64_t out = 0;
    for (int64_t in = 0; in < total; in += kPiece) {
      if (!console::writeOutput(&pair, piece.data(), kPiece)) {
        state.SkipWithError("the output queue refused a piece");
        break;
      }
      out += console::readOutput(&pair, taken, kConsoleTake);
    }
    for (int32_t got; (got = console::readOutput(&pair, taken, kConsoleTake)) > 0;) out += got;
    if (out != total) state.SkipWithError("bytes were lost");
    console::freePair(&pair);
  }
  platform::closeHandle(mutex);
  state.counters["per_byte"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(OutputFasterThanTheConsoleTakes)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
