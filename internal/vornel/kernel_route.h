#ifndef VORNEL_KERNEL_ROUTE_H_
#define VORNEL_KERNEL_ROUTE_H_

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vornel/error.h"

namespace vornel {

class ByteStream;
class limitedBuffer;

// The kernel route's own system calls (its pipes and the capture's), which
// tests replace to count them or to refuse them as a filter, an emulator or
// a spent limit would; by default the kernel's own. The streams' calls are
// their own seams' (inputCalls, dialCalls).
struct pipeCalls {
  std::function<int(int* fds, int flags)> pipe2 = ::pipe2;
  std::function<int(int fd, int size)> setPipeSize = [](int fd, int size) {
    return ::fcntl(fd, F_SETPIPE_SZ, size);
  };
  std::function<ssize_t(int in, int out, std::size_t n, unsigned flags)> tee = ::tee;
  std::function<ssize_t(int in, int out, std::size_t n, unsigned flags)> splice =
      [](int in, int out, std::size_t n, unsigned flags) {
        return ::splice(in, nullptr, out, nullptr, n, flags);
      };
  std::function<ssize_t(int fd, void* buf, std::size_t n)> read = ::read;
  std::function<int(const char* path, int flags)> open = [](const char* path, int flags) {
    return ::open(path, flags);
  };
};

// A pipe of this process's own, both ends closed with it.
class ownPipe {
 public:
  // A pipe of at least size bytes (0: the kernel's default size); nothing
  // when the kernel refuses the pipe, or its size unless that may stay the
  // default.
  static std::optional<ownPipe> Open(const pipeCalls& calls, int size, bool sizeRequired = true);
  ownPipe(ownPipe&& o) noexcept;
  ownPipe& operator=(ownPipe&& o) noexcept;
  ownPipe(const ownPipe&) = delete;
  ownPipe& operator=(const ownPipe&) = delete;
  ~ownPipe();

  int ReadEnd() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }

 private:
  ownPipe() = default;
  int fds_[2] = {-1, -1};
};

// Holds SIGPIPE back from the calling thread while alive, around one call
// that may raise it. A splice into a connection the peer has closed raises
// it (a splice has no MSG_NOSIGNAL); the failed call says EPIPE all the
// same. On the way out the signals that the thread's own calls raised are
// taken away, and only then is the thread's mask as it was: the standard
// streams' writes keep their broken-pipe death. A SIGPIPE sent by another
// process meanwhile is delivered then, late by one call but not lost.
class brokenPipeHold {
 public:
  brokenPipeHold();
  brokenPipeHold(const brokenPipeHold&) = delete;
  brokenPipeHold& operator=(const brokenPipeHold&) = delete;
  ~brokenPipeHold();

 private:
  sigset_t old_{};
};

// The kernel route of one transfer: the pipe of its own that a chunk waits
// in on its way from the source to the listener.
class kernelRoute {
 public:
  // The route, for chunks of at most chunk bytes (fewer where the kernel
  // will not grow the route's pipe that far), or nothing when it cannot be
  // had (no descriptor or pipe memory left, a capture that cannot keep a
  // pipe part); then nothing has changed.
  static std::unique_ptr<kernelRoute> Open(limitedBuffer* capture, std::size_t chunk,
                                           const pipeCalls& calls);
  kernelRoute(const kernelRoute&) = delete;
  kernelRoute& operator=(const kernelRoute&) = delete;
  ~kernelRoute() = default;

  // Where the source puts a chunk, and its largest size.
  int In() const { return pipe_.WriteEnd(); }
  std::size_t Chunk() const { return chunk_; }
  // Hands the n bytes waiting in the pipe to listener and keeps them in
  // capture (may be null), stopping at the first failure, which is the
  // listener's. KernelRefused(): the rest of the chunk is in rest, and the
  // last uncaptured bytes of it are still to be kept; the capture's pipe
  // part is in memory by then.
  Error Hand(ByteStream& listener, limitedBuffer* capture, std::size_t n);

  // After a KernelRefused() from Hand: the chunk's bytes the listener did
  // not take, and how many of the last of them the capture lacks.
  std::string rest;
  std::size_t uncaptured = 0;

 private:
  kernelRoute(ownPipe p, std::size_t chunk, const pipeCalls& calls)
      : pipe_(std::move(p)), chunk_(chunk), calls_(&calls) {}
  // Takes what the pipe holds into rest, and the capture's pipe part into
  // memory, after a refusal.
  Error leave(limitedBuffer* capture, std::size_t left, std::size_t notKept);

  ownPipe pipe_;
  std::size_t chunk_;
  const pipeCalls* calls_;
};

}  // namespace vornel

#endif  // VORNEL_KERNEL_ROUTE_H_
