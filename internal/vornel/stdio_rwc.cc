#include "vornel/stdio_rwc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "vornel/fd_io.h"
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
  const writeOutcome w = writeAll(Writer, p);
  if (w.errnum == 0) return {w.n, {}};
  if (w.errnum == EPIPE) EndByBrokenPipe();
  return {w.n, ErrnoError("write /dev/stdout", w.errnum)};
}

void growInputPipe(int fd) {
  // F_GETPIPE_SZ fails for anything but a pipe; a pipe made larger already
  // is left alone, since setting the size could shrink it.
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size < 0 || size >= kInputPipeSize) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, kInputPipeSize);
}

}  // namespace vornel
