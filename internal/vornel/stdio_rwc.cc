#include "vornel/stdio_rwc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vornel/output.h"

namespace vornel {

IOResult stdioRWC::Read(std::span<char> p) {
  // A zero-length read would look like end of input.
  if (p.empty()) return {};
  for (;;) {
    ssize_t n = ::read(Reader, p.data(), p.size());
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, EndOfStream()};
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && waitReady(Reader, POLLIN)) continue;
    return {0, ErrnoError("read /dev/stdin", err)};
  }
}

IOResult stdioRWC::Write(std::string_view p) {
  std::size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(Writer, p.data() + done, p.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && waitReady(Writer, POLLOUT)) continue;
    if (err == EPIPE) EndByBrokenPipe();
    return {done, ErrnoError("write /dev/stdout", err)};
  }
  return {done, {}};
}

void growInputPipe(int fd) {
  // F_GETPIPE_SZ fails for anything but a pipe; a pipe made larger already
  // is left alone, since setting the size could shrink it.
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size < 0 || size >= kInputPipeSize) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, kInputPipeSize);
}

Error OpenClosedStandardStreams() {
  static constexpr const char* kNames[] = {"standard input", "standard output", "standard error"};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const std::string failed =
        std::string(kNames[fd]) + " is closed and /dev/null cannot be opened";
    // The lowest free number is fd itself, since the lower ones are open now.
    int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0) return ErrnoError(failed, errno);
    if (nul != fd) {
      const bool moved = ::dup2(nul, fd) == fd;
      const int err = errno;
      ::close(nul);
      if (!moved) return ErrnoError(failed + " as descriptor " + std::to_string(fd), err);
    }
  }
  return {};
}

}  // namespace vornel
