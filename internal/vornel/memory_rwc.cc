#include "vornel/memory_rwc.h"

#include <algorithm>
#include <cstring>

namespace vornel {

// The queue behaves as one of single bytes, but moves them in runs: a writer
// puts all it has room for, and a reader takes all that is queued up to its
// buffer, each under one lock acquisition.
//
// Each side counts its waiters and notifies only when there are some: a
// notify with nobody waiting would only cost a system call. A writer that
// found the queue full sleeps until a batch of room is free (kWriterBatch,
// or room for all it has left) rather than paying a thread switch for every
// byte a reader frees: writerNeed_ is at most the least room any waiting
// writer waits for, and a reader that leaves that much wakes them. It may be
// lower than that, which only costs a needless wake-up. A reader only waits
// on an empty queue, so it never waits for such a writer.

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
  std::size_t n = 0;
  bool wakeWriters = false;
  {
    std::unique_lock lock(mu_);
    while (ch.Size() == 0 && !closed) {
      ++readersWaiting_;
      readable_.wait(lock);
      --readersWaiting_;
    }
    // Queued bytes are delivered even after the close; only a drained,
    // closed queue reports the end.
    if (ch.Size() == 0) return {0, EndOfStream()};
    n = ch.Take(p);
    wakeWriters = writersWaiting_ > 0 && ch.Room() >= writerNeed_;
  }
  // Notifying after unlocking spares the woken writer an immediate block on
  // mu_. A writer counted above is already inside its wait, so it cannot
  // miss this.
  if (wakeWriters) writable_.notify_all();
  return {n, {}};
}

IOResult memoryRWC::Write(std::string_view p) {
  std::size_t done = 0;
  while (done < p.size()) {
    bool wakeReaders = false;
    {
      std::unique_lock lock(mu_);
      if (ch.Room() == 0 && !closed) {
        // Resuming at the first freed byte would cost a thread switch for
        // every small read; wait for room for a batch, or for all that is left.
        const std::size_t need = std::min(p.size() - done, kWriterBatch);
        writerNeed_ = std::min(writerNeed_, need);
        ++writersWaiting_;
        writable_.wait(lock, [&] { return closed || ch.Room() >= need; });
        if (--writersWaiting_ == 0) writerNeed_ = kNoWriterNeed;
      }
      // Checked before room: a closed stream accepts nothing more.
      if (closed) return {done, ClosedPipe()};
      done += ch.Put(p.substr(done));
      wakeReaders = readersWaiting_ > 0;
    }
    if (wakeReaders) readable_.notify_all();
  }
  return {done, {}};
}

Error memoryRWC::Close() {
  std::call_once(once, [this] {
    {
      std::lock_guard lock(mu_);
      closed = true;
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
