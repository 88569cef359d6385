#include "startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>

namespace client {
namespace {

[[noreturn]] void exitOutOfMemory() {
  // Both threads of the demo may run out at once; one line is enough, and
  // the other thread waits here until the first has written it and ended
  // the process.
  static std::atomic_flag reported = ATOMIC_FLAG_INIT;
  if (reported.test_and_set()) {
    for (;;) ::pause();
  }
  constexpr std::string_view kLine = "client: cannot allocate memory\n";
  (void)vornel::Print(2, kLine);
  // _exit: exit would run destructors and handlers that may want memory.
  ::_exit(1);
}

}  // namespace

void ExitOnAllocationFailure() { std::set_new_handler(exitOutOfMemory); }

vornel::Error OpenClosedStandardStreams() {
  static constexpr const char* kNames[] = {"standard input", "standard output", "standard error"};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const std::string failed =
        std::string(kNames[fd]) + " is closed and /dev/null cannot be opened";
    // The lowest free number is fd itself, since the lower ones are open now.
    const int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0) return vornel::ErrnoError(failed, errno);
    if (nul != fd) {
      const bool moved = ::dup2(nul, fd) == fd;
      const int err = errno;
      ::close(nul);
      if (!moved) return vornel::ErrnoError(failed + " as descriptor " + std::to_string(fd), err);
    }
  }
  return {};
}

}  // namespace client
