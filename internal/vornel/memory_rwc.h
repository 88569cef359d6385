#ifndef VORNEL_MEMORY_RWC_H_
#define VORNEL_MEMORY_RWC_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "vornel/stream.h"

namespace vornel {

// Capacity of an in-memory stream's queue, in bytes.
inline constexpr std::size_t kMemoryQueueCapacity = 4096;

// memoryRWC is a byte stream held in a bounded queue of kMemoryQueueCapacity
// bytes. Safe for any number of concurrent readers, writers and closers; it
// is shared by reference and never copied.
//
// Read blocks only until the first byte is available and then takes whatever
// else is queued, up to p.size() bytes. Write blocks while the queue is full
// (back-pressure). Close is idempotent: it releases blocked writers with
// ClosedPipe() and the count accepted so far, and lets readers drain what is
// queued before they see EndOfStream(). Several writers' bytes may interleave
// in runs rather than byte by byte, which is one of the orders byte-wise puts
// could produce.
class memoryRWC final : public ByteStream {
 public:
  memoryRWC() = default;
  memoryRWC(const memoryRWC&) = delete;
  memoryRWC& operator=(const memoryRWC&) = delete;
  ~memoryRWC() override = default;

  // An empty p returns 0 at once. Otherwise waits for the first byte; a
  // closed, drained stream gives 0 and EndOfStream().
  IOResult Read(std::span<char> p) override;
  // Puts p in order, waiting for room while the queue is full. Once the
  // stream is closed no further byte is put, even with room: the result is
  // the count accepted so far and ClosedPipe().
  IOResult Write(std::string_view p) override;
  // Always succeeds; only the first call acts.
  Error Close() override;

  // How often each side has gone to sleep and been notified so far: what
  // the wake-up argument in memory_rwc.cc promises, made countable for tests
  // and benchmarks. Counting costs an increment per sleep and per notify.
  struct wakeCounts {
    std::uint64_t readerSleeps = 0;  // waits of a reader on an empty queue
    std::uint64_t writerSleeps = 0;  // waits of a writer for room
    std::uint64_t readerWakes = 0;   // notifies of the readers
    std::uint64_t writerWakes = 0;   // notifies of the writers
  };
  wakeCounts WakeCounts();

 private:
  // A fixed ring of bytes; every access is under mu_.
  class byteRing {
   public:
    std::size_t Size() const { return size_; }
    std::size_t Room() const { return slots_.size() - size_; }
    // Appends as much of p as fits; returns how much that was.
    std::size_t Put(std::string_view p);
    // Removes up to p.size() of the oldest bytes into p; returns the count.
    std::size_t Take(std::span<char> p);

   private:
    std::array<char, kMemoryQueueCapacity> slots_;
    std::size_t head_ = 0;  // index of the oldest byte
    std::size_t size_ = 0;
  };

  static constexpr std::size_t kNoWriterNeed = SIZE_MAX;

  // Notifies every sleeper of one side and counts it.
  static void wake(std::condition_variable& side, std::atomic<std::uint64_t>& count);

  // Guards every field below; memory_rwc.cc says why no wake-up is lost.
  std::mutex mu_;
  // Notified when bytes arrive or the stream closes, if readerSleeps_.
  std::condition_variable readable_;
  // Notified when room for writerNeed_ appears or the stream closes.
  std::condition_variable writable_;
  // A reader has gone to sleep since readable_ was last notified.
  bool readerSleeps_ = false;
  // The least room a writer that has gone to sleep since writable_ was
  // last notified waits for; kNoWriterNeed when there is none.
  std::size_t writerNeed_ = kNoWriterNeed;
  // What WakeCounts reports. The notifies are counted where they are made,
  // after mu_ is given up: those two counts are atomic, not guarded by it.
  std::uint64_t readerSleepCount_ = 0;
  std::uint64_t writerSleepCount_ = 0;
  std::atomic<std::uint64_t> readerWakeCount_{0};
  std::atomic<std::uint64_t> writerWakeCount_{0};
  // ch, closed and once keep the names the design gives them; the fields
  // above are this class's own and carry the trailing underscore.
  byteRing ch;
  // Set once by Close. It both refuses writers and marks the queue's end for
  // readers: one flag under one mutex, so no put can follow the close.
  bool closed = false;
  std::once_flag once;
};

// Returns a new, open, empty in-memory stream; the caller shares ownership.
std::shared_ptr<memoryRWC> newMemoryRWC();

}  // namespace vornel

#endif  // VORNEL_MEMORY_RWC_H_
