// Seeded random sequences of every operation on one console byte queue and
// on a queue pair, checked against a model kept here: the bytes each queue
// holds (a deque), whether each event is set, and the pair's flags. After
// every step the bytes taken are the model's front, whole and in order; the
// buffer holds the model's bytes from its front offset on, within its
// capacity; the held count, hasBytes, each event's state (looked at with a
// zero wait and set again) and the pair's flags agree with the model; and
// the pair's mutex is not left held. CONSOLE_QUEUE_SEED sets the first seed and
// CONSOLE_QUEUE_RUNS the number of runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/console_queues.h"
#include "platform/waitable.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/seeded_random.h"
#include "testing/watchdog.h"

namespace {

using namespace std::chrono_literals;
using console::ByteQueue;
using console::QueuePair;
using testing_support::Watchdog;

constexpr int kSteps = 400;

using Random = testing_support::SeededRandom;

// Whether an automatic-reset event is set, leaving it as it was.
bool eventIsSet(platform::Handle event) {
  const platform::Handle handles[] = {event};
  if (platform::waitForAny(handles, 0) != 0) return false;
  platform::setEvent(event);
  return true;
}

struct QueueModel {
  std::deque<char> bytes;
  bool eventSet = false;
};

using PutFunction = std::function<bool(const char* bytes, int32_t n, bool* badBytes)>;
using TakeFunction = std::function<int32_t(char* destination, int32_t max)>;

// The steps shared by a lone queue and the pair's queues: puts and takes of
// every kind through the given functions, checked against the model.
class SequenceRun {
 public:
  explicit SequenceRun(uint64_t seed) : random_(seed) {}
  const std::string& lastStep() const { return step_; }

 protected:
  // Spells of filling and draining, so that the queues are often long and
  // often run empty.
  void nextStep(int index) {
    if (index % 50 == 0) filling_ = random_.below(2) == 0;
  }
  uint32_t roll() { return random_.below(100); }
  uint32_t putWeight() const { return filling_ ? 60 : 30; }

  std::string randomBytes(int32_t n, bool text = false) {
    std::string bytes(static_cast<size_t>(n), '\0');
    for (char& byte : bytes)
      byte = static_cast<char>(text ? 1 + random_.below(255) : random_.below(256));
    return bytes;
  }

  // 0, a few bytes, a console line's worth, or a large burst.
  int32_t putSize() {
    switch (random_.below(8)) {
      case 0:
        return 0;
      case 1:
      case 2:
        return random_.between(1, 16);
      case 3:
      case 4:
      case 5:
        return random_.between(17, 1500);
      default:
        return random_.between(1501, 70000);
    }
  }

  // Up to what the console takes at once, one byte, exactly what is held,
  // more than is held, and none or less.
  int32_t takeMax(size_t held) {
    const int32_t h = static_cast<int32_t>(held);
    switch (random_.below(10)) {
      case 0:
        return random_.between(-2, 0);
      case 1:
        return 1;
      case 2:
        return random_.between(2, 64);
      case 3:
        return h;
      case 4:
        return h + random_.between(1, 3000);
      case 5:
        return random_.between(1, 5000);
      default:
        return 1024;
    }
  }

  // A put of whole bytes, bytes that run into a hole, or a size refused at
  // once (past the largest int once grown, or negative); a refusal changes
  // nothing.
  void checkPut(QueueModel& model, const PutFunction& put) {
    const uint32_t kind = random_.below(10);
    bool badBytes = false;
    if (kind < 7) {
      const std::string bytes = randomBytes(putSize());
      const int32_t n = static_cast<int32_t>(bytes.size());
      note("put " + std::to_string(n));
      ASSERT_TRUE(put(bytes.data(), n, &badBytes)) << step_;
      EXPECT_FALSE(badBytes) << step_;
      model.bytes.insert(model.bytes.end(), bytes.begin(), bytes.end());
      if (!model.bytes.empty()) model.eventSet = true;
    } else if (kind < 9) {
      const int32_t readable = random_.between(0, 300);
      const int32_t n = readable + random_.between(1, kind == 7 ? 200 : 70000);
      testing_support::BufferBeforeAHole source(static_cast<size_t>(readable));
      ASSERT_NE(source.data(), nullptr);
      const std::string bytes = randomBytes(readable);
      std::copy(bytes.begin(), bytes.end(), source.chars());
      note("put " + std::to_string(n) + " running into a hole after " + std::to_string(readable));
      EXPECT_FALSE(put(source.chars(), n, &badBytes)) << step_;
      EXPECT_TRUE(badBytes) << step_;
    } else {
      const int64_t held = static_cast<int64_t>(model.bytes.size());
      const int64_t tooMany = int64_t{INT32_MAX} - console::kGrowthSlack - held + 1;
      const int32_t n = random_.below(4) == 0 ? -random_.between(1, 1000)
                                              : static_cast<int32_t>(std::min<int64_t>(
                                                    INT32_MAX, tooMany + random_.between(0, 1000)));
      note("put " + std::to_string(n) + ", refused");
      // Refused before a byte is read, so the source may be short.
      const char few[4] = {'x', 'y', 'z', 'w'};
      EXPECT_FALSE(put(few, n, &badBytes)) << step_;
      EXPECT_FALSE(badBytes) << step_;
    }
  }

  // A take into whole room or into room that runs into a hole: a hole before
  // the count taken leaves every byte held and sets the event.
  void checkTake(QueueModel& model, const TakeFunction& take) {
    const size_t held = model.bytes.size();
    const int32_t max = takeMax(held);
    const int32_t count = held == 0 || max <= 0 ? 0 : std::min(static_cast<int32_t>(held), max);
    const bool intoAHole = max > 0 && random_.below(5) == 0;
    int32_t result = 0;
    std::string taken;
    if (intoAHole) {
      const int32_t room = random_.between(0, std::min(max, 2000));
      testing_support::BufferBeforeAHole destination(static_cast<size_t>(room));
      ASSERT_NE(destination.data(), nullptr);
      note("take " + std::to_string(max) + " into room of " + std::to_string(room) +
           " before a hole, of " + std::to_string(held));
      result = take(destination.chars(), max);
      if (count > room) {
        EXPECT_EQ(result, console::kBadDestination) << step_;
        model.eventSet = true;
        return;
      }
      if (result > 0) taken.assign(destination.chars(), static_cast<size_t>(result));
    } else {
      constexpr char kUntouched = '\x5a';
      constexpr size_t kGuard = 32;
      std::vector<char> destination(static_cast<size_t>(std::max(max, 0)) + kGuard, kUntouched);
      note("take " + std::to_string(max) + " of " + std::to_string(held));
      result = take(destination.data(), max);
      if (result > 0) taken.assign(destination.data(), static_cast<size_t>(result));
      for (size_t at = static_cast<size_t>(std::max(result, 0)); at < destination.size(); ++at)
        ASSERT_EQ(destination[at], kUntouched) << step_ << ": written at " << at;
    }
    ASSERT_EQ(result, count) << step_;
    ASSERT_TRUE(std::equal(taken.begin(), taken.end(), model.bytes.begin()))
        << step_ << ": the bytes taken are not the front of the queue";
    model.bytes.erase(model.bytes.begin(), model.bytes.begin() + count);
    if (static_cast<int32_t>(held) > max && held > 0 && max > 0) model.eventSet = true;
  }

  // Steps on the event alone, as a waiter or the test would take them.
  void checkSync(QueueModel& model, ByteQueue* queue,
                 const std::function<platform::Handle()>& sync) {
    note("sync the event");
    EXPECT_EQ(sync(), queue->event) << step_;
    model.eventSet = !model.bytes.empty();
  }
  void waiterTakesTheEvent(QueueModel& model, ByteQueue* queue) {
    note("a waiter takes the event");
    const platform::Handle handles[] = {queue->event};
    EXPECT_EQ(platform::waitForAny(handles, 0) == 0, model.eventSet) << step_;
    model.eventSet = false;
  }
  void eventSetByHand(QueueModel& model, ByteQueue* queue) {
    note("the event set by hand");
    platform::setEvent(queue->event);
    model.eventSet = true;
  }

  // Whatever is left comes out whole and in order, as the console takes it.
  void drain(QueueModel& model, const TakeFunction& take) {
    index_ = kSteps;
    note("drain");
    char chunk[1024];
    while (!model.bytes.empty()) {
      const int32_t count = std::min<int32_t>(1024, static_cast<int32_t>(model.bytes.size()));
      ASSERT_EQ(take(chunk, 1024), count) << step_;
      ASSERT_TRUE(std::equal(chunk, chunk + count, model.bytes.begin()))
          << step_ << ": the bytes taken are not the front of the queue";
      model.bytes.erase(model.bytes.begin(), model.bytes.begin() + count);
    }
  }

  void checkQueue(const QueueModel& model, ByteQueue* queue, const char* name) {
    EXPECT_EQ(queue->length, static_cast<int32_t>(model.bytes.size())) << step_ << ", " << name;
    // The bytes held lie inside the buffer, from `front` on, as the model has them.
    EXPECT_GE(queue->front, 0) << step_ << ", " << name;
    EXPECT_LE(int64_t{queue->front} + queue->length, queue->capacity) << step_ << ", " << name;
    EXPECT_TRUE(queue->length == static_cast<int32_t>(model.bytes.size()) &&
                std::equal(model.bytes.begin(), model.bytes.end(), queue->buffer + queue->front))
        << step_ << ", " << name << ": the buffer does not hold the model's bytes from its front";
    EXPECT_EQ(console::hasBytes(queue), !model.bytes.empty()) << step_ << ", " << name;
    EXPECT_EQ(eventIsSet(queue->event), model.eventSet) << step_ << ", " << name;
  }

  void note(std::string what) { step_ = "step " + std::to_string(index_) + ": " + what; }

  Random random_;
  bool filling_ = true;
  int index_ = 0;
  std::string step_ = "start";
};

// ---- one queue ----

class OneQueueRun : public SequenceRun {
 public:
  OneQueueRun(uint64_t seed, ByteQueue* queue, platform::Handle mutex)
      : SequenceRun(seed), queue_(queue), mutex_(mutex) {}

  void step(int index) {
    index_ = index;
    nextStep(index);
    const uint32_t r = roll();
    if (r < putWeight()) {
      checkPut(model_, [&](const char* bytes, int32_t n, bool* bad) {
        return console::putBytes(queue_, bytes, n, bad);
      });
    } else if (r < 88) {
      checkTake(model_, [&](char* to, int32_t max) { return console::getBytes(queue_, to, max); });
    } else if (r < 93) {
      checkSync(model_, queue_, [&] { return console::syncEvent(queue_); });
    } else if (r < 97) {
      waiterTakesTheEvent(model_, queue_);
    } else {
      eventSetByHand(model_, queue_);
    }
    if (::testing::Test::HasFatalFailure()) return;
    checkQueue(model_, queue_, "the queue");
    EXPECT_FALSE(platform::mutexHeldByCaller(mutex_)) << step_ << ": the mutex is still held";
  }

  void drain() {
    SequenceRun::drain(model_,
                       [&](char* to, int32_t max) { return console::getBytes(queue_, to, max); });
  }

 private:
  ByteQueue* queue_;
  platform::Handle mutex_;
  QueueModel model_;
};

// ---- the pair ----

class PairRun : public SequenceRun {
 public:
  PairRun(uint64_t seed, QueuePair* pair, platform::Handle mutex)
      : SequenceRun(seed), pair_(pair), mutex_(mutex) {}

  void step(int index) {
    index_ = index;
    nextStep(index);
    const uint32_t r = roll();
    if (r < 2) {
      freeOrMake();
    } else if (!exists_) {
      withoutAPair();
    } else if (r < 2 + putWeight() / 2) {
      checkPut(output_, [&](const char* bytes, int32_t n, bool* bad) {
        return console::writeOutput(pair_, bytes, n, bad);
      });
    } else if (r < 2 + putWeight()) {
      writeInput();
    } else if (r < 72) {
      checkTake(output_,
                [&](char* to, int32_t max) { return console::readOutput(pair_, to, max); });
    } else if (r < 84) {
      checkTake(input_, [&](char* to, int32_t max) { return console::readInput(pair_, to, max); });
    } else if (r < 86) {
      note("end the input");
      console::endInput(pair_);
      ended_ = true;
      input_.eventSet = true;
    } else if (r < 90) {
      checkOutputEvent();
    } else if (r < 94) {
      waitForInput();
    } else if (r < 97) {
      ByteQueue* queue = random_.below(2) == 0 ? pair_->input : pair_->output;
      waiterTakesTheEvent(queue == pair_->input ? input_ : output_, queue);
    } else {
      checkSync(output_, pair_->output, [&] { return console::syncEvent(pair_->output); });
    }
    if (::testing::Test::HasFatalFailure()) return;
    checkPair();
  }

  void drain() {
    if (!exists_) return;
    SequenceRun::drain(output_,
                       [&](char* to, int32_t max) { return console::readOutput(pair_, to, max); });
    if (::testing::Test::HasFatalFailure()) return;
    SequenceRun::drain(input_,
                       [&](char* to, int32_t max) { return console::readInput(pair_, to, max); });
  }

 private:
  void freeOrMake() {
    if (exists_) {
      note("free the pair");
      console::freePair(pair_);
      exists_ = ended_ = entered_ = false;
      input_ = output_ = QueueModel{};
      return;
    }
    note("make the pair");
    ASSERT_TRUE(console::makePair(pair_, mutex_)) << step_;
    exists_ = true;
  }

  // Without a pair: reads give -1, output is dropped, input goes nowhere.
  void withoutAPair() {
    note("use the pair while it is gone");
    char buffer[8];
    EXPECT_EQ(console::readInput(pair_, buffer, 8), -1) << step_;
    EXPECT_EQ(console::readOutput(pair_, buffer, 8), -1) << step_;
    EXPECT_TRUE(console::writeOutput(pair_, "dropped", 7)) << step_;
    console::writeInput(pair_, "nowhere");
    console::endInput(pair_);
    EXPECT_EQ(console::outputEvent(pair_), platform::kNoHandle) << step_;
    EXPECT_EQ(console::waitForInput(pair_, true), console::kInputReady) << step_;
  }

  void writeInput() {
    const std::string text = randomBytes(putSize(), true);
    note("write input of " + std::to_string(text.size()));
    console::writeInput(pair_, text.c_str());
    input_.bytes.insert(input_.bytes.end(), text.begin(), text.end());
    if (!input_.bytes.empty()) input_.eventSet = true;
    if (!text.empty()) entered_ = true;
  }

  void checkOutputEvent() {
    note("take the output event");
    const platform::Handle event = console::outputEvent(pair_);
    ASSERT_NE(event, platform::kNoHandle) << step_;
    output_.eventSet = !output_.bytes.empty();
    EXPECT_EQ(eventIsSet(event), output_.eventSet) << step_;
    platform::closeHandle(event);
  }

  // The waiting form only when it returns at once: bytes are there (the
  // synced event is set and the wait takes it) or the input has ended.
  void waitForInput() {
    const bool ready = ended_ || !input_.bytes.empty();
    if (!ready || random_.below(2) == 0) {
      note("look for input");
      EXPECT_EQ(console::waitForInput(pair_, false),
                ready ? console::kInputReady : console::kNoInput)
          << step_;
      return;
    }
    note("wait for input");
    EXPECT_EQ(console::waitForInput(pair_, true), console::kInputReady) << step_;
    if (!ended_) input_.eventSet = false;
  }

  void checkPair() {
    EXPECT_EQ(console::pairExists(pair_), exists_) << step_;
    EXPECT_EQ(console::inputWasEntered(pair_), entered_) << step_;
    EXPECT_FALSE(platform::mutexHeldByCaller(mutex_)) << step_ << ": the mutex is still held";
    if (!exists_) return;
    EXPECT_EQ(console::waitForInput(pair_, false),
              ended_ || !input_.bytes.empty() ? console::kInputReady : console::kNoInput)
        << step_;
    checkQueue(input_, pair_->input, "the input queue");
    checkQueue(output_, pair_->output, "the output queue");
  }

  QueuePair* pair_;
  platform::Handle mutex_;
  bool exists_ = true;
  bool ended_ = false;
  bool entered_ = false;
  QueueModel input_;
  QueueModel output_;
};

uint64_t envNumber(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text ? std::strtoull(text, nullptr, 10) : otherwise;
}

// Runs the seeds one after another, each on a thread of its own (whose
// message queue is empty, so that a wait for input is not cut short by a
// message another test left); stops at the first seed that disagrees with
// the model, naming it and its step.
template <typename Run, typename Make, typename Unmake>
void runSeeds(Make make, Unmake unmake) {
  const uint64_t first = envNumber("CONSOLE_QUEUE_SEED", 1);
  const uint64_t runs = envNumber("CONSOLE_QUEUE_RUNS", 4);
  for (uint64_t seed = first; seed < first + runs && !::testing::Test::HasFailure(); ++seed) {
    Watchdog watchdog("console queue model, seed " + std::to_string(seed), 120s);
    std::thread([&] {
      const platform::Handle mutex = platform::createMutex(false);
      auto* subject = make(mutex);
      if (subject) {
        Run run(seed, subject, mutex);
        for (int index = 0; index < kSteps && !::testing::Test::HasFailure(); ++index)
          run.step(index);
        if (!::testing::Test::HasFailure()) run.drain();
        unmake(subject);
        if (::testing::Test::HasFailure())
          ADD_FAILURE() << "seed " << seed << ", " << run.lastStep();
      } else {
        ADD_FAILURE() << "the queue could not be made";
      }
      platform::closeHandle(mutex);
    }).join();
  }
}

TEST(ConsoleQueueModel, OneQueueAgreesWithTheModel) {
  runSeeds<OneQueueRun>([](platform::Handle mutex) { return console::makeQueue(mutex); },
                        [](ByteQueue* queue) { console::destroyQueue(queue); });
}

TEST(ConsoleQueueModel, PairAgreesWithTheModel) {
  QueuePair pair{};
  runSeeds<PairRun>(
      [&](platform::Handle mutex) {
        pair = QueuePair{};
        return console::makePair(&pair, mutex) ? &pair : nullptr;
      },
      [](QueuePair* made) { console::freePair(made); });
}

}  // namespace
