#include "vornel/memory_rwc.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/blocked.h"
#include "vornel/cleanup.h"

namespace vornel {
namespace {

using namespace std::chrono_literals;

// How long a test may wait for something that must not happen (a blocked
// call returning), once the call is seen asleep; long enough for a wrongly
// woken call to show.
constexpr auto kMustNotHappen = 100ms;

// How long one wait of a test may last before it fails: far beyond any that
// a loaded machine or a sanitizer makes, yet short next to a hang.
constexpr std::chrono::seconds kOneWaitLimit = testsupport::kBlockedLimit;
// Longer than any one bounded wait of the tests, so that those fail by
// themselves first, with their own message.
constexpr std::chrono::seconds kWatchdogLimit = 2 * kOneWaitLimit;

// Aborts the test binary when the test makes no progress for kWatchdogLimit,
// so that a lost wake-up fails instead of hanging. A test of many waits
// calls Progress as each one ends, so the limit bounds each wait, not the
// sum of them, however long a busy machine makes the whole test.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          std::unique_lock lock(mu_);
          std::uint64_t seen = progress_.load(std::memory_order_relaxed);
          while (!cv_.wait_for(lock, kWatchdogLimit, [this] { return disarmed_; })) {
            const std::uint64_t now = progress_.load(std::memory_order_relaxed);
            if (now == seen) {
              std::fprintf(stderr, "watchdog: no progress for %llds\n",
                           static_cast<long long>(kWatchdogLimit.count()));
              std::abort();
            }
            seen = now;
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // Relaxed, so that it orders nothing between the threads it is called
  // from: ThreadSanitizer still sees every race of the code under test.
  void Progress() { progress_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::atomic<std::uint64_t> progress_{0};
  std::thread thread_;
};

// A call of the stream made on a thread of its own. Leaving the scope closes
// the stream, so that a call still asleep after a failed check returns.
class callOnThread {
 public:
  callOnThread(memoryRWC& s, std::function<IOResult()> call)
      : s_(s), result_(std::async(std::launch::async, [this, call = std::move(call)] {
          tid_ = testsupport::ThisThreadId();
          return call();
        })) {}
  callOnThread(const callOnThread&) = delete;
  callOnThread& operator=(const callOnThread&) = delete;
  ~callOnThread() {
    (void)s_.Close();
    if (result_.valid()) result_.wait();
  }

  // Whether the call came to sleep in the stream's wait: until then, a
  // window in which it must not return tests nothing.
  bool Sleeps() { return testsupport::AwaitAsleep(tid_, testsupport::waitKind::kCondition); }
  // Whether the call has returned within the time given.
  bool ReturnsWithin(std::chrono::milliseconds limit) {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  // What the call returned; the caller has seen it return.
  IOResult Get() { return result_.get(); }

 private:
  memoryRWC& s_;
  std::atomic<int> tid_{0};
  std::future<IOResult> result_;
};

std::string readOnce(memoryRWC& s, std::size_t size, Error* err) {
  std::string buf(size, '\0');
  IOResult r = s.Read(buf);
  *err = r.err;
  buf.resize(r.n);
  return buf;
}

// Reads until the end of the stream; fails the test on any other error.
// Every read that returns is progress for dog, if given.
std::string readToEnd(memoryRWC& s, Watchdog* dog = nullptr) {
  std::string all;
  std::array<char, 1000> buf;
  for (;;) {
    IOResult r = s.Read(buf);
    if (dog != nullptr) dog->Progress();
    all.append(buf.data(), r.n);
    if (r.err == EndOfStream()) return all;
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err) return all;
  }
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
  return s;
}

TEST(MemoryRWCTest, CloseLetsReadersDrainThenEOF) {
  Watchdog dog;
  auto s = newMemoryRWC();
  IOResult w = s->Write("abc");
  EXPECT_EQ(w.n, 3u);
  EXPECT_FALSE(w.err);
  EXPECT_FALSE(s->Close());

  Error err;
  EXPECT_EQ(readOnce(*s, 16, &err), "abc");
  EXPECT_FALSE(err);
  EXPECT_EQ(readOnce(*s, 16, &err), "");
  EXPECT_EQ(err, EndOfStream());
  EXPECT_EQ(err.Message(), "EOF");
  EXPECT_EQ(readOnce(*s, 16, &err), "");
  EXPECT_EQ(err, EndOfStream());
}

TEST(MemoryRWCTest, ReadTakesOnlyWhatIsQueuedUpToItsBuffer) {
  Watchdog dog;
  auto s = newMemoryRWC();
  ASSERT_EQ(s->Write("0123456789").n, 10u);
  Error err;
  EXPECT_EQ(readOnce(*s, 4, &err), "0123");
  EXPECT_FALSE(err);
  // Six bytes are left; a larger buffer must not wait for more.
  EXPECT_EQ(readOnce(*s, 16, &err), "456789");
  EXPECT_FALSE(err);
}

TEST(MemoryRWCTest, EmptyBuffersReturnAtOnce) {
  Watchdog dog;
  auto s = newMemoryRWC();
  IOResult r = s->Read({});
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  r = s->Write("");
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);

  // Also after the close: an empty read is not the end, an empty write is not refused.
  EXPECT_FALSE(s->Close());
  r = s->Read({});
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  r = s->Write("");
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
}

TEST(MemoryRWCTest, CloseReleasesBlockedReader) {
  Watchdog dog;
  auto s = newMemoryRWC();
  callOnThread reader(*s, [&] {
    std::array<char, 16> buf;
    return s->Read(buf);
  });
  ASSERT_TRUE(reader.Sleeps()) << "a read of an open, empty stream never slept";
  ASSERT_FALSE(reader.ReturnsWithin(kMustNotHappen)) << "a read of an open, empty stream returned";
  EXPECT_FALSE(s->Close());
  ASSERT_TRUE(reader.ReturnsWithin(kOneWaitLimit)) << "the close left the read asleep";
  IOResult r = reader.Get();
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, EndOfStream());
}

TEST(MemoryRWCTest, QueueHoldsCapacityThenNextByteBlocksUntilClose) {
  Watchdog dog;
  auto s = newMemoryRWC();
  const std::string full = pattern(kMemoryQueueCapacity);
  // No reader: a full queue's worth goes in without waiting.
  IOResult w = s->Write(full);
  EXPECT_EQ(w.n, kMemoryQueueCapacity);
  EXPECT_FALSE(w.err);

  callOnThread writer(*s, [&] { return s->Write("x"); });
  ASSERT_TRUE(writer.Sleeps()) << "a write to a full queue never slept";
  ASSERT_FALSE(writer.ReturnsWithin(kMustNotHappen)) << "a write to a full queue returned";
  EXPECT_FALSE(s->Close());
  ASSERT_TRUE(writer.ReturnsWithin(kOneWaitLimit)) << "the close left the write asleep";
  w = writer.Get();
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, ClosedPipe());
  EXPECT_EQ(w.err.Message(), "io: read/write on closed pipe");

  // The refused byte never reached the queue.
  EXPECT_EQ(readToEnd(*s), full);
}

TEST(MemoryRWCTest, CloseReleasesBlockedWriterWithCountSoFar) {
  Watchdog dog;
  struct Case {
    std::size_t queued;  // bytes in the queue before the write
    std::size_t size;    // the write's size
  } const cases[] = {
      {0, kMemoryQueueCapacity + 904},
      // Room for part of the write: that part goes in before it blocks.
      {kMemoryQueueCapacity - 6, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.queued) + " queued, " + std::to_string(c.size) + " written");
    auto s = newMemoryRWC();
    const std::string data = pattern(c.queued + c.size);
    ASSERT_EQ(s->Write(std::string_view(data).substr(0, c.queued)).n, c.queued);
    callOnThread writer(*s, [&] { return s->Write(std::string_view(data).substr(c.queued)); });
    ASSERT_TRUE(writer.Sleeps()) << "a write larger than the room never slept";
    ASSERT_FALSE(writer.ReturnsWithin(kMustNotHappen))
        << "a write larger than the room returned without a reader";
    EXPECT_FALSE(s->Close());
    ASSERT_TRUE(writer.ReturnsWithin(kOneWaitLimit)) << "the close left the write asleep";
    IOResult w = writer.Get();
    EXPECT_EQ(w.n, kMemoryQueueCapacity - c.queued);
    EXPECT_EQ(w.err, ClosedPipe());
    EXPECT_EQ(readToEnd(*s), data.substr(0, kMemoryQueueCapacity));
    dog.Progress();
  }
}

TEST(MemoryRWCTest, BlockedWriterResumesOnceReaderFreesRoomForIt) {
  Watchdog dog;
  auto s = newMemoryRWC();
  const std::string full = pattern(kMemoryQueueCapacity);
  ASSERT_EQ(s->Write(full).n, kMemoryQueueCapacity);
  callOnThread writer(*s, [&] { return s->Write("0123456789"); });
  ASSERT_TRUE(writer.Sleeps()) << "a write to a full queue never slept";
  ASSERT_FALSE(writer.ReturnsWithin(kMustNotHappen)) << "a write to a full queue returned";
  // Sixteen freed bytes are room for all ten: the write must finish without
  // any further read.
  Error err;
  EXPECT_EQ(readOnce(*s, 16, &err), full.substr(0, 16));
  ASSERT_TRUE(writer.ReturnsWithin(kOneWaitLimit)) << "the freed room left the write asleep";
  IOResult w = writer.Get();
  EXPECT_EQ(w.n, 10u);
  EXPECT_FALSE(w.err);
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(readToEnd(*s), full.substr(16) + "0123456789");
}

std::string show(const memoryRWC::wakeCounts& c) {
  return "reader slept " + std::to_string(c.readerSleeps) + ", notified " +
         std::to_string(c.readerWakes) + "; writer slept " + std::to_string(c.writerSleeps) +
         ", notified " + std::to_string(c.writerWakes);
}

// What went wrong with the wake-ups of a stream whose threads are done, or
// empty: each side is notified at most once per sleep, and once by the
// close. A mark left set would notify on every later put or take, and a
// doubled notify twice per sleep, whatever the interleaving.
std::string wakeTrouble(memoryRWC& s) {
  const memoryRWC::wakeCounts c = s.WakeCounts();
  if (c.readerWakes <= c.readerSleeps + 1 && c.writerWakes <= c.writerSleeps + 1) return "";
  return "more notifies than sleeps: " + show(c);
}

// The queue's wake-ups, counted in a fixed order of steps: one notify per
// sleep, and none for a side that does not sleep. A mark left set after the
// sleeper was woken notifies again at the next put; a notify lost leaves the
// reader asleep; a doubled one counts twice.
TEST(MemoryRWCTest, ASleepingReaderIsNotifiedOnce) {
  Watchdog dog;
  auto s = newMemoryRWC();
  callOnThread reader(*s, [&] {
    std::array<char, 16> buf;
    return s->Read(buf);
  });
  ASSERT_TRUE(reader.Sleeps()) << "a read of an open, empty stream never slept";
  EXPECT_EQ(show(s->WakeCounts()), show({.readerSleeps = 1}));
  ASSERT_EQ(s->Write("abc").n, 3u);
  EXPECT_EQ(show(s->WakeCounts()), show({.readerSleeps = 1, .readerWakes = 1}));
  ASSERT_TRUE(reader.ReturnsWithin(kOneWaitLimit)) << "the write left the read asleep";
  EXPECT_EQ(reader.Get().n, 3u);
  // Nobody sleeps now, so the puts notify nobody.
  ASSERT_EQ(s->Write("de").n, 2u);
  ASSERT_EQ(s->Write("f").n, 1u);
  EXPECT_EQ(show(s->WakeCounts()), show({.readerSleeps = 1, .readerWakes = 1}));
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(show(s->WakeCounts()), show({.readerSleeps = 1, .readerWakes = 2, .writerWakes = 1}));
}

// A writer on a full queue with more than half a queue left is notified
// once half the queue is free, not by any smaller take before (16 bytes at a
// time, as the demo reads), and then once more when room for its rest is
// free; takes after it has finished notify nobody.
TEST(MemoryRWCTest, ASleepingWriterIsNotifiedOncePerShareOfRoom) {
  Watchdog dog;
  auto s = newMemoryRWC();
  const std::string full = pattern(kMemoryQueueCapacity);
  const std::string more = pattern(kMemoryQueueCapacity / 2 + 952);
  ASSERT_EQ(s->Write(full).n, kMemoryQueueCapacity);
  callOnThread writer(*s, [&] { return s->Write(more); });
  ASSERT_TRUE(writer.Sleeps()) << "a write to a full queue never slept";
  EXPECT_EQ(show(s->WakeCounts()), show({.writerSleeps = 1}));
  std::string got;
  Error err;
  while (got.size() + 16 < kMemoryQueueCapacity / 2) got += readOnce(*s, 16, &err);
  EXPECT_EQ(show(s->WakeCounts()), show({.writerSleeps = 1}))
      << "notified before half the queue was free";
  got += readOnce(*s, 16, &err);
  // The writer may be asleep again already: only the notify is certain.
  EXPECT_EQ(s->WakeCounts().writerWakes, 1u) << show(s->WakeCounts());
  // It puts half a queue and sleeps again, for room for its last 952 bytes.
  ASSERT_TRUE(writer.Sleeps()) << "the writer did not sleep again for its rest";
  EXPECT_EQ(show(s->WakeCounts()), show({.writerSleeps = 2, .writerWakes = 1}));
  got += readOnce(*s, 1000, &err);
  EXPECT_EQ(show(s->WakeCounts()), show({.writerSleeps = 2, .writerWakes = 2}));
  ASSERT_TRUE(writer.ReturnsWithin(kOneWaitLimit)) << "the freed room left the write asleep";
  const IOResult w = writer.Get();
  EXPECT_EQ(w.n, more.size());
  EXPECT_FALSE(w.err);
  // Nobody waits for room now, so the takes notify nobody.
  got += readOnce(*s, 1000, &err);
  got += readOnce(*s, 16, &err);
  EXPECT_EQ(show(s->WakeCounts()), show({.writerSleeps = 2, .writerWakes = 2}));
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(show(s->WakeCounts()), show({.writerSleeps = 2, .readerWakes = 1, .writerWakes = 3}));
  EXPECT_TRUE(got + readToEnd(*s) == full + more) << "bytes lost, duplicated or reordered";
}

TEST(MemoryRWCTest, ClosedStreamRefusesWritesEvenWithRoom) {
  Watchdog dog;
  auto s = newMemoryRWC();
  ASSERT_EQ(s->Write("ab").n, 2u);
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());  // the second close changes nothing
  IOResult w = s->Write("cd");
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err, ClosedPipe());
  EXPECT_EQ(readToEnd(*s), "ab");
}

// On one thread, so every byte's place in the ring is fixed: a backlog stays
// queued while the head walks round the ring several times, and each read
// that crosses the ring's end takes the part before it and part of the rest,
// leaving bytes behind beyond the end.
TEST(MemoryRWCTest, ReadsLeavingBytesBeyondTheRingsEndKeepOrder) {
  Watchdog dog;
  constexpr std::size_t kBacklog = 100;
  constexpr std::size_t kStep = 997;  // prime, so the head meets the end at many offsets
  const std::string data = pattern(kBacklog + 40 * kStep);
  auto s = newMemoryRWC();
  ASSERT_EQ(s->Write(std::string_view(data).substr(0, kBacklog)).n, kBacklog);
  std::string got;
  for (std::size_t off = kBacklog; off < data.size(); off += kStep) {
    ASSERT_EQ(s->Write(std::string_view(data).substr(off, kStep)).n, kStep);
    Error err;
    got += readOnce(*s, kStep, &err);
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_FALSE(s->Close());
  got += readToEnd(*s);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes lost, duplicated or reordered";
}

TEST(MemoryRWCTest, WriterWaitsForReaderAndBytesArriveInOrder) {
  Watchdog dog;
  auto s = newMemoryRWC();
  // Several times the queue, in writes of awkward sizes so the ring wraps at
  // every offset; reads of a few sizes, small ones as in the demo.
  const std::string data = pattern(20 * kMemoryQueueCapacity + 13);
  std::thread writer([&] {
    std::size_t off = 0;
    for (std::size_t size = 1; off < data.size(); size = size * 3 % 9973 + 1) {
      IOResult w = s->Write(std::string_view(data).substr(off, size));
      EXPECT_FALSE(w.err);
      off += w.n;
      if (w.err) break;
    }
    EXPECT_FALSE(s->Close());
  });
  std::string got;
  const std::size_t sizes[] = {16, 1, 4096, 7, 5000};
  for (std::size_t i = 0;; ++i) {
    Error err;
    got += readOnce(*s, sizes[i % std::size(sizes)], &err);
    dog.Progress();
    if (err == EndOfStream()) break;
    ASSERT_FALSE(err) << err.Message();
  }
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes lost, duplicated or reordered";
  EXPECT_EQ(wakeTrouble(*s), "");
}

// Writer w writes bytes whose value is w modulo kWriters, in the sequence
// w, w+kWriters, w+2*kWriters, ... (wrapping at 256), so a single reader can
// check each writer's bytes for order, loss and duplication.
constexpr int kWriters = 4;
constexpr std::size_t kPerWriter = 50000;

std::string writerBytes(int w) {
  std::string s(kPerWriter, '\0');
  for (std::size_t k = 0; k < kPerWriter; ++k) s[k] = static_cast<char>(w + kWriters * k);
  return s;
}

void writeInPieces(memoryRWC& s, const std::string& data, std::size_t piece) {
  for (std::size_t off = 0; off < data.size(); off += piece) {
    IOResult w = s.Write(std::string_view(data).substr(off, piece));
    EXPECT_FALSE(w.err) << w.err.Message();
    if (w.err) return;
  }
}

TEST(MemoryRWCTest, ConcurrentWritersKeepTheirOwnOrder) {
  Watchdog dog;
  auto s = newMemoryRWC();
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] { writeInPieces(*s, writerBytes(w), 1 + 613 * w); });
  }
  std::thread closer([&] {
    for (auto& t : writers) t.join();
    EXPECT_FALSE(s->Close());
  });
  const std::string got = readToEnd(*s, &dog);
  closer.join();
  EXPECT_EQ(wakeTrouble(*s), "");

  ASSERT_EQ(got.size(), kWriters * kPerWriter);
  std::string perWriter[kWriters];
  for (char c : got) perWriter[static_cast<unsigned char>(c) % kWriters] += c;
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    EXPECT_TRUE(perWriter[w] == writerBytes(w)) << "bytes lost, duplicated or reordered";
  }
}

TEST(MemoryRWCTest, ConcurrentReadersSplitBytesWithoutLossOrDuplication) {
  Watchdog dog;
  constexpr int kReaders = 3;
  auto s = newMemoryRWC();
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] { writeInPieces(*s, writerBytes(w), 4096 + 17 * w); });
  }
  std::vector<std::string> got(kReaders);
  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] { got[r] = readToEnd(*s, &dog); });
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(s->Close());
  for (auto& t : readers) t.join();
  EXPECT_EQ(wakeTrouble(*s), "");

  std::array<std::size_t, 256> want{};
  std::array<std::size_t, 256> have{};
  for (int w = 0; w < kWriters; ++w) {
    for (char c : writerBytes(w)) ++want[static_cast<unsigned char>(c)];
  }
  for (const std::string& g : got) {
    for (char c : g) ++have[static_cast<unsigned char>(c)];
  }
  EXPECT_EQ(have, want);
}

// Hands round numbers from one thread to another; the receiver sleeps
// until its round comes, so that a loaded machine does not make it spin.
class roundGate {
 public:
  void Open(int round) {
    {
      std::lock_guard lock(mu_);
      round_ = round;
    }
    cv_.notify_one();
  }
  void WaitFor(int round) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return round_ >= round; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int round_ = -1;
};

// A sleeper (a read of an empty stream, or a write to a full one) and the
// call that must wake it (a write or a read that frees room, or a close),
// started together round after round, so that the wake-up often comes while
// the sleeper is between its last look at the stream and its sleep. A
// wake-up lost there leaves the sleeper asleep, and the watchdog fails the
// test.
TEST(MemoryRWCTest, WakeUpRacingTheSleepIsNotLost) {
  struct Case {
    const char* name;
    bool writerSleeps;  // on a full queue; otherwise a reader on an empty one
    bool byClose;       // woken by Close; otherwise by the other side
  } const cases[] = {
      {"reader, woken by a write", false, false},
      {"reader, woken by the close", false, true},
      {"writer, woken by a read", true, false},
      {"writer, woken by the close", true, true},
  };
#ifdef TEST_EMULATOR
  constexpr int kRounds = 200;
#else
  constexpr int kRounds = 2000;
#endif
  const std::string full = pattern(kMemoryQueueCapacity);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog;
    // The round's stream, handed over by the gates.
    std::shared_ptr<memoryRWC> s;
    roundGate ready;
    roundGate finished;
    std::atomic<int> started{-1};
    std::string trouble;
    std::thread sleeper([&] {
      for (int round = 0; round < kRounds; ++round) {
        ready.WaitFor(round);
        started.store(round, std::memory_order_release);
        if (c.writerSleeps) {
          const IOResult w = s->Write("x");
          if (w.n != (c.byClose ? 0u : 1u) || w.err != (c.byClose ? ClosedPipe() : Error())) {
            trouble = "the write gave " + std::to_string(w.n) + " and " + w.err.Message();
          }
        } else {
          std::array<char, 16> buf;
          const IOResult r = s->Read(buf);
          if (r.n != (c.byClose ? 0u : 1u) || r.err != (c.byClose ? EndOfStream() : Error())) {
            trouble = "the read gave " + std::to_string(r.n) + " and " + r.err.Message();
          }
        }
        dog.Progress();
        finished.Open(round);
        if (!trouble.empty()) return;
      }
    });
    for (int round = 0; round < kRounds && trouble.empty(); ++round) {
      s = newMemoryRWC();
      if (c.writerSleeps) {
        EXPECT_EQ(s->Write(full).n, kMemoryQueueCapacity);
      }
      ready.Open(round);
      // A spin, so that the wake-up follows the sleeper's start closely; it
      // ends as soon as the sleeper runs.
      while (started.load(std::memory_order_acquire) != round) {
      }
      if (c.byClose) {
        EXPECT_FALSE(s->Close());
      } else if (c.writerSleeps) {
        std::string buf(kMemoryQueueCapacity, '\0');
        EXPECT_EQ(s->Read(buf).n, kMemoryQueueCapacity);
      } else {
        EXPECT_EQ(s->Write("x").n, 1u);
      }
      finished.WaitFor(round);
    }
    sleeper.join();
    EXPECT_EQ(trouble, "");
  }
}

// A writer and a reader, each with random sizes from one byte to ten times
// the queue, and a Close at a random moment (at once, after a random pause,
// or once the reader has had a random number of bytes), round after round. Byte number k of the
// writer's stream is streamByte(k), so the reader checks every byte's place on arrival.
constexpr std::size_t kPeriod = 251;  // prime, so sizes and the ring do not line up with it
constexpr std::size_t kMaxPiece = 10 * kMemoryQueueCapacity;

char streamByte(std::size_t k) { return static_cast<char>(k % kPeriod * 13 + k / kPeriod); }

struct roundResult {
  std::size_t accepted = 0;  // bytes the writes took before the close refused one
  std::string trouble;       // the first fault seen, empty if none
};

roundResult closeRacingWriterAndReader(std::mt19937::result_type seed) {
  std::mt19937 closerRng(seed);
  std::mt19937 writerRng(seed + 1);
  std::mt19937 readerRng(seed + 2);
  std::uniform_int_distribution<std::size_t> pieceSize(1, kMaxPiece);
  auto s = newMemoryRWC();
  roundResult res;
  std::string readerTrouble;
  std::size_t got = 0;
  // The reader's progress, for the closer; and whether a side stopped early.
  std::atomic<std::size_t> gotSoFar{0};
  std::atomic<bool> stopped{false};

  std::thread writer([&] {
    Cleanup stop([&] { stopped = true; });
    std::string piece;
    for (;;) {
      piece.resize(pieceSize(writerRng));
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = streamByte(res.accepted + i);
      IOResult w = s->Write(piece);
      res.accepted += w.n;
      if (!w.err) {
        if (w.n != piece.size()) {
          res.trouble = "a write without error took part of its bytes";
          return;
        }
        continue;
      }
      if (w.err != ClosedPipe()) {
        res.trouble = "a write failed with " + w.err.Message();
        return;
      }
      // Once refused, always refused, and at once.
      w = s->Write("x");
      if (w.n != 0 || w.err != ClosedPipe()) res.trouble = "a write after the close was taken";
      return;
    }
  });
  std::thread reader([&] {
    Cleanup stop([&] { stopped = true; });
    std::vector<char> buf(kMaxPiece);
    for (;;) {
      IOResult r = s->Read(std::span(buf.data(), pieceSize(readerRng)));
      for (std::size_t i = 0; i < r.n; ++i) {
        if (buf[i] != streamByte(got + i)) {
          readerTrouble = "byte " + std::to_string(got + i) + " lost, duplicated or reordered";
          return;
        }
      }
      got += r.n;
      gotSoFar.store(got, std::memory_order_relaxed);
      if (r.err == EndOfStream()) return;
      if (r.err) {
        readerTrouble = "a read failed with " + r.err.Message();
        return;
      }
      if (r.n == 0) {
        readerTrouble = "a read returned nothing and no error";
        return;
      }
    }
  });

  switch (closerRng() % 4) {
    case 0:  // often before the first write
      break;
    case 1:
      std::this_thread::sleep_for(std::chrono::microseconds(closerRng() % 500));
      break;
    default: {  // while the two are at work, the queue full, empty or between
      const std::size_t target = closerRng() % kMaxPiece;
      while (gotSoFar.load(std::memory_order_relaxed) < target && !stopped) {
        std::this_thread::yield();
      }
    }
  }
  if (s->Close()) res.trouble = "Close failed";
  // Both must now end by themselves; the watchdog catches a round that does not.
  writer.join();
  reader.join();
  if (res.trouble.empty()) res.trouble = readerTrouble;
  if (res.trouble.empty() && got != res.accepted) {
    res.trouble = std::to_string(res.accepted) + " bytes taken by writes, " + std::to_string(got) +
                  " read before the end";
  }
  if (res.trouble.empty()) res.trouble = wakeTrouble(*s);
  return res;
}

// An emulator runs the threads with the build machine's memory order, only
// ten to twenty times slower: a tenth of the rounds still closes at every
// kind of moment many times there.
#ifdef TEST_EMULATOR
constexpr int kRacingCloseRounds = 300;
#else
constexpr int kRacingCloseRounds = 3000;
#endif

TEST(MemoryRWCTest, CloseAtRandomMomentsDeliversExactlyWhatWritesTook) {
  // Bounds each round, the close and the two joins after it.
  Watchdog dog;
  for (int round = 0; round < kRacingCloseRounds; ++round) {
    const auto seed = static_cast<std::mt19937::result_type>(round) * 3;
    const std::string trouble = closeRacingWriterAndReader(seed).trouble;
    dog.Progress();
    ASSERT_TRUE(trouble.empty()) << "seed " << seed << ": " << trouble;
  }
}

}  // namespace
}  // namespace vornel
