#include "vornel/stdio_rwc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

namespace vornel {
namespace {

// A descriptor closed when the holder goes, so that a failed assertion
// leaks nothing.
struct ownedFd {
  explicit ownedFd(int f) : fd(f) {}
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void CloseWriter() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(StdioRWCTest, ReadsChunksThenEndOfStream) {
  Pipe in;
  ASSERT_EQ(::write(in.fds[1], "hello", 5), 5);
  in.CloseWriter();
  stdioRWC s(in.fds[0], -1);
  std::array<char, 3> buf{};
  IOResult r = s.Read(buf);
  EXPECT_EQ(std::string(buf.data(), r.n), "hel");
  EXPECT_FALSE(r.err);
  r = s.Read(buf);
  EXPECT_EQ(std::string(buf.data(), r.n), "lo");
  r = s.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, EndOfStream());
}

TEST(StdioRWCTest, EmptyBufferIsNotEndOfStream) {
  Pipe in;
  stdioRWC s(in.fds[0], -1);
  IOResult r = s.Read(std::span<char>());
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
}

TEST(StdioRWCTest, ReadFailureNamesStandardInput) {
  const ownedFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dir.fd, 0);
  stdioRWC s(dir.fd, -1);
  std::array<char, 8> buf{};
  IOResult r = s.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Message(), "read /dev/stdin: is a directory");
}

TEST(StdioRWCTest, InputPendingOnlyWhenBytesWait) {
  Pipe empty;
  Pipe full;
  ASSERT_EQ(::write(full.fds[1], "abc", 3), 3);
  Pipe ended;
  ended.CloseWriter();
  char path[] = "/tmp/stdio_rwc_test.XXXXXX";
  const ownedFd file(::mkstemp(path));
  ASSERT_GE(file.fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(file.fd, "xyz", 3), 3);
  const ownedFd fileAtStart(::open(("/proc/self/fd/" + std::to_string(file.fd)).c_str(), O_RDONLY));
  ASSERT_GE(fileAtStart.fd, 0);
  const ownedFd devNull(::open("/dev/null", O_RDONLY));
  ASSERT_GE(devNull.fd, 0);

  const struct {
    const char* name;
    int fd;
    bool want;
  } cases[] = {
      {"empty pipe", empty.fds[0], false},
      {"pipe with bytes", full.fds[0], true},
      {"pipe at end of stream", ended.fds[0], false},
      {"file before its end", fileAtStart.fd, true},
      {"file at its end", file.fd, false},
      {"null device", devNull.fd, false},
      {"closed descriptor", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdioRWC s(c.fd, -1);
    EXPECT_EQ(s.InputPending(), c.want);
  }
}

TEST(StdioRWCTest, WriteAllAndCloseLeavesStreamsOpen) {
  Pipe out;
  stdioRWC s(-1, out.fds[1]);
  IOResult w = s.Write("data");
  EXPECT_EQ(w.n, 4u);
  EXPECT_FALSE(w.err);
  EXPECT_FALSE(s.Close());
  // Still usable after Close, and copies share the descriptor.
  stdioRWC copy = s;
  EXPECT_EQ(copy.Write("more").n, 4u);
  out.CloseWriter();
  char buf[16];
  EXPECT_EQ(::read(out.fds[0], buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf, 8), "datamore");
}

TEST(StdioRWCTest, ClosedStandardStreamsAreReopenedOnNullDevice) {
  // Run in a child: it closes its own descriptor 0 and 1.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    OpenClosedStandardStreams();
    stdioRWC s;
    char c = 0;
    IOResult r = s.Read(std::span<char>(&c, 1));
    bool ok = r.err == EndOfStream() && s.Write("x").n == 1 && ::fcntl(2, F_GETFD) != -1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vornel
