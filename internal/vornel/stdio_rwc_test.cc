#include "vornel/stdio_rwc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testsupport/testsupport.h"
#include "vornel/forwarder.h"

namespace vornel {
namespace {

using testsupport::ownedFd;
using namespace std::chrono_literals;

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

// The input's system calls, counted; and refused where a kernel or a
// system refuses them: the flag that makes a pipe's read not wait (Linux
// before 6.4), or the second open of a pipe (no /proc).
struct countedCalls {
  bool refuseFlagForPipes = false;
  bool noProc = false;
  int preadv2 = 0;
  int read = 0;
  int recv = 0;
  int open = 0;
};

inputCalls counting(countedCalls& c) {
  inputCalls calls;
  calls.preadv2 = [&c](int fd, const iovec* iov, int n, off_t off, int flags) -> ssize_t {
    ++c.preadv2;
    struct stat st {};
    if (c.refuseFlagForPipes && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return ::preadv2(fd, iov, n, off, flags);
  };
  calls.read = [&c](int fd, void* buf, std::size_t n) {
    ++c.read;
    return ::read(fd, buf, n);
  };
  calls.recv = [&c](int fd, void* buf, std::size_t n, int flags) {
    ++c.recv;
    return ::recv(fd, buf, n, flags);
  };
  calls.open = [&c](const char* path, int flags) {
    ++c.open;
    if (c.noProc) {
      errno = ENOENT;
      return -1;
    }
    return ::open(path, flags);
  };
  return calls;
}

struct kernelRoute {
  const char* name;
  bool refuseFlagForPipes;
  bool noProc;
};
constexpr kernelRoute kRoutes[] = {
    {"this kernel", false, false},
    {"a kernel that refuses the flag for pipes", true, false},
    {"that kernel without /proc", true, true},
};

// One ReadWithoutWait, bounded: were it to wait, a line is fed to release
// it (the test has failed by then).
std::optional<IOResult> readBounded(stdioRWC& in, std::span<char> buf, int releaseFd) {
  auto read = std::async(std::launch::async, [&] { return in.ReadWithoutWait(buf); });
  if (read.wait_for(10s) == std::future_status::timeout) {
    ADD_FAILURE() << "ReadWithoutWait waited for input";
    EXPECT_EQ(::write(releaseFd, "release\n", 8), 8);
  }
  return read.get();
}

// An input of each kind that can keep a read waiting: empty, it answers
// nothing at once, whatever the kernel refuses, and leaves the shared
// descriptor's flags as they were; with bytes queued, it reads them at
// once, also where only a poll can tell (a terminal, a pipe that can be
// neither read without waiting nor opened again).
TEST(StdioRWCTest, ReadWithoutWaitAnswersAtOnceOnEveryKindOfInput) {
  enum class kind { kPipe, kNonBlockingPipe, kFifo, kSocket, kTerminal };
  const struct {
    const char* name;
    kind what;
  } kInputs[] = {
      {"pipe", kind::kPipe},         {"pipe left non-blocking", kind::kNonBlockingPipe},
      {"FIFO", kind::kFifo},         {"socket", kind::kSocket},
      {"terminal", kind::kTerminal},
  };
  for (const auto& i : kInputs) {
    for (const kernelRoute& k : kRoutes) {
      SCOPED_TRACE(std::string(i.name) + " on " + k.name);
      ownedFd reader;
      ownedFd writer;
      int fds[2];
      switch (i.what) {
        case kind::kPipe:
        case kind::kNonBlockingPipe:
          ASSERT_EQ(::pipe2(fds, O_CLOEXEC | (i.what == kind::kPipe ? 0 : O_NONBLOCK)), 0);
          reader.reset(fds[0]);
          writer.reset(fds[1]);
          break;
        case kind::kFifo: {
          const std::string path = ::testing::TempDir() + "stdio_rwc_fifo";
          (void)::unlink(path.c_str());
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
          reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
          writer.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
          ::unlink(path.c_str());
          ASSERT_GE(writer.get(), 0);
          ASSERT_EQ(::fcntl(reader.get(), F_SETFL, 0), 0);
          break;
        }
        case kind::kSocket:
          ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
          reader.reset(fds[0]);
          writer.reset(fds[1]);
          break;
        case kind::kTerminal: {
          testsupport::terminal t = testsupport::OpenTerminal();
          ASSERT_GE(t.device.get(), 0);
          reader = std::move(t.device);
          writer = std::move(t.controller);
          break;
        }
      }
      const int flagsBefore = ::fcntl(reader.get(), F_GETFL);
      countedCalls counted{k.refuseFlagForPipes, k.noProc};
      stdioRWC in(reader.get(), -1, counting(counted));
      std::array<char, 16> buf{};

      std::optional<IOResult> r = readBounded(in, buf, writer.get());
      EXPECT_FALSE(r) << "answered " << (r ? r->n : 0) << " bytes on an empty input";
      ASSERT_EQ(::write(writer.get(), "data\n", 5), 5);
      r = readBounded(in, buf, writer.get());
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->err) << r->err.Message();
      EXPECT_EQ(std::string(buf.data(), r->n), "data\n");
      EXPECT_EQ(::fcntl(reader.get(), F_GETFL), flagsBefore);
      // A pipe opened again is opened once, whatever the number of reads.
      EXPECT_LE(counted.open, 1);
    }
  }
}

// A descriptor that never becomes readable but whose read fails reports
// the read's failure at once, never a wait; so does one whose read fails
// with bytes at hand.
TEST(StdioRWCTest, ReadThatFailsFailsAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const ownedFd pipeReader(fds[0]);
  const ownedFd pipeWriter(fds[1]);
  const ownedFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listening.get(), 1), 0);
  const ownedFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  const ownedFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const struct {
    const char* name;
    int fd;
    const char* err;
  } kInputs[] = {
      {"the write end of a pipe", pipeWriter.get(), "read /dev/stdin: bad file descriptor"},
      {"a listening socket", listening.get(),
       "read /dev/stdin: transport endpoint is not connected"},
      {"an epoll descriptor", epoll.get(), "read /dev/stdin: invalid argument"},
      {"a directory", dir.get(), "read /dev/stdin: is a directory"},
  };
  for (const auto& i : kInputs) {
    for (const kernelRoute& k : kRoutes) {
      SCOPED_TRACE(std::string(i.name) + " on " + k.name);
      ASSERT_GE(i.fd, 0);
      countedCalls counted{k.refuseFlagForPipes, k.noProc};
      stdioRWC in(i.fd, -1, counting(counted));
      std::array<char, 16> buf{};
      // Nothing to release a wait with: the bound is the test's own.
      auto read = std::async(std::launch::async, [&] { return in.ReadWithoutWait(buf); });
      ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the read waited";
      const std::optional<IOResult> r = read.get();
      ASSERT_TRUE(r) << "no answer: the caller would wait for ever";
      EXPECT_EQ(r->n, 0u);
      EXPECT_EQ(r->err.Message(), i.err);
      EXPECT_EQ(counted.open, 0) << "opened an input that cannot be read";
    }
  }
}

// A listener that counts what it is given and how often it waits.
class countingListener : public ByteStream {
 public:
  IOResult Read(std::span<char> /*p*/) override { return {0, EndOfStream()}; }
  IOResult Write(std::string_view p) override {
    ++writes;
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  Error AwaitInputOn(int fd) override {
    ++waits;
    return ByteStream::AwaitInputOn(fd);
  }
  int writes = 0;
  int waits = 0;
};

// Whether this kernel reads a pipe with RWF_NOWAIT; an emulator (qemu-user)
// may refuse it for every descriptor.
bool kernelTakesTheFlagForPipes() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const ownedFd reader(fds[0]);
  const ownedFd writer(fds[1]);
  char c = 0;
  const iovec iov{&c, 1};
  return ::preadv2(reader.get(), &iov, 1, -1, RWF_NOWAIT) < 0 && errno == EAGAIN;
}

// At full speed from a pipe the copy makes one read per chunk and nothing
// else, on this kernel and on one that refuses the flag for pipes: the
// second description costs one open, once.
TEST(StdioRWCTest, PipeAtFullSpeedTakesOneReadPerChunk) {
  constexpr int kChunks = 32;
  const bool flagTaken = kernelTakesTheFlagForPipes();
  const struct {
    const kernelRoute& kernel;
    int preadv2;
    int read;
    int open;
  } kCases[] = {
      {kRoutes[0], flagTaken ? kChunks + 1 : 1, flagTaken ? 0 : kChunks + 1, flagTaken ? 0 : 1},
      {kRoutes[1], 1, kChunks + 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kernel.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const ownedFd reader(fds[0]);
    ownedFd writer(fds[1]);
    ASSERT_GE(::fcntl(reader.get(), F_SETPIPE_SZ, kChunks * int{kCopyChunkSize}), 0);
    const std::string input = testsupport::Patterned(kChunks * kCopyChunkSize);
    ASSERT_EQ(::write(writer.get(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    writer.reset();
    countedCalls counted{c.kernel.refuseFlagForPipes, c.kernel.noProc};
    auto listener = std::make_shared<countingListener>();
    PipelineForwarder f(std::make_shared<stdioRWC>(reader.get(), -1, counting(counted)), listener);
    auto binder = NewSystemIOBinder(listener);
    f.OnBindSystemIO(binder);
    EXPECT_FALSE(f.Do());
    EXPECT_EQ(binder->buf->Contents(), input);
    EXPECT_EQ(listener->writes, kChunks);
    EXPECT_EQ(listener->waits, 0);
    EXPECT_EQ(counted.preadv2, c.preadv2);
    EXPECT_EQ(counted.read, c.read);
    EXPECT_EQ(counted.open, c.open);
  }
}

// A terminal that hangs up is a broken input, wherever the hang-up lands:
// its read of nothing is an input/output error. Ctrl-D, the terminal's own
// end of input, stays the end.
TEST(StdioRWCTest, TerminalHangUpIsAnInputErrorAndCtrlDItsEnd) {
  enum class event { kCtrlD, kHangUp, kHungUpAtStart };
  const struct {
    const char* name;
    event what;
    bool waitingRead;  // Read rather than ReadWithoutWait
    const char* err;   // nullptr: the end of the stream
  } kCases[] = {
      {"Ctrl-D", event::kCtrlD, false, nullptr},
      {"Ctrl-D, waiting read", event::kCtrlD, true, nullptr},
      {"hang-up", event::kHangUp, false, "read /dev/stdin: input/output error"},
      {"hang-up, waiting read", event::kHangUp, true, "read /dev/stdin: input/output error"},
      {"hung up before the first read", event::kHungUpAtStart, false,
       "read /dev/stdin: input/output error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::terminal t = testsupport::OpenTerminal();
    ASSERT_GE(t.device.get(), 0);
    stdioRWC in(t.device.get(), -1);
    std::array<char, 16> buf{};
    if (c.what == event::kHungUpAtStart) {
      t.controller.reset();
    } else {
      ASSERT_EQ(::write(t.controller.get(), "line\n", 5), 5);
      const std::optional<IOResult> line = in.ReadWithoutWait(buf);
      ASSERT_TRUE(line);
      EXPECT_EQ(std::string(buf.data(), line->n), "line\n");
      if (c.what == event::kCtrlD) {
        ASSERT_EQ(::write(t.controller.get(), "\x04", 1), 1);
      } else {
        t.controller.reset();
      }
    }
    const IOResult r = c.waitingRead ? in.Read(buf) : in.ReadWithoutWait(buf).value();
    EXPECT_EQ(r.n, 0u);
    if (c.err == nullptr) {
      EXPECT_EQ(r.err, EndOfStream()) << r.err.Message();
    } else {
      EXPECT_EQ(r.err.Message(), c.err);
    }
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

}  // namespace
}  // namespace vornel
