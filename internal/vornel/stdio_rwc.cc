#include "vornel/stdio_rwc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "vornel/cleanup.h"
#include "vornel/fd_io.h"
#include "vornel/output.h"

namespace vornel {
namespace {

// A hung-up terminal reads as empty for ever and polls as hung up or
// failed; a terminal's own end of input (Ctrl-D) polls as neither.
bool hungUp(int fd) {
  pollfd pfd{fd, 0, 0};
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

bool readyNow(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1 && pfd.revents != 0;
}

Error readError(int errnum) { return ErrnoError("read /dev/stdin", errnum); }

// Whether a pipe holds no bytes and has no writer, so that a read gives the
// end at once. A FIFO opened without waiting for a writer polls as neither
// readable nor hung up until one comes, so only this tells. tee takes
// nothing from the pipe, and told not to wait it answers 0 exactly then; a
// tee refused (as a filter may) leaves the answer "no".
bool noBytesNorWriter(int fd) {
  int scratch[2];
  if (::pipe2(scratch, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const Cleanup closeScratch([&] {
    ::close(scratch[0]);
    ::close(scratch[1]);
  });
  ssize_t n = -1;
  do {
    n = ::tee(fd, scratch[1], 1, SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

}  // namespace

stdioRWC::inputState::~inputState() {
  if (second >= 0) ::close(second);
}

stdioRWC::stdioRWC() : input_(std::make_shared<inputState>()) {}

stdioRWC::stdioRWC(int readerFd, int writerFd, inputCalls calls)
    : Reader(readerFd), Writer(writerFd), input_(std::make_shared<inputState>()) {
  input_->calls = std::move(calls);
}

stdioRWC::inputState& stdioRWC::probed() {
  inputState& in = *input_;
  if (in.how != route::kUnknown) return in;
  struct stat st {};
  // A descriptor that cannot be looked at cannot be read either, and the
  // read says why.
  if (::fstat(Reader, &st) != 0) {
    in.how = route::kPlain;
    return in;
  }
  // Files, directories and block devices never keep a read waiting for
  // input: a read either has bytes or fails at once.
  const bool neverWaits = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode);
  in.how = neverWaits ? route::kPlain : route::kNoWaitFlag;
  if (S_ISCHR(st.st_mode)) {
    // A terminal that has already hung up refuses even the question, with EIO.
    in.terminal = ::isatty(Reader) == 1 || errno == EIO;
  }
  return in;
}

stdioRWC::route stdioRWC::fallback(inputState& in) const {
  struct stat st {};
  const int flags = ::fcntl(Reader, F_GETFL);
  if (::fstat(Reader, &st) != 0 || flags < 0) return route::kPlain;
  // A descriptor not open for reading (write-only, or a bare O_PATH
  // reference) fails its read at once, while a wait for it to become
  // readable would last for ever. Nor may it be read through a second door:
  // the pipe's reopening would read what this process was never given to
  // read, and would count as the reader a blocked writer waits for.
  if ((flags & O_ACCMODE) == O_WRONLY || (flags & O_PATH) != 0) return route::kPlain;
  if (S_ISSOCK(st.st_mode)) return route::kSocket;
  if (S_ISFIFO(st.st_mode)) {
    // Opening the pipe (or FIFO) again by its /proc name gives an open file
    // description of its own, which may be non-blocking while the shared
    // one stays as it is. Opening a pipe's read side never waits.
    const std::string path = "/proc/self/fd/" + std::to_string(Reader);
    const int fd = in.calls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      struct stat again {};
      if (::fstat(fd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
        in.second = fd;
        return route::kSecondDescription;
      }
      ::close(fd);
    }
    // Waiting for a writer that has not come yet is what a read never
    // does: with none, it gives the end at once.
    return noBytesNorWriter(Reader) ? route::kPlain : route::kPollFirst;
  }
  // A terminal or another device can only be asked by poll.
  if (S_ISCHR(st.st_mode)) return route::kPollFirst;
  // No file type at all (inotify, an event or epoll descriptor, say): poll
  // tells when one is readable, but one without reads (epoll) never is,
  // while its read fails at once. A read of no bytes tells which without
  // waiting: it fails as the read would, or answers 0 and takes nothing.
  char none = 0;
  const iovec nothing{&none, 0};
  if (::readv(Reader, &nothing, 1) != 0) return route::kPlain;
  return route::kPollFirst;
}

IOResult stdioRWC::endOfInput() const {
  if (input_->terminal && hungUp(Reader)) return {0, readError(EIO)};
  return {0, EndOfStream()};
}

IOResult stdioRWC::Read(std::span<char> p) {
  // A zero-length read would look like end of input.
  if (p.empty()) return {};
  const inputState& in = probed();
  for (;;) {
    ssize_t n = in.calls.read(Reader, p.data(), p.size());
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return endOfInput();
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && waitReady(Reader, POLLIN)) continue;
    return {0, readError(err)};
  }
}

std::optional<IOResult> stdioRWC::ReadWithoutWait(std::span<char> p) {
  if (p.empty()) return IOResult{};
  inputState& in = probed();
  for (;;) {
    ssize_t n = -1;
    switch (in.how) {
      case route::kUnknown:
      case route::kPlain:
        return Read(p);
      case route::kPollFirst:
        // Readable, ended or failed: the read answers at once.
        if (!readyNow(Reader)) return std::nullopt;
        n = in.calls.read(Reader, p.data(), p.size());
        break;
      case route::kNoWaitFlag: {
        // Offset -1: at the current position, as a read is.
        const iovec iov{p.data(), p.size()};
        n = in.calls.preadv2(Reader, &iov, 1, -1, RWF_NOWAIT);
        if (n < 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
          in.how = fallback(in);
          continue;
        }
        break;
      }
      case route::kSocket:
        n = in.calls.recv(Reader, p.data(), p.size(), MSG_DONTWAIT);
        break;
      case route::kSecondDescription:
        n = in.calls.read(in.second, p.data(), p.size());
        break;
    }
    if (n > 0) return IOResult{static_cast<std::size_t>(n), {}};
    if (n == 0) return endOfInput();
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
    return IOResult{0, readError(err)};
  }
}

bool stdioRWC::ReadsToPipe() {
  inputState& in = *input_;
  in.spliceFlags.reset();
  struct stat st {};
  if (::fstat(Reader, &st) != 0) return false;
  // A file's splice never waits for input, and is not told to: a kernel
  // may take the flag as "not even for the disk". A pipe's or FIFO's
  // splice honours the flag on every kernel, for the input's end as for
  // ours. A socket's may wait whatever it is told (Linux 6.1's looks at
  // the descriptor's own flag, shared with other processes and never
  // changed here), and devices have no splice: those are read.
  if (S_ISREG(st.st_mode)) {
    in.spliceFlags = 0U;
  } else if (S_ISFIFO(st.st_mode)) {
    in.spliceFlags = static_cast<unsigned>(SPLICE_F_NONBLOCK);
  }
  return in.spliceFlags.has_value();
}

std::optional<IOResult> stdioRWC::ReadToPipeWithoutWait(int pipe, std::size_t n) {
  inputState& in = *input_;
  if (n == 0) return IOResult{};
  for (;;) {
    if (!in.spliceFlags) return IOResult{0, KernelRefused()};
    const ssize_t got = in.calls.splice(Reader, pipe, n, *in.spliceFlags);
    if (got > 0) return IOResult{static_cast<std::size_t>(got), {}};
    if (got == 0) return endOfInput();
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && *in.spliceFlags != 0U) return std::nullopt;
    in.spliceFlags.reset();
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
