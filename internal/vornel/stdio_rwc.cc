#include "vornel/stdio_rwc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

bool stdioRWC::ReadReady() {
  if (readerKindFd_ != Reader) {
    struct stat st {};
    readerIsFile_ = ::fstat(Reader, &st) == 0 && S_ISREG(st.st_mode);
    readerKindFd_ = Reader;
  }
  if (readerIsFile_) return true;
  // Descriptors that cannot tell (character devices, directories) fail the
  // request, which counts as nothing queued.
  int queued = 0;
  return ::ioctl(Reader, FIONREAD, &queued) == 0 && queued > 0;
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
