/*
 * Gives blocking behaviour on descriptors that may be non-blocking: writeAll loops over partial
 * writes and calls waitReady when the descriptor is full.
 */
#include "vornel/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vornel {

bool waitReady(int fd, short events) {
  pollfd pfd{fd, events, 0};
  for (;;) {
    if (::poll(&pfd, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

writeOutcome writeAll(int fd, std::string_view p) {
  std::size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = ::write(fd, p.data() + done, p.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // Saved before waitReady, whose poll may overwrite errno; a failed wait still returns the
    // write's own error.
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && waitReady(fd, POLLOUT)) continue;
    return {done, err};
  }
  return {done, 0};
}

}  // namespace vornel
