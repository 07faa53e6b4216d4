#include "launcher/console_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/waitable.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/watchdog.h"

namespace {

using namespace std::chrono_literals;
using console::ByteQueue;
using console::QueuePair;
using testing_support::Watchdog;

bool signalled(platform::Handle event) {
  // Takes the automatic-reset event when it is set; callers look once.
  const platform::Handle handles[] = {event};
  return platform::waitForAny(handles, 0) == 0;
}

std::string pattern(size_t n, char first) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(first + i % 23);
  return bytes;
}

// One queue with its own mutex, as a pair's queue has.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_ = platform::createMutex(false);
    queue_ = console::makeQueue(mutex_);
    ASSERT_NE(queue_, nullptr);
  }
  void TearDown() override {
    console::destroyQueue(queue_);
    platform::closeHandle(mutex_);
  }
  std::string contents() const {
    return std::string(queue_->buffer + queue_->front, queue_->length);
  }

  platform::Handle mutex_ = platform::kNoHandle;
  ByteQueue* queue_ = nullptr;
};

TEST_F(QueueTest, GrowsToLengthPlusPutPlusSlackAndKeepsOrder) {
  EXPECT_EQ(queue_->capacity, 200);
  const std::string first = pattern(150, 'a');
  const std::string second = pattern(100, 'A');
  ASSERT_TRUE(console::putBytes(queue_, first.data(), 150));
  EXPECT_EQ(queue_->capacity, 200);
  ASSERT_TRUE(console::putBytes(queue_, second.data(), 100));
  EXPECT_EQ(queue_->capacity, 450);
  EXPECT_EQ(contents(), first + second);
}

// Output that comes faster than the console takes it (2,048 bytes put for
// every 1,024 taken) grows the buffer to at least twice its size each time,
// so a few growths hold half a megabyte, instead of a new buffer, and a copy
// of everything held, for nearly every put.
TEST_F(QueueTest, FilledFasterThanTakenGrowsOnlyAFewTimes) {
  const std::string piece = pattern(2048, 'a');
  char taken[1024];
  int growths = 0;
  for (int i = 0; i < 512; ++i) {
    const int32_t before = queue_->capacity;
    ASSERT_TRUE(console::putBytes(queue_, piece.data(), 2048));
    ASSERT_EQ(console::getBytes(queue_, taken, 1024), 1024);
    if (queue_->capacity != before) ++growths;
  }
  EXPECT_EQ(queue_->length, 512 * 1024);
  EXPECT_LE(growths, 16);
}

TEST_F(QueueTest, PartialGetLeavesTheRestAtTheFrontWithTheEventSet) {
  const std::string bytes = pattern(25, 'a');
  ASSERT_TRUE(console::putBytes(queue_, bytes.data(), 25));
  platform::resetEvent(queue_->event);
  char taken[10];
  EXPECT_EQ(console::getBytes(queue_, taken, 10), 10);
  EXPECT_EQ(std::string(taken, 10), bytes.substr(0, 10));
  EXPECT_EQ(contents(), bytes.substr(10));
  EXPECT_TRUE(signalled(queue_->event));

  char rest[64];
  EXPECT_EQ(console::getBytes(queue_, rest, 64), 15);
  EXPECT_EQ(std::string(rest, 15), bytes.substr(10));
  EXPECT_FALSE(console::hasBytes(queue_));
}

TEST_F(QueueTest, GetFromEmptyLeavesTheEventAsItWas) {
  char buffer[8];
  for (bool set : {false, true}) {
    if (set) platform::setEvent(queue_->event);
    EXPECT_EQ(console::getBytes(queue_, buffer, 8), 0);
    EXPECT_EQ(signalled(queue_->event), set);
  }
}

TEST_F(QueueTest, SyncedEventIsSetExactlyWhenBytesAreHeld) {
  platform::setEvent(queue_->event);
  EXPECT_FALSE(signalled(console::syncEvent(queue_)));
  ASSERT_TRUE(console::putBytes(queue_, "x", 1));
  platform::resetEvent(queue_->event);
  EXPECT_TRUE(signalled(console::syncEvent(queue_)));
  EXPECT_TRUE(console::hasBytes(queue_));
}

TEST_F(QueueTest, RefusesAPutWhoseGrownSizeWouldPassTheLargestInt) {
  const std::string bytes = pattern(150, 'a');
  ASSERT_TRUE(console::putBytes(queue_, bytes.data(), 150));
  // Refused before a byte is read, so the source may be short.
  for (int32_t n : {INT32_MAX, INT32_MAX - 200, INT32_MAX - 349, -1})
    EXPECT_FALSE(console::putBytes(queue_, bytes.data(), n)) << n;
  EXPECT_EQ(queue_->capacity, 200);
  EXPECT_EQ(contents(), bytes);
}

// 150 bytes put and 40 taken leave 110 held 40 bytes into the buffer. Every
// refusal there changes nothing (not even where the bytes lie); a take that
// leaves as many bytes held as were taken moves them to the start; a take of
// all, then a put, starts again at the front.
TEST_F(QueueTest, BytesHeldAtAnOffsetSurviveEveryRefusalAndComeOutInOrder) {
  const std::string bytes = pattern(150, 'a');
  ASSERT_TRUE(console::putBytes(queue_, bytes.data(), 150));
  char taken[150];
  ASSERT_EQ(console::getBytes(queue_, taken, 40), 40);
  ASSERT_EQ(queue_->front, 40);
  const char* buffer = queue_->buffer;
  auto unchanged = [&](const char* what) {
    EXPECT_EQ(queue_->buffer, buffer) << what;
    EXPECT_EQ(queue_->capacity, 200) << what;
    EXPECT_EQ(queue_->front, 40) << what;
    EXPECT_EQ(contents(), bytes.substr(40)) << what;
  };

  // Past the largest int once grown, or negative: refused before a byte is
  // read (the source is short).
  for (int32_t n : {INT32_MAX, INT32_MAX - 200 - 110 + 1, INT32_MIN, -1}) {
    bool badBytes = false;
    EXPECT_FALSE(console::putBytes(queue_, bytes.data(), n, &badBytes)) << n;
    EXPECT_FALSE(badBytes) << n;
    unchanged("a put too large or negative");
  }
  // Bytes that run into a hole: within the room after the bytes held, and
  // so many that the buffer would grow.
  for (int32_t n : {30, 300}) {
    testing_support::BufferBeforeAHole source(20);
    ASSERT_NE(source.data(), nullptr);
    bool badBytes = false;
    EXPECT_FALSE(console::putBytes(queue_, source.chars(), n, &badBytes)) << n;
    EXPECT_TRUE(badBytes) << n;
    unchanged("a put from a buffer with a hole");
  }
  // A destination with a hole before the count.
  {
    testing_support::BufferBeforeAHole destination(10);
    ASSERT_NE(destination.data(), nullptr);
    platform::resetEvent(queue_->event);
    EXPECT_EQ(console::getBytes(queue_, destination.chars(), 50), console::kBadDestination);
    EXPECT_TRUE(signalled(queue_->event));
    unchanged("a take into a hole");
  }

  // 35 more taken: 75 taken, 75 held; they go to the start.
  ASSERT_EQ(console::getBytes(queue_, taken, 35), 35);
  EXPECT_EQ(std::string(taken, 35), bytes.substr(40, 35));
  EXPECT_EQ(queue_->front, 0);
  EXPECT_EQ(contents(), bytes.substr(75));
  // All taken, then a put larger than the buffer.
  ASSERT_EQ(console::getBytes(queue_, taken, 150), 75);
  EXPECT_EQ(std::string(taken, 75), bytes.substr(75));
  EXPECT_EQ(queue_->front, 0);
  const std::string more = pattern(300, 'A');
  ASSERT_TRUE(console::putBytes(queue_, more.data(), 300));
  EXPECT_EQ(contents(), more);
  EXPECT_GE(queue_->capacity, 500);
}

// ---- the pair across threads ----

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mutex_ = platform::createMutex(false);
    ASSERT_TRUE(console::makePair(&pair_, mutex_));
  }
  void TearDown() override {
    console::freePair(&pair_);
    platform::closeHandle(mutex_);
  }
  platform::Handle mutex_ = platform::kNoHandle;
  QueuePair pair_{};
};

TEST_F(PairTest, MakePairTwiceKeepsTheQueuesAndFreeEmptiesIt) {
  ByteQueue* input = pair_.input;
  ASSERT_TRUE(console::makePair(&pair_, mutex_));
  EXPECT_EQ(pair_.input, input);
  EXPECT_EQ(pair_.input->mutex, mutex_);
  EXPECT_EQ(pair_.output->mutex, mutex_);
  console::writeInput(&pair_, "typed\n");
  EXPECT_EQ(console::waitForInput(&pair_, false), console::kInputReady);

  console::freePair(&pair_);
  EXPECT_FALSE(console::pairExists(&pair_));
  char buffer[8];
  EXPECT_EQ(console::readInput(&pair_, buffer, 8), -1);
  EXPECT_EQ(console::readOutput(&pair_, buffer, 8), -1);
  EXPECT_TRUE(console::writeOutput(&pair_, "dropped", 7));
  EXPECT_EQ(console::outputEvent(&pair_), platform::kNoHandle);
  EXPECT_EQ(console::waitForInput(&pair_, false), console::kNoInput);
}

// The end of the typed input: a waiting reader wakes, the bytes still
// queued come first, then every read gives 0 at once.
TEST_F(PairTest, AtTheInputsEndQueuedBytesComeFirstThenReadsGiveNothing) {
  Watchdog watchdog("a reader at the input's end", 10s);
  console::writeInput(&pair_, "ab");
  char buffer[8];
  ASSERT_EQ(console::readInput(&pair_, buffer, 8), 2);
  EXPECT_EQ(console::waitForInput(&pair_, false), console::kNoInput);
  std::atomic<int32_t> woke{-99};
  std::thread reader([&] { woke = console::waitForInput(&pair_, true); });
  std::this_thread::sleep_for(50ms);  // the reader is in its wait
  console::writeInput(&pair_, "c");
  console::endInput(&pair_);
  reader.join();
  EXPECT_EQ(woke.load(), console::kInputReady);
  EXPECT_EQ(console::readInput(&pair_, buffer, 8), 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(console::waitForInput(&pair_, false), console::kInputReady);
    EXPECT_EQ(console::waitForInput(&pair_, true), console::kInputReady);
    EXPECT_EQ(console::readInput(&pair_, buffer, 8), 0);
  }
}

TEST_F(PairTest, AMegabyteInRandomChunksArrivesIdentical) {
  // Generous: the AddressSanitizer build on a loaded two-core machine is slow.
  Watchdog watchdog("1 MB through the output queue", 60s);
  constexpr size_t kTotal = 1 << 20;
  std::string sent(kTotal, '\0');
  std::mt19937 random(76);
  for (char& byte : sent) byte = static_cast<char>(random());

  std::thread writer([&] {
    std::mt19937 chunks(1);
    for (size_t at = 0; at < kTotal;) {
      const size_t n = std::min<size_t>(1 + chunks() % 5000, kTotal - at);
      ASSERT_TRUE(console::writeOutput(&pair_, sent.data() + at, static_cast<int32_t>(n)));
      at += n;
    }
  });
  std::string received;
  received.reserve(kTotal);
  char chunk[1024];
  while (received.size() < kTotal) {
    const platform::Handle event = console::outputEvent(&pair_);
    ASSERT_NE(event, platform::kNoHandle);
    const platform::Handle handles[] = {event};
    ASSERT_EQ(platform::waitForAny(handles, platform::kWaitForever), 0);
    platform::closeHandle(event);
    const int32_t got = console::readOutput(&pair_, chunk, sizeof chunk);
    ASSERT_GE(got, 0);
    received.append(chunk, got);
  }
  writer.join();
  EXPECT_TRUE(received == sent);
}

// A waiter on either queue wakes when the pair is freed and then finds it gone.
TEST_F(PairTest, FreeingThePairWakesWaitersOnBothQueues) {
  Watchdog watchdog("waiters on a freed pair", 5s);
  std::atomic<int32_t> inputWake{-99}, inputRead{-99}, outputWait{-99}, outputRead{-99};
  std::atomic<int> waiting{0};
  std::thread inputReader([&] {
    ++waiting;
    inputWake = console::waitForInput(&pair_, true);
    char buffer[8];
    inputRead = console::readInput(&pair_, buffer, 8);
  });
  std::thread outputReader([&] {
    const platform::Handle event = console::outputEvent(&pair_);
    ++waiting;
    const platform::Handle handles[] = {event};
    outputWait = platform::waitForAny(handles, platform::kWaitForever);
    platform::closeHandle(event);
    char buffer[8];
    outputRead = console::readOutput(&pair_, buffer, 8);
  });
  while (waiting < 2) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // both are in their waits
  const auto freed = std::chrono::steady_clock::now();
  console::freePair(&pair_);
  inputReader.join();
  outputReader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - freed, 1s);
  EXPECT_EQ(inputWake, console::kInputReady);
  EXPECT_EQ(inputRead, -1);
  EXPECT_EQ(outputWait, 0);
  EXPECT_EQ(outputRead, -1);
}

// Typed bytes held at an offset: the input's end lets them be read first,
// then reads give 0.
TEST_F(PairTest, BytesHeldAtAnOffsetOutliveTheInputsEndAndGoWithThePair) {
  Watchdog watchdog("a pair freed with bytes at an offset", 10s);
  console::writeInput(&pair_, "abcdefghij");
  char buffer[16];
  ASSERT_EQ(console::readInput(&pair_, buffer, 3), 3);
  ASSERT_EQ(pair_.input->front, 3);
  console::endInput(&pair_);
  EXPECT_EQ(console::waitForInput(&pair_, true), console::kInputReady);
  ASSERT_EQ(console::readInput(&pair_, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "de");
  ASSERT_EQ(console::readInput(&pair_, buffer, 16), 5);
  EXPECT_EQ(std::string(buffer, 5), "fghij");
  EXPECT_EQ(console::readInput(&pair_, buffer, 16), 0);

  console::freePair(&pair_);

  // Bytes held at an offset in one queue while a waiter waits on the other,
  // empty one: the waiter wakes when the pair goes, and finds it gone.
  for (bool heldInInput : {true, false}) {
    SCOPED_TRACE(heldInInput ? "input held, output awaited" : "output held, input awaited");
    ASSERT_TRUE(console::makePair(&pair_, mutex_));
    ByteQueue* held = heldInInput ? pair_.input : pair_.output;
    ASSERT_TRUE(console::putBytes(held, "0123456789", 10));
    ASSERT_EQ(console::getBytes(held, buffer, 4), 4);
    ASSERT_EQ(held->front, 4);
    std::atomic<int32_t> woke{-99}, outputRead{-99}, inputRead{-99};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
      if (heldInInput) {
        const platform::Handle event = console::outputEvent(&pair_);
        waiting = true;
        const platform::Handle handles[] = {event};
        woke = platform::waitForAny(handles, platform::kWaitForever) == 0 ? console::kInputReady
                                                                          : console::kNoInput;
        platform::closeHandle(event);
      } else {
        waiting = true;
        woke = console::waitForInput(&pair_, true);
      }
      char bytes[8];
      outputRead = console::readOutput(&pair_, bytes, 8);
      inputRead = console::readInput(&pair_, bytes, 8);
    });
    while (!waiting) std::this_thread::yield();
    console::freePair(&pair_);
    waiter.join();
    EXPECT_EQ(woke, console::kInputReady);
    EXPECT_EQ(outputRead, -1);
    EXPECT_EQ(inputRead, -1);
  }
}

}  // namespace
