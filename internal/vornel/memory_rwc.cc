#include "vornel/memory_rwc.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vornel {

// The queue behaves as one of single bytes, but moves them in runs: a writer
// puts all it has room for, and a reader takes all that is queued up to its
// buffer, each under one hold of mu_. A thread sleeps only when it cannot go
// on (a reader on an empty open queue, a writer on a full one) and is woken
// once, when it can: a reader when bytes arrive or the stream closes, a
// writer when kWriterWakeRoom is free, or room for all it has left, or the
// stream closes. Nobody spins or yields: on a busy machine a thread that
// yields its core to a busy neighbour waits a whole time slice for it.
//
// What each side publishes, all of it under mu_:
// - a writer: the bytes it puts (ch), and writerNeed_ before it sleeps;
// - a reader: the bytes it takes (ch), and readerSleeps_ before it sleeps;
// - Close: closed, and both marks cleared.
// Why no wake-up is lost:
// 1. The state a sleeper waits for (the queue's count, closed) and the marks
//    a sleeper leaves (readerSleeps_, writerNeed_) are read and written only
//    under mu_.
// 2. A sleeper looks at that state, leaves its mark and starts to wait in
//    one hold of mu_, and the wait gives mu_ up only once the thread is
//    registered with the condition variable. So a thread that later takes
//    mu_ and finds the mark knows the sleeper is registered, and a notify
//    it makes afterwards, even after unlocking, reaches the sleeper.
// 3. Every change that can end a wait is made in a hold of mu_ that also
//    looks at the mark: a put reads readerSleeps_, a take compares the room
//    it leaves with writerNeed_, and Close sets closed and wakes both sides.
//    If that hold comes before the sleeper's, the sleeper sees the change
//    and does not sleep on it; if after, it finds the mark (2), clears it
//    and notifies once it has unlocked.
// 4. A mark is cleared only by a hold that then notifies every sleeper of
//    that side, so every thread the mark stood for is woken. A woken thread
//    looks again under mu_, and one that must wait again leaves its mark
//    again (2). So there is one notify per sleep, and none is lost.
// 5. writerNeed_ is never above the need of a marked writer, and the room
//    grows only by takes: the first take that leaves room for the least
//    need sees it (3). A writer with a larger need is woken with the others,
//    finds too little room and marks again: a needless wake-up, not a lost
//    one.
// Notifying after the unlock spares the woken thread an immediate block on
// mu_. In the demo (16 MiB piped in, 16-byte reads) the writer sleeps once
// per 2 KiB or so, about 8,000 times, and the reader finds the queue empty
// only 50 to 150 times (WakeCounts() at the end of three runs); the
// process's other voluntary context switches, 650 to 2,100, are nearly all
// the reader's waits for mu_ while the writer puts. In all, `bench/demo.sh
// --rounds 3` reported 8,568 voluntary context switches for the demo to
// /dev/null and 10,885 to a pipe (medians; on 2026-12-19, beside other
// builds), and no reader system call for the queue between them.

namespace {

// The room that wakes a writer which found the queue full: half the queue,
// so that the writer is back with more while the reader still has half a
// queue to take, and each hand-over moves many bytes.
constexpr std::size_t kWriterWakeRoom = kMemoryQueueCapacity / 2;

}  // namespace

std::size_t memoryRWC::byteRing::Put(std::string_view p) {
  const std::size_t n = std::min(p.size(), Room());
  const std::size_t tail = (head_ + size_) % slots_.size();
  // The free space may wrap around the end of the array.
  const std::size_t first = std::min(n, slots_.size() - tail);
  std::memcpy(slots_.data() + tail, p.data(), first);
  std::memcpy(slots_.data(), p.data() + first, n - first);
  size_ += n;
  return n;
}

std::size_t memoryRWC::byteRing::Take(std::span<char> p) {
  const std::size_t n = std::min(p.size(), size_);
  const std::size_t first = std::min(n, slots_.size() - head_);
  std::memcpy(p.data(), slots_.data() + head_, first);
  std::memcpy(p.data() + first, slots_.data(), n - first);
  head_ = (head_ + n) % slots_.size();
  size_ -= n;
  return n;
}

IOResult memoryRWC::Read(std::span<char> p) {
  if (p.empty()) return {};
  std::unique_lock lock(mu_);
  while (ch.Size() == 0 && !closed) {
    readerSleeps_ = true;
    ++readerSleepCount_;
    readable_.wait(lock);
  }
  // Queued bytes are delivered even after the close; only a drained,
  // closed queue reports the end.
  if (ch.Size() == 0) return {0, EndOfStream()};
  const std::size_t n = ch.Take(p);
  const bool wakeWriters = ch.Room() >= writerNeed_;
  if (wakeWriters) writerNeed_ = kNoWriterNeed;
  lock.unlock();
  if (wakeWriters) wake(writable_, writerWakeCount_);
  return {n, {}};
}

IOResult memoryRWC::Write(std::string_view p) {
  if (p.empty()) return {};
  std::unique_lock lock(mu_);
  std::size_t done = 0;
  for (;;) {
    // Checked before room: a closed stream accepts nothing more.
    if (closed) return {done, ClosedPipe()};
    const std::size_t n = ch.Put(p.substr(done));
    done += n;
    const bool wakeReaders = n > 0 && std::exchange(readerSleeps_, false);
    if (done == p.size()) {
      lock.unlock();
      if (wakeReaders) wake(readable_, readerWakeCount_);
      return {done, {}};
    }
    if (wakeReaders) {
      lock.unlock();
      wake(readable_, readerWakeCount_);
      lock.lock();
    }
    // Resuming at the first freed byte would cost a hand-over for every
    // small read; wait for room for a share, or for all that is left.
    const std::size_t need = std::min(p.size() - done, kWriterWakeRoom);
    while (!closed && ch.Room() < need) {
      writerNeed_ = std::min(writerNeed_, need);
      ++writerSleepCount_;
      writable_.wait(lock);
    }
  }
}

Error memoryRWC::Close() {
  std::call_once(once, [this] {
    {
      std::lock_guard lock(mu_);
      closed = true;
      readerSleeps_ = false;
      writerNeed_ = kNoWriterNeed;
    }
    // Blocked writers fail with ClosedPipe(); blocked readers find the queue
    // empty and closed, so they see the end.
    wake(writable_, writerWakeCount_);
    wake(readable_, readerWakeCount_);
  });
  return {};
}

memoryRWC::wakeCounts memoryRWC::WakeCounts() {
  std::lock_guard lock(mu_);
  return {readerSleepCount_, writerSleepCount_, readerWakeCount_.load(std::memory_order_relaxed),
          writerWakeCount_.load(std::memory_order_relaxed)};
}

void memoryRWC::wake(std::condition_variable& side, std::atomic<std::uint64_t>& count) {
  // Relaxed: the count orders nothing; a test reads it once the notifying
  // thread is done or is the test's own.
  count.fetch_add(1, std::memory_order_relaxed);
  side.notify_all();
}

std::shared_ptr<memoryRWC> newMemoryRWC() { return std::make_shared<memoryRWC>(); }

}  // namespace vornel
