#include "vornel/stdio_rwc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "testsupport/testsupport.h"

namespace vornel {
namespace {

using testsupport::ownedFd;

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
  ASSERT_GE(dir.get(), 0);
  stdioRWC s(dir.get(), -1);
  std::array<char, 8> buf{};
  IOResult r = s.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Message(), "read /dev/stdin: is a directory");
}

// The input pipe grows to kInputPipeSize with the bytes queued in it intact;
// a pipe made larger already keeps its size.
TEST(StdioRWCTest, InputPipeGrowsButNeverShrinks) {
  const int larger = 2 * kInputPipeSize;
  const struct {
    const char* name;
    int sizeBefore;  // 0: the default
    int want;
  } cases[] = {
      {"default pipe", 0, kInputPipeSize},
      {"larger pipe", larger, larger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in;
    // Beyond the unprivileged limit only a privileged process may go.
    if (c.sizeBefore > 0 && ::fcntl(in.fds[0], F_SETPIPE_SZ, c.sizeBefore) < 0) continue;
    ASSERT_EQ(::write(in.fds[1], "queued", 6), 6);
    growInputPipe(in.fds[0]);
    EXPECT_EQ(::fcntl(in.fds[0], F_GETPIPE_SZ), c.want);
    std::array<char, 8> buf{};
    IOResult r = stdioRWC(in.fds[0], -1).Read(buf);
    EXPECT_EQ(std::string(buf.data(), r.n), "queued");
  }
}

// Standard streams shared with other processes may come non-blocking; an
// empty or full pipe then means "wait", never a failed transfer.
TEST(StdioRWCTest, NonBlockingDescriptorsAreWaitedOn) {
  using namespace std::chrono_literals;
  Pipe in;
  ASSERT_EQ(::fcntl(in.fds[0], F_SETFL, O_NONBLOCK), 0);
  std::thread lateWriter([&] {
    // Late enough that the read finds the pipe empty first.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(::write(in.fds[1], "late", 4), 4);
  });
  std::array<char, 8> buf{};
  IOResult r = stdioRWC(in.fds[0], -1).Read(buf);
  lateWriter.join();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(buf.data(), r.n), "late");

  Pipe out;
  ASSERT_EQ(::fcntl(out.fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  std::size_t drained = 0;
  std::thread lateReader([&] {
    std::this_thread::sleep_for(50ms);
    char sink[65536];
    while (drained < big.size()) {
      ssize_t n = ::read(out.fds[0], sink, sizeof sink);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  });
  IOResult w = stdioRWC(-1, out.fds[1]).Write(big);
  lateReader.join();
  EXPECT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.n, big.size());
  EXPECT_EQ(drained, big.size());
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

}  // namespace
}  // namespace vornel
