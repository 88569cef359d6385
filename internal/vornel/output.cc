#include "vornel/output.h"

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
    // Normally the kernel has already delivered SIGPIPE and the process is
    // gone; raising it covers a blocked signal that is unblocked later. When
    // the signal is ignored the process goes on without the text.
    if (errno == EPIPE) ::raise(SIGPIPE);
    return;
  }
}

}  // namespace vornel
