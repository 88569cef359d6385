#include "vornel/limited_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vornel {
namespace {

// Page-aligned storage: AppendSpace lends it to the kernel as a read buffer,
// and the kernel's copies run slower into a misaligned one. Only the rooms
// that start at a page are aligned, though: a room starts after the newest
// byte, so after a read that did not end at a page (any short read) the
// later rooms start off by as much.
constexpr std::align_val_t kStorageAlignment{4096};

}  // namespace

void limitedBuffer::storageDelete::operator()(char* p) const {
  ::operator delete[](p, kStorageAlignment);
}

void limitedBuffer::reserve(std::size_t size) {
  if (size_ >= size) return;
  std::unique_ptr<char[], storageDelete> grown(
      static_cast<char*>(::operator new[](size, kStorageAlignment)));
  // Unrolled from head_, so the content starts at index 0.
  const std::size_t first = std::min(len_, size_ - head_);
  if (len_ > 0) {
    std::memcpy(grown.get(), store_.get() + head_, first);
    std::memcpy(grown.get() + first, store_.get(), len_ - first);
  }
  store_ = std::move(grown);
  size_ = size;
  head_ = 0;
}

IOResult limitedBuffer::Write(std::string_view p) {
  const std::size_t written = p.size();
  if (max <= 0 || p.empty()) return {written, {}};
  const auto cap = static_cast<std::size_t>(max);
  reserve(cap);

  if (p.size() >= cap) {
    // Only the tail of p survives: start the ring afresh with it.
    std::memcpy(store_.get(), p.data() + (p.size() - cap), cap);
    head_ = 0;
    len_ = cap;
    return {written, {}};
  }
  // Placed after the newest byte, wrapping once at most since p is shorter
  // than the storage. Where it runs over the oldest bytes, those are the
  // ones that drop out below: size_ >= cap.
  const std::size_t tail = (head_ + len_) % size_;
  const std::size_t first = std::min(p.size(), size_ - tail);
  std::memcpy(store_.get() + tail, p.data(), first);
  std::memcpy(store_.get(), p.data() + first, p.size() - first);
  CommitAppend(p.size());
  return {written, {}};
}

std::span<char> limitedBuffer::AppendSpace(std::size_t n) {
  if (max <= 0 || n == 0) return {};
  // With n bytes to spare beyond max, the room after the newest byte never
  // reaches a kept one.
  reserve(static_cast<std::size_t>(max) + n);
  const std::size_t tail = (head_ + len_) % size_;
  return {store_.get() + tail, std::min(n, size_ - tail)};
}

void limitedBuffer::CommitAppend(std::size_t k) {
  if (max <= 0 || k == 0) return;
  const auto cap = static_cast<std::size_t>(max);
  len_ += k;
  if (len_ > cap) {
    head_ = (head_ + (len_ - cap)) % size_;
    len_ = cap;
  }
}

std::string limitedBuffer::Contents() const {
  std::string out;
  if (len_ == 0) return out;
  out.reserve(len_);
  const std::size_t first = std::min(len_, size_ - head_);
  out.append(store_.get() + head_, first);
  out.append(store_.get(), len_ - first);
  return out;
}

std::shared_ptr<limitedBuffer> newLimitedBuffer(std::ptrdiff_t maxBytes) {
  return std::make_shared<limitedBuffer>(maxBytes);
}

}  // namespace vornel
