// The crypto entries with a buffer that runs into an unmapped page: each
// checks its buffers first and, when one is not wholly usable, does nothing,
// leaving every output as it was (and the caller's mapped bytes untouched).
#include <cstring>
#include <functional>
#include <vector>

#include "runtime/os/tests/crypto_test_support.h"
#include "testing/buffer_before_a_hole.h"

namespace crypto_test {
namespace {

using testing_support::BufferBeforeAHole;

// Runs each crypto entry once for every argument that can take a buffer, handing that one argument
// a pointer whose first 3 bytes are mapped and whose next byte is unmapped, while every other
// argument is valid. The fixture's helper fills those 3 bytes with a marker and keeps a copy.
// Before each run the loop snapshots the MD5 context, the RC4 key, `data`, `words` and `left`.
// After the run it compares all of them and the mapped bytes with their snapshots. Entries that
// return a status must also return their failure value.
class CryptoHoles : public CryptoTest {
 protected:
  // `mapped` bytes of 0x5a before the hole.
  static std::vector<uint8_t> before(const BufferBeforeAHole& hole, size_t mapped) {
    // The 0x5a fill means any byte an entry writes before reaching the hole shows up as a
    // difference from the returned copy.
    std::memset(hole.data(), 0x5a, mapped);
    return std::vector<uint8_t>(hole.data(), hole.data() + mapped);
  }
};

TEST_F(CryptoHoles, AnEntryWithABufferRunningIntoAHoleDoesNothing) {
  // With 3 bytes mapped, an 8-byte argument such as the text or the key bytes below crosses into
  // the hole after byte 3.
  constexpr size_t kMapped = 3;
  crypto::Md5Context context;
  // A valid context, key and schedule are set up first, so the only argument that is not wholly
  // usable in each case is the one given the hole.
  lib.md5Init(&context);
  crypto::Rc4Key key;
  const uint8_t keyBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  lib.rc4SetKey(&key, 8, keyBytes);
  crypto::BlowfishSchedule schedule;
  lib.blowfishSetKey(&schedule, keyBytes, 8);
  // `data` also serves as an output (digest, RC4 output), so it is snapshotted and must stay {9,
  // 9, 9, 0, ...}.
  uint8_t data[16] = {9, 9, 9};
  uint32_t words[4] = {1, 2, 3, 4}, left = 7;
  struct Case {
    const char* entry;
    std::function<void(uint8_t* hole)> run;
  };
  // Each lambda passes the hole pointer in exactly one argument position and valid buffers in the
  // rest; cases that return a value check the failure result inside the lambda.
  const Case cases[] = {
      {"md5 string, text", [&](uint8_t* h) { lib.md5String(h, 8, data); }},
      {"md5 string, digest", [&](uint8_t* h) { lib.md5String(data, 3, h); }},
      {"md5 init", [&](uint8_t* h) { lib.md5Init(reinterpret_cast<crypto::Md5Context*>(h)); }},
      {"md5 update, text", [&](uint8_t* h) { lib.md5Update(&context, h, 8); }},
      {"md5 final, digest", [&](uint8_t* h) { lib.md5Final(h, &context); }},
      {"rc4 key, key bytes", [&](uint8_t* h) { lib.rc4SetKey(&key, 8, h); }},
      {"rc4, input", [&](uint8_t* h) { lib.rc4(&key, 8, h, data); }},
      {"rc4, output", [&](uint8_t* h) { lib.rc4(&key, 8, data, h); }},
      {"rc4 with offsets, output", [&](uint8_t* h) { lib.rc4Help(&key, 8, data, 0, h, 0); }},
      {"blowfish key, schedule",
       [&](uint8_t* h) {
         lib.blowfishSetKey(reinterpret_cast<crypto::BlowfishSchedule*>(h), keyBytes, 8);
       }},
      {"blowfish key, key bytes", [&](uint8_t* h) { lib.blowfishSetKey(&schedule, h, 8); }},
      {"blowfish block, right word",
       [&](uint8_t* h) {
         // 0 is the failing result expected when the right word is not readable.
         EXPECT_EQ(lib.encryptBlock(&schedule, &left, reinterpret_cast<uint32_t*>(h)), 0u);
       }},
      {"blowfish weak keys, schedule",
       [&](uint8_t* h) {
         // -1 is the answer expected when the schedule cannot be read.
         EXPECT_EQ(lib.equalBoxPairs(reinterpret_cast<crypto::BlowfishSchedule*>(h)), -1);
       }},
      {"blowfish ecb, words",
       [&](uint8_t* h) { lib.ecbEncrypt(&schedule, reinterpret_cast<uint32_t*>(h), 2); }},
      {"blowfish ecb network, words",
       [&](uint8_t* h) {
         EXPECT_EQ(lib.ecbDecryptNetwork(&schedule, reinterpret_cast<uint32_t*>(h), 2), 0);
       }},
      {"blowfish cbc, chain",
       [&](uint8_t* h) { lib.cbcEncrypt(&schedule, words, 4, reinterpret_cast<uint32_t*>(h)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // A new hole per case, so a write left by one case cannot hide or fake a change in the next.
    BufferBeforeAHole hole(kMapped);
    ASSERT_NE(hole.data(), nullptr);
    const std::vector<uint8_t> mapped = before(hole, kMapped);
    // Snapshots are taken on every pass, so a write from an earlier case would already be part of
    // this case's baseline and not be counted twice.
    const crypto::Md5Context contextBefore = context;
    const crypto::Rc4Key keyBefore = key;
    uint8_t dataBefore[sizeof data];
    std::memcpy(dataBefore, data, sizeof data);
    const uint32_t wordsBefore[4] = {words[0], words[1], words[2], words[3]}, leftBefore = left;
    c.run(hole.data());
    EXPECT_EQ(std::vector<uint8_t>(hole.data(), hole.data() + kMapped), mapped);
    EXPECT_EQ(std::memcmp(&context, &contextBefore, sizeof context), 0);
    EXPECT_EQ(std::memcmp(&key, &keyBefore, sizeof key), 0);
    EXPECT_EQ(std::memcmp(data, dataBefore, sizeof data), 0);
    EXPECT_EQ(std::memcmp(words, wordsBefore, sizeof words), 0);
    EXPECT_EQ(left, leftBefore);
  }
}

}  // namespace
}  // namespace crypto_test
