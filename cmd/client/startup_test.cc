#include "startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>

#include "vornel/stdio_rwc.h"

namespace client {
namespace {

TEST(StartupTest, ClosedStandardStreamsAreReopenedOnNullDevice) {
  // Run in a child: it closes its own descriptor 0 and 1.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    const bool opened = !OpenClosedStandardStreams();
    vornel::stdioRWC s;
    char c = 0;
    vornel::IOResult r = s.Read(std::span<char>(&c, 1));
    bool ok = opened && r.err == vornel::EndOfStream() && s.Write("x").n == 1 &&
              ::fcntl(2, F_GETFD) != -1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kOwnAllocator = "the sanitizer's allocator reports a failure itself";
#else
constexpr const char* kOwnAllocator = nullptr;
#endif

// A failed allocation ends the process with one line and status 1; it never
// comes back as an exception to be handled (or not) on the way.
TEST(StartupDeathTest, FailedAllocationIsOneLineAndStatus1) {
  if (kOwnAllocator != nullptr) GTEST_SKIP() << kOwnAllocator;
  // More than any address space holds, on every word size; volatile, since
  // the compiler rejects a size it can see is too large.
  const volatile std::size_t huge = SIZE_MAX - 65536;
  EXPECT_EXIT(
      {
        ExitOnAllocationFailure();
        void* volatile kept = ::operator new(huge);
        (void)kept;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "^client: cannot allocate memory\n$");
}

}  // namespace
}  // namespace client
