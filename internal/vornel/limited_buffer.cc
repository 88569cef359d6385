#include "vornel/limited_buffer.h"

#include <algorithm>
#include <cstring>

namespace vornel {

IOResult limitedBuffer::Write(std::string_view p) {
  const std::size_t written = p.size();
  if (max <= 0 || p.empty()) return {written, {}};
  const auto cap = static_cast<std::size_t>(max);

  if (p.size() >= cap) {
    // Only the tail of p survives: start the ring afresh with it.
    p.remove_prefix(p.size() - cap);
    ring_.assign(p.begin(), p.end());
    head_ = 0;
    return {written, {}};
  }
  if (ring_.size() < cap) {
    // Still filling: the ring is contiguous from index 0 and head_ is 0.
    if (ring_.capacity() < cap) ring_.reserve(cap);
    const std::size_t take = std::min(cap - ring_.size(), p.size());
    ring_.insert(ring_.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(take));
    p.remove_prefix(take);
  }
  // Full: the oldest bytes sit at head_; overwrite them, wrapping once at most
  // since p is shorter than the ring.
  if (!p.empty()) {
    const std::size_t first = std::min(p.size(), cap - head_);
    std::memcpy(ring_.data() + head_, p.data(), first);
    std::memcpy(ring_.data(), p.data() + first, p.size() - first);
    head_ = (head_ + p.size()) % cap;
  }
  return {written, {}};
}

std::string limitedBuffer::Contents() const {
  std::string out;
  out.reserve(ring_.size());
  out.append(ring_.data() + head_, ring_.size() - head_);
  out.append(ring_.data(), head_);
  return out;
}

std::shared_ptr<limitedBuffer> newLimitedBuffer(std::ptrdiff_t maxBytes) {
  return std::make_shared<limitedBuffer>(maxBytes);
}

}  // namespace vornel
