#include "vornel/memory_rwc.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace vornel {

// The queue behaves as one of single bytes, but moves them in runs: a writer
// puts all it has room for, a reader takes all that is queued up to its
// buffer. A put or a take touches no lock of the other side; a thread
// sleeps only when its side cannot go on (a reader on an empty queue, a
// writer on a full one), and the other side wakes it.
//
// A writer that finds the queue full sleeps until a share of it is free
// (kWriterWakeRoom, or room for all it has left), so that each hand-over
// moves many bytes and the writer refills the queue while the reader still
// has bytes to take. Each hand-over costs a system call on the reader's side
// and a wake-up on the writer's, so the share sets how many there are.

namespace {

// The room that wakes a writer which found the queue full: half the queue,
// so that the writer is back with more while the reader still has half a
// queue to take. (Where the woken writer shares the reader's core, it runs
// only once the reader sleeps on an empty queue, and there is one hand-over
// per queue's worth whatever the share; a quarter, a half, three quarters
// and seven eighths measured alike there.)
constexpr std::size_t kWriterWakeRoom = kMemoryQueueCapacity / 2;

// How often a side yields its core before it sleeps. Without the yields
// nearly every hand-over in the demo was a sleep and a wake-up (about 8,000
// voluntary context switches per 16 MiB, and a tenth more CPU time); four
// bring that to about 200, and sixteen did no better.
constexpr int kYieldsBeforeSleep = 4;

}  // namespace

std::uint64_t memoryRWC::sleeper::Prepare() {
  const std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
  waiting_.store(true, std::memory_order_seq_cst);
  return ticket;
}

void memoryRWC::sleeper::Cancel() { waiting_.store(false, std::memory_order_relaxed); }

void memoryRWC::sleeper::Sleep(std::uint64_t ticket) {
  // Where the two sides share a core, yielding lets the other side run and
  // hand over before this one pays for a sleep and a wake-up.
  for (int i = 0; i < kYieldsBeforeSleep; ++i) {
    if (ticket_.load(std::memory_order_acquire) != ticket) return;
    std::this_thread::yield();
  }
  std::unique_lock lock(mu_);
  woken_.wait(lock, [&] { return ticket_.load(std::memory_order_relaxed) != ticket; });
}

void memoryRWC::sleeper::WakeIfWaiting() {
  if (Waiting() && waiting_.exchange(false, std::memory_order_acq_rel)) Wake();
}

void memoryRWC::sleeper::Wake() {
  {
    // Under mu_, so that a sleeper between its last look and its wait
    // cannot miss it.
    std::lock_guard lock(mu_);
    ticket_.fetch_add(1, std::memory_order_release);
  }
  woken_.notify_all();
}

std::size_t memoryRWC::put(std::string_view p) {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  const std::size_t room = ch.size() - (tail - head_.load(std::memory_order_acquire));
  const std::size_t n = std::min(p.size(), room);
  const std::size_t at = tail % ch.size();
  // The free space may wrap around the end of the array.
  const std::size_t first = std::min(n, ch.size() - at);
  std::memcpy(ch.data() + at, p.data(), first);
  std::memcpy(ch.data(), p.data() + first, n - first);
  tail_.store(tail + n, std::memory_order_seq_cst);
  readerSleep_.WakeIfWaiting();
  return n;
}

void memoryRWC::waitForRoom(std::size_t need) {
  writerNeed_.store(need, std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t ticket = writerSleep_.Prepare();
    const std::size_t queued =
        tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_seq_cst);
    if (closed.load(std::memory_order_seq_cst) || ch.size() - queued >= need) {
      writerSleep_.Cancel();
      return;
    }
    writerSleep_.Sleep(ticket);
  }
}

bool memoryRWC::waitForData() {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t ticket = readerSleep_.Prepare();
    // Read before tail_, so that a tail_ seen after the end is the last.
    const bool ended = ended_.load(std::memory_order_seq_cst);
    tailSeen_ = tail_.load(std::memory_order_seq_cst);
    if (tailSeen_ != head || ended) {
      readerSleep_.Cancel();
      return tailSeen_ != head;
    }
    readerSleep_.Sleep(ticket);
  }
}

IOResult memoryRWC::Read(std::span<char> p) {
  if (p.empty()) return {};
  std::lock_guard lock(readMu_);
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (tailSeen_ == head) {
    tailSeen_ = tail_.load(std::memory_order_acquire);
    // Queued bytes are delivered even after the close; only a drained,
    // ended queue reports the end.
    if (tailSeen_ == head && !waitForData()) return {0, EndOfStream()};
  }
  const std::size_t n = std::min(p.size(), tailSeen_ - head);
  const std::size_t at = head % ch.size();
  const std::size_t first = std::min(n, ch.size() - at);
  std::memcpy(p.data(), ch.data() + at, first);
  std::memcpy(p.data() + first, ch.data(), n - first);
  head_.store(head + n, std::memory_order_seq_cst);
  if (writerSleep_.Waiting()) {
    const std::size_t queued = tail_.load(std::memory_order_acquire) - (head + n);
    if (ch.size() - queued >= writerNeed_.load(std::memory_order_relaxed)) {
      writerSleep_.WakeIfWaiting();
    }
  }
  return {n, {}};
}

IOResult memoryRWC::Write(std::string_view p) {
  if (p.empty()) return {};
  std::lock_guard lock(writeMu_);
  std::size_t done = 0;
  while (done < p.size()) {
    // Checked before room: a closed stream accepts nothing more.
    if (closed.load(std::memory_order_acquire)) return {done, ClosedPipe()};
    const std::size_t n = put(p.substr(done));
    done += n;
    // Resuming at the first freed byte would cost a hand-over for every
    // small read; wait for room for a share, or for all that is left.
    if (n == 0) waitForRoom(std::min(p.size() - done, kWriterWakeRoom));
  }
  return {done, {}};
}

Error memoryRWC::Close() {
  std::call_once(once, [this] {
    closed.store(true, std::memory_order_seq_cst);
    writerSleep_.Wake();
    {
      // A writer that is putting finishes first; later ones see closed.
      std::lock_guard lock(writeMu_);
      ended_.store(true, std::memory_order_seq_cst);
    }
    readerSleep_.Wake();
  });
  return {};
}

std::shared_ptr<memoryRWC> newMemoryRWC() { return std::make_shared<memoryRWC>(); }

}  // namespace vornel
