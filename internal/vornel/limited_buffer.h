#ifndef VORNEL_LIMITED_BUFFER_H_
#define VORNEL_LIMITED_BUFFER_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vornel/error.h"
#include "vornel/kernel_route.h"

namespace vornel {

// limitedBuffer keeps the newest max bytes of everything written to it. A
// write costs in proportion to its own length, not to max: the bytes live in
// a ring whose storage is allocated at first use and then reused in place.
// Not thread-safe.
class limitedBuffer {
 public:
  explicit limitedBuffer(std::ptrdiff_t maxBytes);
  limitedBuffer(const limitedBuffer&) = delete;
  limitedBuffer& operator=(const limitedBuffer&) = delete;
  ~limitedBuffer();

  // Always accepts all of p and returns p.size() with no error; with max <= 0
  // the bytes are discarded.
  IOResult Write(std::string_view p);

  // Appending without a copy, for a writer that would otherwise fill a
  // buffer of its own and then Write it. AppendSpace returns room for up to
  // n bytes (less where the ring wraps; none when max <= 0) that holds none
  // of the kept bytes, so they stay intact whatever is put there. Then
  // CommitAppend(k) appends the first k bytes of that room, with the same
  // outcome as a Write of them. Any other call in between voids the room.
  std::span<char> AppendSpace(std::size_t n);
  void CommitAppend(std::size_t k);

  // The pipe part, for a transfer whose bytes the kernel moves: the newest
  // kept bytes stay in a pipe of the buffer's own, as tee duplicated them,
  // and the older ones in memory. The kept bytes are always the newest max
  // of the memory part followed by the pipe part. OpenPipePart opens it
  // (a pipe of max bytes and the null device to drop the oldest into); it
  // returns false, with nothing changed, when the kernel refuses either.
  bool OpenPipePart(const pipeCalls& calls);
  bool HasPipePart() const { return pipe_ != nullptr; }
  // Keeps the first bytes waiting in pipe from (they stay there), at most
  // n and at least one, as the newest: how many. Where the pipe part has
  // no slot for them (a pipe holds a fixed number of pieces, however
  // small), its oldest bytes move to memory first. 0: the kernel refused,
  // nothing was kept, and the pipe part is in memory and closed.
  std::size_t KeepFromPipe(int from, std::size_t n);
  // Moves the pipe part's bytes to memory and closes the pipe part.
  void ClosePipePart();

  // The kept bytes, oldest first.
  std::string Contents() const;
  std::size_t Len() const;

  const std::ptrdiff_t max;

 private:
  struct storageDelete {
    void operator()(char* p) const;
  };

  // Write's and AppendSpace's work, with the pipe part left as it is.
  void appendMemory(std::string_view p);
  // AppendSpace's room, with the pipe part left as it is.
  std::span<char> room(std::size_t n);
  // Makes the storage at least size bytes, keeping the content.
  void reserve(std::size_t size);

  // The ring: len_ kept bytes starting at head_, wrapping at size_. size_ is
  // at least max once anything is kept, and max plus the largest room asked
  // for once AppendSpace was used.
  std::unique_ptr<char[], storageDelete> store_;
  std::size_t size_ = 0;
  std::size_t head_ = 0;
  std::size_t len_ = 0;

  struct pipePart;
  // Moves up to n of the pipe part's oldest bytes to memory; false when
  // none could be moved.
  bool spill(std::size_t n);
  // Drops the pipe part's n oldest bytes, which are past keeping.
  bool drop(std::size_t n);
  std::unique_ptr<pipePart> pipe_;
};

// Returns a new, empty capture buffer of capacity maxBytes; the caller owns it.
std::shared_ptr<limitedBuffer> newLimitedBuffer(std::ptrdiff_t maxBytes);

}  // namespace vornel

#endif  // VORNEL_LIMITED_BUFFER_H_
