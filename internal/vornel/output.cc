#include "vornel/output.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>

#include "vornel/fd_io.h"

namespace vornel {

bool Print(int fd, std::string_view text) { return PrintOrErrno(fd, text) == 0; }

int PrintOrErrno(int fd, std::string_view text) {
  const writeOutcome w = writeAll(fd, text);
  if (w.errnum == EPIPE) EndByBrokenPipe();
  return w.errnum;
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

}  // namespace vornel
