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

 private:
  // The size of a cache line on common machines; keeps the fields one side
  // writes often away from those the other side writes.
  static constexpr std::size_t kLine = 64;

  // One side's sleep. Only one thread of a side can sleep in it at a time
  // (each side's threads take turns under the side's mutex). The sleeper
  // calls Prepare, checks once more what it waits for, and then either
  // Cancel or Sleep; the other side changes that state with a
  // sequentially consistent store and then calls WakeIfWaiting. Of that
  // store and Prepare's, each side sees the other's, so a sleeper that
  // missed the change is woken.
  class sleeper {
   public:
    // Announces a sleeper; returns the ticket that Sleep waits past.
    std::uint64_t Prepare();
    void Cancel();
    // Returns after a wake-up given at or after the Prepare of ticket.
    void Sleep(std::uint64_t ticket);
    bool Waiting() const { return waiting_.load(std::memory_order_seq_cst); }
    void WakeIfWaiting();
    // Wakes the sleeper, if any, whether announced or about to be.
    void Wake();

   private:
    std::atomic<bool> waiting_{false};
    // The sleep itself, taken only on the way to sleep and to wake.
    std::mutex mu_;
    std::condition_variable woken_;
    // Advanced under mu_; read without it while spinning.
    std::atomic<std::uint64_t> ticket_{0};
  };

  // Puts as much of p as there is room for; the caller holds writeMu_.
  std::size_t put(std::string_view p);
  // Waits until there is room for need bytes or the stream is closed;
  // the caller holds writeMu_.
  void waitForRoom(std::size_t need);
  // Waits until a byte is queued or the queue has ended; returns false for
  // an ended, drained queue. The caller holds readMu_.
  bool waitForData();

  // Writers take turns under writeMu_, readers under readMu_: the two sides
  // share no lock, so a reader's lock stays in its own core's cache. A side
  // holds its mutex while it sleeps, so the others of that side queue
  // behind it. Close takes writeMu_ to wait out a put in progress.
  std::mutex writeMu_;
  std::mutex readMu_;

  // The queue: bytes ever put (tail_) and taken (head_), each advanced by
  // one side alone; byte number k lives in ch[k % capacity]. Counts may wrap
  // around; the capacity divides every count type's range, so differences
  // stay right.
  std::array<char, kMemoryQueueCapacity> ch;
  alignas(kLine) std::atomic<std::size_t> tail_{0};
  // The last tail_ a reader saw; under readMu_.
  std::size_t tailSeen_ = 0;
  alignas(kLine) std::atomic<std::size_t> head_{0};

  alignas(kLine) sleeper readerSleep_;
  alignas(kLine) sleeper writerSleep_;
  // The room the sleeping writer waits for.
  std::atomic<std::size_t> writerNeed_{0};

  // Set first by Close: refuses writers, even with room.
  alignas(kLine) std::atomic<bool> closed{false};
  // Set by Close once no put is in progress: from then on tail_ is final,
  // and a reader that finds the queue drained sees the end.
  std::atomic<bool> ended_{false};
  std::once_flag once;
};

// Returns a new, open, empty in-memory stream; the caller shares ownership.
std::shared_ptr<memoryRWC> newMemoryRWC();

}  // namespace vornel

#endif  // VORNEL_MEMORY_RWC_H_
