#include "vornel/output.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vornel {

void Print(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLOUT)) continue;
    if (errno == EPIPE) EndByBrokenPipe();
    return;
  }
}

void EndByBrokenPipe() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::raise(SIGPIPE);
  // A blocked signal stays pending until it is let through here.
  ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

bool waitReady(int fd, short events) {
  pollfd pfd{fd, events, 0};
  for (;;) {
    if (::poll(&pfd, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace vornel
