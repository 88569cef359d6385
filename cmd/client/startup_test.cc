#include "startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"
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

#ifdef TESTSUPPORT_SANITIZED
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
        // The process ends without exit handlers, which may want memory:
        // were this one to run, its mark would follow the line.
        std::atexit([] { (void)!::write(2, "exit handler ran\n", 17); });
        ExitOnAllocationFailure();
        void* volatile kept = ::operator new(huge);
        (void)kept;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "^client: cannot allocate memory\n$");
}

// Whether process pid has at least atLeast tasks and each of them has been
// seen blocked in the same call at three looks in a row, within a bounded wait.
bool allTasksWaiting(pid_t pid, std::size_t atLeast) {
  const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> seen;
  int same = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       same < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> now;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(taskDir, ec)) {
      std::ifstream f(task.path() / "syscall");
      std::string call;
      // "running" while on a processor; the call's number while blocked.
      if (!std::getline(f, call) || call.empty() || call[0] < '0' || call[0] > '9') {
        now.clear();
        break;
      }
      now.push_back(call);
    }
    std::sort(now.begin(), now.end());
    same = now.size() >= atLeast && now == seen ? same + 1 : 0;
    seen = std::move(now);
  }
  return same == 3;
}

// Two threads out of memory at once write the one line once. Standard
// error is a full pipe: the first line waits there, and a second thread past
// the guard would wait beside it with its own, until room comes for both.
TEST(StartupTest, ConcurrentAllocationFailuresWriteOneLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
  testsupport::ownedFd readEnd(fds[0]);
  testsupport::ownedFd writeEnd(fds[1]);
  const std::string filler(4096, 'f');
  std::size_t filled = 0;
  for (ssize_t n = 0; (n = ::write(writeEnd.get(), filler.data(), filler.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
  // The child's writes must wait for room, not fail.
  ASSERT_EQ(::fcntl(writeEnd.get(), F_SETFL, 0), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(writeEnd.get(), 2);
    ExitOnAllocationFailure();
    const std::new_handler outOfMemory = std::get_new_handler();
    std::thread first(outOfMemory);
    std::thread second(outOfMemory);
    first.join();
    second.join();
    ::_exit(0);
  }
  writeEnd.reset();
  // The child's first thread, waiting for the others, and the two in the
  // handler; an emulator may add threads of its own.
  const bool settled = allTasksWaiting(pid, 3);
  std::string out;
  char buf[65536];
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    pollfd pfd{readEnd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(settled) << "the child's threads did not all come to wait";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  ASSERT_GE(out.size(), filled);
  EXPECT_EQ(out.substr(filled), "client: cannot allocate memory\n");
}

}  // namespace
}  // namespace client
