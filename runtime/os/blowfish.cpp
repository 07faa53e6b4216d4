// Blowfish as its definition gives it: 16 Feistel rounds over a P-array and
// four S-boxes that start as the hexadecimal digits of pi and are then
// replaced by encryptions under the key.
//
// Invariant: every routine touches only the caller's schedule and the words
// of complete pairs inside the count it is given.

#include "runtime/os/blowfish.h"

#include <arpa/inet.h>

#include <cstring>
#include <span>
#include <utility>

#include "platform/memory.h"
#include "runtime/rs/exports.h"

namespace {

using crypto::BlowfishSchedule;
using crypto::kBlowfishRounds;

// The starting P-array and S-box words, in the schedule's member order, so that one memcpy of the
// whole table fills both parts of a schedule.
constexpr uint32_t kInitialWords[] = {
#include "runtime/os/blowfish_initial_boxes.inc"
};
// A table of another size would make the key set-up's memcpy read past the table or leave schedule
// words unset; this stops the build instead.
static_assert(sizeof(kInitialWords) == sizeof(BlowfishSchedule));

// Key bytes packed into each P word, first byte most significant.
constexpr int kKeyBytesPerWord = 4;

// The top byte of x indexes box 0 and the lowest byte box 3; the sum, XOR and sum wrap modulo 2^32
// through unsigned arithmetic.
uint32_t roundFunction(const BlowfishSchedule& k, uint32_t x) {
  return ((k.s[0][x >> 24] + k.s[1][(x >> 16) & 255]) ^ k.s[2][(x >> 8) & 255]) + k.s[3][x & 255];
}

// Each round XORs the next P word into l, XORs F(l) into r, then swaps. The swap after the loop
// undoes the last round's swap, and the two final P words whiten the halves: with 16 rounds,
// p[0]..p[15] go in the rounds, p[16] to r and p[17] to l.
void encryptBlock(const BlowfishSchedule& k, uint32_t& left, uint32_t& right) {
  uint32_t l = left, r = right;
  for (int i = 0; i < kBlowfishRounds; ++i) {
    l ^= k.p[i];
    r ^= roundFunction(k, l);
    std::swap(l, r);
  }
  std::swap(l, r);
  r ^= k.p[kBlowfishRounds];
  l ^= k.p[kBlowfishRounds + 1];
  left = l;
  right = r;
}

// The same rounds with the P words reversed, from p[kBlowfishRounds + 1] down to p[2], then p[1]
// and p[0], so this undoes encryptBlock under the same schedule.
void decryptBlock(const BlowfishSchedule& k, uint32_t& left, uint32_t& right) {
  uint32_t l = left, r = right;
  for (int i = kBlowfishRounds + 1; i > 1; --i) {
    l ^= k.p[i];
    r ^= roundFunction(k, l);
    std::swap(l, r);
  }
  std::swap(l, r);
  r ^= k.p[1];
  l ^= k.p[0];
  left = l;
  right = r;
}

// Number of words that form complete pairs; 0 for a count of 0 or less.
int32_t pairedWords(int32_t count) {
  // Clearing the low bit drops an odd last word (7 gives 6, 1 gives 0). Mapping negatives to 0
  // keeps the byte size given to writableChecked from turning huge after its size_t cast.
  return count > 0 ? count & ~1 : 0;
}

// Words are used as they sit in memory; op changes each pair in place through references.
template <typename BlockOp>
void eachHostPair(const BlowfishSchedule& k, uint32_t* words, int32_t count, BlockOp op) {
  for (int32_t i = 0; i < pairedWords(count); i += 2) op(k, words[i], words[i + 1]);
}

// Each word is read and stored back big-endian, so the bytes in memory mean the same on any host.
template <typename BlockOp>
void eachNetworkPair(const BlowfishSchedule& k, uint32_t* words, int32_t count, BlockOp op) {
  for (int32_t i = 0; i < pairedWords(count); i += 2) {
    uint32_t left = ntohl(words[i]), right = ntohl(words[i + 1]);
    op(k, left, right);
    words[i] = htonl(left);
    words[i + 1] = htonl(right);
  }
}

// Replaces the words pair by pair with successive encryptions of the running
// block (left, right), as the key set-up does.
void replaceWithEncryptions(BlowfishSchedule& k, std::span<uint32_t> words, uint32_t& left,
                            uint32_t& right) {
  // The i + 1 bound skips an odd last word. left and right carry over between calls, so each S-box
  // continues the chain where the previous span stopped.
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    encryptBlock(k, left, right);
    words[i] = left;
    words[i + 1] = right;
  }
}

// Buffers not wholly usable: nothing done and every output left as it was,
// as for the MD5 entries; those that answer a word answer 0 (the weak-key
// count -1, which no schedule has).
bool scheduleWhole(const BlowfishSchedule* schedule) {
  return platform::readableChecked(schedule, sizeof *schedule);
}
// Only the paired words are checked for writing, the same words the pair loops touch.
bool pairsWhole(const BlowfishSchedule* schedule, uint32_t* words, int32_t count) {
  return scheduleWhole(schedule) &&
         platform::writableChecked(words, static_cast<size_t>(pairedWords(count)) * 4);
}
bool blockWhole(const BlowfishSchedule* schedule, uint32_t* left, uint32_t* right) {
  return scheduleWhole(schedule) && platform::writableChecked(left, 4) &&
         platform::writableChecked(right, 4);
}
// The chain is two words, 8 bytes.
bool chainWhole(const BlowfishSchedule* schedule, uint32_t* words, int32_t count, uint32_t* chain) {
  return pairsWhole(schedule, words, count) && platform::writableChecked(chain, 8);
}

}  // namespace

extern "C" {

// An empty key or an unusable buffer returns before the schedule is touched.
KORVANE_EXPORT void sy_lb3456764(BlowfishSchedule* schedule, const uint8_t* key,
                                 int32_t key_length) {
  if (key_length <= 0 || !platform::writableChecked(schedule, sizeof *schedule) ||
      !platform::readableChecked(key, static_cast<size_t>(key_length)))
    return;
  std::memcpy(schedule, kInitialWords, sizeof kInitialWords);
  int32_t next = 0;
  for (uint32_t& word : schedule->p) {
    uint32_t keyWord = 0;
    for (int b = 0; b < kKeyBytesPerWord; ++b) {
      // Key bytes wrap by modulo: a 3-byte key ABC gives the P words ABCA, BCAB, CABC and so on.
      keyWord = (keyWord << 8) | key[next];
      next = (next + 1) % key_length;
    }
    word ^= keyWord;
  }
  // P and then each S-box, in order, take successive encryptions of a block
  // that starts at zero.
  uint32_t left = 0, right = 0;
  // Each encryption uses the schedule as rewritten so far, because replaceWithEncryptions writes
  // into the schedule it encrypts with.
  replaceWithEncryptions(*schedule, schedule->p, left, right);
  for (auto& box : schedule->s) replaceWithEncryptions(*schedule, box, left, right);
}

KORVANE_EXPORT uint32_t sy_lb54567786(const BlowfishSchedule* schedule, uint32_t* left,
                                      uint32_t* right) {
  if (!blockWhole(schedule, left, right)) return 0;
  // Encrypts one block in place; the new right word is both stored and returned.
  encryptBlock(*schedule, *left, *right);
  return *right;
}

KORVANE_EXPORT uint32_t sy_lb236468534(const BlowfishSchedule* schedule, uint32_t* left,
                                       uint32_t* right) {
  if (!blockWhole(schedule, left, right)) return 0;
  decryptBlock(*schedule, *left, *right);
  return *right;
}

// Counts equal pairs i < j inside each box: three equal words in a box give 3, all distinct give
// 0.
KORVANE_EXPORT int32_t sy_lb5469317a(const BlowfishSchedule* schedule) {
  if (!scheduleWhole(schedule)) return -1;
  int32_t pairs = 0;
  for (const auto& box : schedule->s)
    for (int i = 0; i < crypto::kBlowfishSBoxWords; ++i)
      for (int j = i + 1; j < crypto::kBlowfishSBoxWords; ++j) pairs += box[i] == box[j];
  return pairs;
}

KORVANE_EXPORT void sy_lb74598752(const BlowfishSchedule* schedule, uint32_t* words,
                                  int32_t count) {
  // Works in place on each pair; an odd last word is left unchanged.
  if (pairsWhole(schedule, words, count)) eachHostPair(*schedule, words, count, encryptBlock);
}

KORVANE_EXPORT void sy_lb78923511(const BlowfishSchedule* schedule, uint32_t* words,
                                  int32_t count) {
  if (pairsWhole(schedule, words, count)) eachHostPair(*schedule, words, count, decryptBlock);
}

KORVANE_EXPORT int32_t sy_lb427537943(const BlowfishSchedule* schedule, uint32_t* words,
                                      int32_t count) {
  if (!pairsWhole(schedule, words, count)) return 0;
  eachNetworkPair(*schedule, words, count, encryptBlock);
  // Returns count as given, including an odd count whose last word was left alone.
  return count;
}

KORVANE_EXPORT int32_t sy_lb19473267(const BlowfishSchedule* schedule, uint32_t* words,
                                     int32_t count) {
  if (!pairsWhole(schedule, words, count)) return 0;
  eachNetworkPair(*schedule, words, count, decryptBlock);
  return count;
}

KORVANE_EXPORT void sy_lb20382456(const BlowfishSchedule* schedule, uint32_t* words, int32_t count,
                                  uint32_t* chain) {
  if (!chainWhole(schedule, words, count, chain)) return;
  // The chain is kept big-endian, like the data words.
  uint32_t c0 = ntohl(chain[0]), c1 = ntohl(chain[1]);
  eachNetworkPair(*schedule, words, count,
                  [&](const BlowfishSchedule& k, uint32_t& left, uint32_t& right) {
                    // Cipher block chaining: each pair is XORed with the previous ciphertext
                    // (first with the chain) and then encrypted.
                    left ^= c0;
                    right ^= c1;
                    encryptBlock(k, left, right);
                    c0 = left;
                    c1 = right;
                  });
  // The last ciphertext goes back to chain, so a later call continues the chain; with a count
  // under 2 it is written back unchanged.
  chain[0] = htonl(c0);
  chain[1] = htonl(c1);
}

KORVANE_EXPORT void sy_lb65428302(const BlowfishSchedule* schedule, uint32_t* words, int32_t count,
                                  uint32_t* chain) {
  if (!chainWhole(schedule, words, count, chain)) return;
  uint32_t c0 = ntohl(chain[0]), c1 = ntohl(chain[1]);
  eachNetworkPair(*schedule, words, count,
                  [&](const BlowfishSchedule& k, uint32_t& left, uint32_t& right) {
                    // The ciphertext is saved before decryptBlock overwrites it in place, since
                    // the next pair's XOR needs it.
                    const uint32_t cipherLeft = left, cipherRight = right;
                    decryptBlock(k, left, right);
                    left ^= c0;
                    right ^= c1;
                    c0 = cipherLeft;
                    c1 = cipherRight;
                  });
  chain[0] = htonl(c0);
  chain[1] = htonl(c1);
}

}  // extern "C"
