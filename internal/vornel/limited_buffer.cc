#include "vornel/limited_buffer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace vornel {
namespace {

// Page-aligned storage: AppendSpace lends it to the kernel as a read buffer,
// and the kernel's copies run slower into a misaligned one. Only the rooms
// that start at a page are aligned, though: a room starts after the newest
// byte, so after a read that did not end at a page (any short read) the
// later rooms start off by as much.
constexpr std::align_val_t kStorageAlignment{4096};

// What one move of the pipe part's oldest bytes to memory takes at most:
// enough to free many of the pipe's slots at once when the pieces are small.
constexpr std::size_t kSpillChunk = 65536;

}  // namespace

struct limitedBuffer::pipePart {
  pipePart(pipeCalls c, ownPipe p, int n) : calls(std::move(c)), pipe(std::move(p)), null(n) {}
  pipePart(const pipePart&) = delete;
  pipePart& operator=(const pipePart&) = delete;
  ~pipePart() { ::close(null); }

  pipeCalls calls;
  ownPipe pipe;
  // The null device, where the bytes past keeping go without a copy.
  int null;
  // How many of the kept bytes are in the pipe.
  std::size_t held = 0;
  // Where spill reads the pipe's oldest bytes.
  std::string scratch;
};

limitedBuffer::limitedBuffer(std::ptrdiff_t maxBytes) : max(maxBytes) {}

limitedBuffer::~limitedBuffer() = default;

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
  // Newer than all the pipe holds.
  if (pipe_) ClosePipePart();
  appendMemory(p);
  return {written, {}};
}

void limitedBuffer::appendMemory(std::string_view p) {
  const auto cap = static_cast<std::size_t>(max);
  reserve(cap);

  if (p.size() >= cap) {
    // Only the tail of p survives: start the ring afresh with it.
    std::memcpy(store_.get(), p.data() + (p.size() - cap), cap);
    head_ = 0;
    len_ = cap;
    return;
  }
  // Placed after the newest byte, wrapping once at most since p is shorter
  // than the storage. Where it runs over the oldest bytes, those are the
  // ones that drop out below: size_ >= cap.
  const std::size_t tail = (head_ + len_) % size_;
  const std::size_t first = std::min(p.size(), size_ - tail);
  std::memcpy(store_.get() + tail, p.data(), first);
  std::memcpy(store_.get(), p.data() + first, p.size() - first);
  CommitAppend(p.size());
}

std::span<char> limitedBuffer::AppendSpace(std::size_t n) {
  if (max <= 0 || n == 0) return {};
  if (pipe_) ClosePipePart();
  return room(n);
}

std::span<char> limitedBuffer::room(std::size_t n) {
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
  if (len_ > 0) {
    out.reserve(len_);
    const std::size_t first = std::min(len_, size_ - head_);
    out.append(store_.get() + head_, first);
    out.append(store_.get(), len_ - first);
  }
  if (pipe_ && pipe_->held > 0) {
    // Read out of the pipe and put back as they were: a pipe of max bytes
    // takes max bytes written at once.
    std::string piped(pipe_->held, '\0');
    std::size_t got = 0;
    while (got < piped.size()) {
      const ssize_t n = ::read(pipe_->pipe.ReadEnd(), piped.data() + got, piped.size() - got);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    piped.resize(got);
    for (std::size_t put = 0; put < piped.size();) {
      const ssize_t n = ::write(pipe_->pipe.WriteEnd(), piped.data() + put, piped.size() - put);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) put += static_cast<std::size_t>(n);
    }
    out += piped;
    const auto cap = static_cast<std::size_t>(max);
    if (out.size() > cap) out.erase(0, out.size() - cap);
  }
  return out;
}

std::size_t limitedBuffer::Len() const {
  const std::size_t held = pipe_ ? pipe_->held : 0;
  return std::min(len_ + held, static_cast<std::size_t>(std::max<std::ptrdiff_t>(max, 0)));
}

bool limitedBuffer::OpenPipePart(const pipeCalls& calls) {
  if (pipe_) return true;
  if (max <= 0) return false;
  std::optional<ownPipe> p = ownPipe::Open(calls, static_cast<int>(max));
  if (!p) return false;
  const int null = calls.open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return false;
  pipe_ = std::make_unique<pipePart>(calls, std::move(*p), null);
  return true;
}

std::size_t limitedBuffer::KeepFromPipe(int from, std::size_t n) {
  if (!pipe_ || n == 0) return 0;
  pipePart& pp = *pipe_;
  const auto cap = static_cast<std::size_t>(max);
  n = std::min(n, cap);
  for (;;) {
    // The pipe never holds more than max: what the new bytes push out of
    // the newest max goes first.
    if (pp.held + n > cap && !drop(std::min(pp.held, pp.held + n - cap))) break;
    const ssize_t k = pp.calls.tee(from, pp.pipe.WriteEnd(), n, SPLICE_F_NONBLOCK);
    if (k > 0) {
      pp.held += static_cast<std::size_t>(k);
      return static_cast<std::size_t>(k);
    }
    if (k < 0 && errno == EINTR) continue;
    // No slot left for another piece: the oldest make room in memory.
    if (k < 0 && errno == EAGAIN && spill(kSpillChunk)) continue;
    break;
  }
  ClosePipePart();
  return 0;
}

bool limitedBuffer::spill(std::size_t n) {
  pipePart& pp = *pipe_;
  // A piece that came from a pipe in packet mode keeps that mode through
  // splice and tee, and a read shorter than such a piece throws its rest
  // away; no piece is longer than a page. Asking for n bytes where n is
  // less than a page (or all the pipe holds) could cut one, and so could
  // reading into the ring's room, which may end short at its wrap: so
  // reads go into a buffer of their own and take at least a page.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t ask = std::min(pp.held, std::max({n, page, kSpillChunk}));
  if (ask == 0) return false;
  if (pp.scratch.size() < ask) pp.scratch.resize(ask);
  for (;;) {
    // Never waits: the pipe holds at least that many bytes.
    const ssize_t k = pp.calls.read(pp.pipe.ReadEnd(), pp.scratch.data(), ask);
    if (k > 0) {
      appendMemory(std::string_view(pp.scratch.data(), static_cast<std::size_t>(k)));
      pp.held -= static_cast<std::size_t>(k);
      return true;
    }
    if (k < 0 && errno == EINTR) continue;
    return false;
  }
}

bool limitedBuffer::drop(std::size_t n) {
  pipePart& pp = *pipe_;
  while (n > 0) {
    const ssize_t k = pp.calls.splice(pp.pipe.ReadEnd(), pp.null, n, SPLICE_F_NONBLOCK);
    if (k > 0) {
      pp.held -= static_cast<std::size_t>(k);
      n -= static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    // Where the null device takes no splice, memory takes the bytes and
    // drops them as older ones.
    const std::size_t before = pp.held;
    if (!spill(n)) return false;
    n -= std::min(n, before - pp.held);
  }
  return true;
}

void limitedBuffer::ClosePipePart() {
  if (!pipe_) return;
  while (pipe_->held > 0 && spill(pipe_->held)) {
  }
  pipe_.reset();
}

std::shared_ptr<limitedBuffer> newLimitedBuffer(std::ptrdiff_t maxBytes) {
  return std::make_shared<limitedBuffer>(maxBytes);
}

}  // namespace vornel
