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
// gives up its core waits a time slice to get it back.
//
// What each side publishes, all of it under mu_:
// - a writer: the bytes it puts (ch), and writerNeed_ before it sleeps;
// - a reader: the bytes it takes (ch), and readerSleeps_ before it sleeps;
// - Close: closed.
// Why no wake-up is lost:
// 1. What a sleeper waits for (the queue's count, closed) and the mark it
//    leaves before it sleeps (readerSleeps_, writerNeed_) change only under
//    mu_.
// 2. A sleeper checks what it waits for, leaves its mark and starts to wait
//    in one hold of mu_, and the wait releases mu_ only once the thread is
//    blocked on the condition variable. So whoever takes mu_ after a sleeper
//    checked finds either no mark and a state that the sleeper has not seen
//    yet, or the mark and a sleeper that a notify will reach.
// 3. Every change that can end a wait reads the mark in the same hold of mu_:
//    a put reads readerSleeps_; a take compares the room it leaves with
//    writerNeed_; Close wakes both sides unconditionally. With no mark,
//    nobody sleeps on the old state (2), and a thread that comes to wait
//    later sees the change first. With a mark, the changer clears it and
//    notifies all sleepers of that side after it unlocks: they are blocked
//    by then (2), so the notify reaches them.
// 4. A mark is cleared only together with a notify that wakes every thread
//    it stood for. A woken thread checks again under mu_, and one that must
//    wait again leaves its mark again (2), so a writer woken for another
//    writer's smaller need is not forgotten.
// 5. writerNeed_ is at most the need of every marked writer, and the room
//    only grows by takes: the first take that leaves room for it sees it (3).
//    A larger need of another writer costs that writer a needless wake-up,
//    never a lost one.
// Notifying after the unlock spares the woken thread an immediate block on
// mu_; the marks keep notifies off the common path, so a reader taking
// 16-byte pieces from a queue the writer keeps filled makes no system call
// for the queue at all.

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
    readable_.wait(lock);
  }
  // Queued bytes are delivered even after the close; only a drained,
  // closed queue reports the end.
  if (ch.Size() == 0) return {0, EndOfStream()};
  const std::size_t n = ch.Take(p);
  const bool wakeWriters = ch.Room() >= writerNeed_;
  if (wakeWriters) writerNeed_ = kNoWriterNeed;
  lock.unlock();
  if (wakeWriters) writable_.notify_all();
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
      if (wakeReaders) readable_.notify_all();
      return {done, {}};
    }
    if (wakeReaders) {
      lock.unlock();
      readable_.notify_all();
      lock.lock();
    }
    // Resuming at the first freed byte would cost a hand-over for every
    // small read; wait for room for a share, or for all that is left.
    const std::size_t need = std::min(p.size() - done, kWriterWakeRoom);
    while (!closed && ch.Room() < need) {
      writerNeed_ = std::min(writerNeed_, need);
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
    writable_.notify_all();
    readable_.notify_all();
  });
  return {};
}

std::shared_ptr<memoryRWC> newMemoryRWC() { return std::make_shared<memoryRWC>(); }

}  // namespace vornel
