// The output the runtime relay floods the console with (RELAY_FLOOD,
// RELAY_BACKLOG) and the tests that check it arrived: pieces from one byte to 100 KB, some with
// line ends and some without, whose characters count on from piece to piece
// so that a byte lost, doubled or moved shows where it happened. Only
// letters, digits and line ends, which the console passes as they are.
#pragma once

#include <cstddef>
#include <string>

namespace relay_flood {

inline constexpr size_t kPieceSizes[] = {
    1,    2,    3,    7,    63,    64,    65, 199,    200, 201,   1023, 1024,  1025, 1048, 2047,
    2048, 2049, 4096, 9000, 16384, 65535, 1,  100000, 5,   33333, 1024, 77777, 2,    512,  100000};
// A typed line is read after every this many pieces.
inline constexpr size_t kPiecesPerRead = 4;

// Piece `index` of kPieceSizes, going on from the character `counter`
// (advanced). Odd pieces have a line end after every 79 characters.
inline std::string piece(size_t index, size_t* counter) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const bool lineEnds = index % 2 == 1;
  std::string text;
  text.reserve(kPieceSizes[index]);
  while (text.size() < kPieceSizes[index]) {
    if (lineEnds && (*counter % 80) == 79)
      text += '\n';
    else
      text += kAlphabet[*counter % (sizeof kAlphabet - 1)];
    ++*counter;
  }
  return text;
}

template <typename Visit>
void forEachPiece(Visit visit) {
  size_t counter = 0;
  for (size_t index = 0; index < sizeof kPieceSizes / sizeof kPieceSizes[0]; ++index)
    visit(index, piece(index, &counter));
}

// `size` characters with a line end after every 79, as the odd pieces have
// them (RELAY_BACKLOG).
inline std::string backlog(size_t size) {
  std::string text;
  text.reserve(size);
  for (size_t counter = 0; text.size() < size; ++counter)
    text += counter % 80 == 79 ? '\n' : "abcdefghijklmnopqrstuvwxyz0123456789"[counter % 36];
  return text;
}

// Everything the pieces write, in order.
inline std::string all() {
  std::string text;
  forEachPiece([&](size_t, const std::string& piece) { text += piece; });
  return text;
}

}  // namespace relay_flood
