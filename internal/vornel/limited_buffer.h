#ifndef VORNEL_LIMITED_BUFFER_H_
#define VORNEL_LIMITED_BUFFER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vornel/error.h"

namespace vornel {

// limitedBuffer keeps the newest max bytes of everything written to it. Once
// full, a write costs in proportion to its own length, not to max: the bytes
// live in a ring whose storage grows up to max and is then reused in place.
// Not thread-safe.
class limitedBuffer {
 public:
  explicit limitedBuffer(std::ptrdiff_t maxBytes) : max(maxBytes) {}

  // Always accepts all of p and returns len(p) with no error; with max <= 0
  // the bytes are discarded.
  IOResult Write(std::string_view p);

  // The kept bytes, oldest first.
  std::string Contents() const;
  std::size_t Len() const { return ring_.size(); }

  const std::ptrdiff_t max;

 private:
  // Holds the kept bytes. While it grows towards max they run from index 0;
  // once it holds max bytes it is a ring whose oldest byte is at head_.
  std::vector<char> ring_;
  std::size_t head_ = 0;
};

// Returns a new, empty capture buffer of capacity maxBytes; the caller owns it.
std::shared_ptr<limitedBuffer> newLimitedBuffer(std::ptrdiff_t maxBytes);

}  // namespace vornel

#endif  // VORNEL_LIMITED_BUFFER_H_
