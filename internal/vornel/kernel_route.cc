#include "vornel/kernel_route.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "vornel/limited_buffer.h"
#include "vornel/stream.h"

namespace vornel {
namespace {

sigset_t brokenPipeSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

}  // namespace

std::optional<ownPipe> ownPipe::Open(const pipeCalls& calls, int size, bool sizeRequired) {
  ownPipe p;
  if (calls.pipe2(p.fds_, O_CLOEXEC) != 0) {
    p.fds_[0] = p.fds_[1] = -1;
    return std::nullopt;
  }
  if (size > 0 && calls.setPipeSize(p.fds_[1], size) < 0 && sizeRequired) return std::nullopt;
  return p;
}

ownPipe::ownPipe(ownPipe&& o) noexcept
    : fds_{std::exchange(o.fds_[0], -1), std::exchange(o.fds_[1], -1)} {}

ownPipe& ownPipe::operator=(ownPipe&& o) noexcept {
  if (this != &o) {
    ownPipe gone(std::move(*this));
    fds_[0] = std::exchange(o.fds_[0], -1);
    fds_[1] = std::exchange(o.fds_[1], -1);
  }
  return *this;
}

ownPipe::~ownPipe() {
  for (const int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

brokenPipeHold::brokenPipeHold() {
  const sigset_t pipe = brokenPipeSet();
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

brokenPipeHold::~brokenPipeHold() {
  const sigset_t pipe = brokenPipeSet();
  const timespec now{};
  siginfo_t info{};
  bool foreign = false;
  // The kernel raises a failed write's SIGPIPE as if the process had sent
  // it to itself; one that another process sent is not ours to take.
  while (::sigtimedwait(&pipe, &info, &now) == SIGPIPE) {
    if (info.si_code <= 0 && info.si_pid != ::getpid()) foreign = true;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  if (foreign) ::raise(SIGPIPE);
}

std::unique_ptr<kernelRoute> kernelRoute::Open(limitedBuffer* capture, std::size_t chunk,
                                               const pipeCalls& calls) {
  // A chunk must fit the pipe whole; where the kernel keeps the pipe at its
  // default size (the per-user limit on pipe memory), chunks are smaller.
  std::optional<ownPipe> p = ownPipe::Open(calls, static_cast<int>(chunk), false);
  if (!p) return nullptr;
  const int size = ::fcntl(p->WriteEnd(), F_GETPIPE_SZ);
  if (size <= 0) return nullptr;
  if (capture != nullptr && !capture->OpenPipePart(calls)) return nullptr;
  return std::unique_ptr<kernelRoute>(
      new kernelRoute(std::move(*p), std::min(chunk, static_cast<std::size_t>(size)), calls));
}

Error kernelRoute::Hand(ByteStream& listener, limitedBuffer* capture, std::size_t n) {
  // tee duplicates the pipe's first bytes, whatever was duplicated before,
  // so a part kept short of the chunk goes on to the listener before the
  // rest is kept.
  std::size_t sent = 0;
  std::size_t kept = 0;
  while (sent < n) {
    if (capture != nullptr && kept == sent) {
      const std::size_t k = capture->KeepFromPipe(pipe_.ReadEnd(), n - sent);
      if (k == 0) return leave(capture, n - sent, n - sent);
      kept += k;
    }
    const std::size_t upTo = capture != nullptr ? kept : n;
    const IOResult r = listener.WriteFromPipe(pipe_.ReadEnd(), upTo - sent);
    sent += r.n;
    if (r.err == KernelRefused())
      return leave(capture, n - sent, capture != nullptr ? n - kept : 0);
    if (r.err) return r.err;
  }
  return {};
}

Error kernelRoute::leave(limitedBuffer* capture, std::size_t left, std::size_t notKept) {
  if (capture != nullptr) capture->ClosePipePart();
  rest.assign(left, '\0');
  std::size_t got = 0;
  while (got < left) {
    // Never waits: the pipe holds them all.
    const ssize_t k = calls_->read(pipe_.ReadEnd(), rest.data() + got, left - got);
    if (k > 0) {
      got += static_cast<std::size_t>(k);
    } else if (k == 0 || errno != EINTR) {
      return Error::New("read of the client's own pipe failed");
    }
  }
  uncaptured = notKept;
  return KernelRefused();
}

}  // namespace vornel
