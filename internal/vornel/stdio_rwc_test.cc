#include "vornel/stdio_rwc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testsupport/blocked.h"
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
  using testsupport::AwaitAsleep;
  using testsupport::waitKind;
  // The reads and writes under test are this thread's; the other side acts
  // only once it has seen this one wait, so that the call found the pipe
  // empty or full first, however late a busy machine runs either.
  const int self = testsupport::ThisThreadId();
  Pipe in;
  ASSERT_EQ(::fcntl(in.fds[0], F_SETFL, O_NONBLOCK), 0);
  std::thread lateWriter([&] {
    EXPECT_TRUE(AwaitAsleep(self, waitKind::kReadiness)) << "the read never waited";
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
    EXPECT_TRUE(AwaitAsleep(self, waitKind::kReadiness)) << "the write never waited";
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

// Which of the input's calls gave the bytes.
enum class gave { kNothing, kFlag, kRecv, kInputRead, kOtherRead };

// The input's system calls, counted; and refused where a kernel or a
// system refuses them: the flag that makes a read not wait, for pipes and
// FIFOs (Linux before 6.4) or for every descriptor (a filter that refuses
// preadv2); or the second open of a pipe (no /proc), or that open naming
// another file than the input.
struct countedCalls {
  enum class refusal { kNone, kPipes, kEverything };
  refusal refuseFlag = refusal::kNone;
  bool noProc = false;
  int openInstead = -1;  // when >= 0, /proc's name opens this descriptor's file
  int preadv2 = 0;
  int read = 0;
  int recv = 0;
  int open = 0;
  int input = -1;  // the descriptor read, for telling a second description apart
  gave last = gave::kNothing;
};

inputCalls counting(countedCalls& c) {
  inputCalls calls;
  const auto noted = [&c](ssize_t n, gave how) {
    if (n > 0) c.last = how;
    return n;
  };
  calls.preadv2 = [&c, noted](int fd, const iovec* iov, int n, off_t off, int flags) -> ssize_t {
    ++c.preadv2;
    struct stat st {};
    const bool pipe = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    if (c.refuseFlag == countedCalls::refusal::kEverything ||
        (c.refuseFlag == countedCalls::refusal::kPipes && pipe)) {
      // A filter answers before the kernel looks at the call.
      errno = c.refuseFlag == countedCalls::refusal::kEverything ? ENOSYS : EOPNOTSUPP;
      return -1;
    }
    return noted(::preadv2(fd, iov, n, off, flags), gave::kFlag);
  };
  calls.read = [&c, noted](int fd, void* buf, std::size_t n) {
    ++c.read;
    return noted(::read(fd, buf, n), fd == c.input ? gave::kInputRead : gave::kOtherRead);
  };
  calls.recv = [&c, noted](int fd, void* buf, std::size_t n, int flags) {
    ++c.recv;
    return noted(::recv(fd, buf, n, flags), gave::kRecv);
  };
  calls.open = [&c](const char* path, int flags) {
    ++c.open;
    if (c.noProc) {
      errno = ENOENT;
      return -1;
    }
    if (c.openInstead >= 0) {
      return ::open(("/proc/self/fd/" + std::to_string(c.openInstead)).c_str(), flags);
    }
    return ::open(path, flags);
  };
  return calls;
}

// The systems the seam stands in for: what each refuses of the no-wait
// reads, and whether it has /proc to reopen a pipe by.
struct modelledSystem {
  const char* name;
  countedCalls::refusal refuseFlag;
  bool noProc;
};
constexpr modelledSystem kSystems[] = {
    {"this kernel", countedCalls::refusal::kNone, false},
    {"a kernel that refuses the flag for pipes", countedCalls::refusal::kPipes, false},
    {"that kernel without /proc", countedCalls::refusal::kPipes, true},
    {"a filter that refuses preadv2", countedCalls::refusal::kEverything, false},
    {"that filter without /proc", countedCalls::refusal::kEverything, true},
};

// Whether this kernel reads descriptor fd with RWF_NOWAIT (taking what it
// has, if anything; a counter's read takes 8 bytes or none); an emulator
// (qemu-user) may refuse it for every descriptor.
bool kernelTakesTheFlag(int fd) {
  std::uint64_t c = 0;
  const iovec iov{&c, sizeof c};
  return ::preadv2(fd, &iov, 1, -1, RWF_NOWAIT) >= 0 || errno == EAGAIN;
}

// One ReadWithoutWait, bounded: were it to wait, release is called to end
// the wait (the test has failed by then).
std::optional<IOResult> readBounded(stdioRWC& in, std::span<char> buf,
                                    const std::function<void()>& release) {
  auto read = std::async(std::launch::async, [&] { return in.ReadWithoutWait(buf); });
  if (read.wait_for(10s) == std::future_status::timeout) {
    ADD_FAILURE() << "ReadWithoutWait waited for input";
    release();
  }
  return read.get();
}

// Waits (bounded) until fd polls readable, ended or failed, as the
// listener's wait for input does before the input is asked again.
void awaitReadable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 10000), 1) << "the input never became readable";
}

std::string counterBytes(std::uint64_t v) { return {reinterpret_cast<const char*>(&v), sizeof v}; }

// An input that can keep a read waiting, empty: its descriptor, what else
// keeps it alive, and how to give it bytes and which.
struct waitingInput {
  ownedFd reader;
  ownedFd writer;  // a pipe's, FIFO's, socket's or terminal's other end, if any
  ownedFd other;   // what the FIFO's /proc name opens instead, if anything
  std::function<void()> feed;
  std::string bytes;
};

// An input of each kind that can keep a read waiting: empty, it answers
// nothing at once, whatever the kernel or a filter refuses, and leaves the
// shared descriptor's flags as they were; with bytes queued, it reads them,
// by the route its kind and the refusals call for: at once with the flag,
// with recv, or through a second description of the same pipe, and where
// it cannot tell without reading (a terminal, a descriptor of no file type,
// a pipe that can be neither read without waiting nor opened again as
// itself), by a poll that does not wait. Asked once the descriptor polls
// readable, as the listener's wait leaves it: a terminal takes its line in
// a moment after it was typed.
TEST(StdioRWCTest, ReadWithoutWaitAnswersAtOnceOnEveryKindOfInput) {
  enum class kind {
    kPipe,
    kNonBlockingPipe,
    kFifo,
    kFifoElsewhere,
    kSocket,
    kTerminal,
    kInotify,
    kEventfd,
    kTimerfd
  };
  // Where the flag is refused, the call that reads each kind, with /proc
  // and without: the input's own read is the one after a poll.
  constexpr gave kSecond = gave::kOtherRead;
  constexpr gave kPolled = gave::kInputRead;
  const struct {
    const char* name;
    kind what;
    bool pipe;  // refused the flag as a pipe is
    gave refused;
    gave refusedWithoutProc;
  } kInputs[] = {
      {"pipe", kind::kPipe, true, kSecond, kPolled},
      {"pipe left non-blocking", kind::kNonBlockingPipe, true, kSecond, kPolled},
      {"FIFO", kind::kFifo, true, kSecond, kPolled},
      {"FIFO whose /proc name opens another pipe", kind::kFifoElsewhere, true, kPolled, kPolled},
      {"socket", kind::kSocket, false, gave::kRecv, gave::kRecv},
      {"terminal", kind::kTerminal, false, kPolled, kPolled},
      {"inotify descriptor", kind::kInotify, false, kPolled, kPolled},
      {"eventfd", kind::kEventfd, false, kPolled, kPolled},
      {"timerfd", kind::kTimerfd, false, kPolled, kPolled},
  };
  const std::string dir = ::testing::TempDir();
  const auto make = [&](kind what) {
    waitingInput in;
    int fds[2];
    // Unless the kind feeds itself, a line written to its writer.
    in.bytes = "data\n";
    switch (what) {
      case kind::kPipe:
      case kind::kNonBlockingPipe:
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | (what == kind::kPipe ? 0 : O_NONBLOCK)), 0);
        in.reader.reset(fds[0]);
        in.writer.reset(fds[1]);
        break;
      case kind::kFifoElsewhere:
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        in.other.reset(fds[0]);
        EXPECT_EQ(::write(fds[1], "other\n", 6), 6);
        ::close(fds[1]);
        [[fallthrough]];
      case kind::kFifo: {
        // Of this process alone: another run of the test makes its own.
        const std::string path = dir + "stdio_rwc_fifo_" + std::to_string(::getpid());
        (void)::unlink(path.c_str());
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        in.reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        in.writer.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ::unlink(path.c_str());
        EXPECT_GE(in.writer.get(), 0);
        EXPECT_EQ(::fcntl(in.reader.get(), F_SETFL, 0), 0);
        break;
      }
      case kind::kSocket:
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        in.reader.reset(fds[0]);
        in.writer.reset(fds[1]);
        break;
      case kind::kTerminal: {
        testsupport::terminal t = testsupport::OpenTerminal();
        in.reader = std::move(t.device);
        in.writer = std::move(t.controller);
        break;
      }
      case kind::kInotify: {
        // A watched file whose name is gone, so that nothing but the line
        // written to it can change it.
        const std::string path = dir + "stdio_rwc_watched_" + std::to_string(::getpid());
        in.writer.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_GE(in.writer.get(), 0);
        in.reader.reset(::inotify_init1(IN_CLOEXEC));
        const int wd = ::inotify_add_watch(in.reader.get(), path.c_str(), IN_MODIFY);
        ::unlink(path.c_str());
        EXPECT_GE(wd, 0);
        const inotify_event modified{wd, IN_MODIFY, 0, 0};
        in.bytes.assign(reinterpret_cast<const char*>(&modified), sizeof modified);
        break;
      }
      case kind::kEventfd:
        in.reader.reset(::eventfd(0, EFD_CLOEXEC));
        in.feed = [fd = in.reader.get()] { EXPECT_EQ(::eventfd_write(fd, 5), 0); };
        in.bytes = counterBytes(5);
        break;
      case kind::kTimerfd:
        in.reader.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
        in.feed = [fd = in.reader.get()] {
          const itimerspec once{{0, 0}, {0, 1}};
          EXPECT_EQ(::timerfd_settime(fd, 0, &once, nullptr), 0);
          pollfd expired{fd, POLLIN, 0};
          EXPECT_EQ(::poll(&expired, 1, 10000), 1);
        };
        in.bytes = counterBytes(1);
        break;
    }
    if (!in.feed) in.feed = [fd = in.writer.get()] { EXPECT_EQ(::write(fd, "data\n", 5), 5); };
    return in;
  };
  for (const auto& i : kInputs) {
    for (const modelledSystem& k : kSystems) {
      SCOPED_TRACE(std::string(i.name) + " on " + k.name);
      waitingInput input = make(i.what);
      ASSERT_GE(input.reader.get(), 0);
      const int reader = input.reader.get();
      const bool flagRefused = k.refuseFlag == countedCalls::refusal::kEverything ||
                               (k.refuseFlag == countedCalls::refusal::kPipes && i.pipe) ||
                               !kernelTakesTheFlag(reader);
      const gave route = !flagRefused ? gave::kFlag : (k.noProc ? i.refusedWithoutProc : i.refused);

      const int flagsBefore = ::fcntl(reader, F_GETFL);
      countedCalls counted{k.refuseFlag, k.noProc, input.other.get()};
      counted.input = reader;
      stdioRWC in(reader, -1, counting(counted));
      std::array<char, 64> buf{};

      std::optional<IOResult> r = readBounded(in, buf, input.feed);
      EXPECT_FALSE(r) << "answered " << (r ? r->n : 0) << " bytes on an empty input";
      input.feed();
      awaitReadable(reader);
      r = readBounded(in, buf, input.feed);
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->err) << r->err.Message();
      EXPECT_EQ(std::string(buf.data(), r->n), input.bytes);
      EXPECT_EQ(counted.last, route);
      EXPECT_EQ(::fcntl(reader, F_GETFL), flagsBefore);
      // A pipe opened again is opened once, whatever the number of reads.
      EXPECT_LE(counted.open, 1);
    }
  }
}

// A descriptor that never becomes readable but whose read fails, or one
// whose read would give the end at once, answers that at once, never a
// wait, on every route; so does one whose read fails with bytes at hand. A
// descriptor that cannot be read is not opened again to be read another way.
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
  // A FIFO opened without waiting for a writer, none having come: its read
  // gives the end at once, though it polls neither readable nor hung up.
  const std::string fifo =
      ::testing::TempDir() + "stdio_rwc_lonely_fifo_" + std::to_string(::getpid());
  (void)::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ownedFd fifoPath(::open(fifo.c_str(), O_PATH | O_CLOEXEC));
  const ownedFd noWriter(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ::unlink(fifo.c_str());
  ASSERT_EQ(::fcntl(noWriter.get(), F_SETFL, 0), 0);
  const struct {
    const char* name;
    int fd;
    const char* err;  // nullptr: the end of the input
  } kInputs[] = {
      {"the write end of a pipe", pipeWriter.get(), "read /dev/stdin: bad file descriptor"},
      {"a listening socket", listening.get(),
       "read /dev/stdin: transport endpoint is not connected"},
      {"an epoll descriptor", epoll.get(), "read /dev/stdin: invalid argument"},
      {"a directory", dir.get(), "read /dev/stdin: is a directory"},
      {"an O_PATH descriptor of a FIFO", fifoPath.get(), "read /dev/stdin: bad file descriptor"},
      {"a FIFO with neither bytes nor a writer", noWriter.get(), nullptr},
  };
  for (const auto& i : kInputs) {
    for (const modelledSystem& k : kSystems) {
      SCOPED_TRACE(std::string(i.name) + " on " + k.name);
      ASSERT_GE(i.fd, 0);
      countedCalls counted{k.refuseFlag, k.noProc};
      stdioRWC in(i.fd, -1, counting(counted));
      std::array<char, 16> buf{};
      // Nothing to release a wait with: the bound is the test's own.
      auto read = std::async(std::launch::async, [&] { return in.ReadWithoutWait(buf); });
      ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the read waited";
      const std::optional<IOResult> r = read.get();
      ASSERT_TRUE(r) << "no answer: the caller would wait for ever";
      EXPECT_EQ(r->n, 0u);
      if (i.err == nullptr) {
        EXPECT_EQ(r->err, EndOfStream()) << r->err.Message();
      } else {
        EXPECT_EQ(r->err.Message(), i.err);
        EXPECT_EQ(counted.open, 0) << "opened an input that cannot be read";
      }
    }
  }
}

// A file's reads never wait: on every route it is read plainly, never with
// the flag nor after a poll, and its bytes come at the first ask. A device
// whose reads never wait either (/dev/zero) is still a device: with the
// flag refused it cannot tell without reading, and is read once a poll
// that does not wait has seen it readable.
TEST(StdioRWCTest, FileIsReadPlainlyAndADeviceByItsRoute) {
  const std::string path = ::testing::TempDir() + "stdio_rwc_file_" + std::to_string(::getpid());
  {
    const ownedFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(out.get(), "file bytes\n", 11), 11);
  }
  const ownedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ::unlink(path.c_str());
  const ownedFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(zero.get(), 0);
  for (const modelledSystem& k : kSystems) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    countedCalls counted{k.refuseFlag, k.noProc};
    counted.input = file.get();
    stdioRWC in(file.get(), -1, counting(counted));
    std::array<char, 64> buf{};
    std::optional<IOResult> r = in.ReadWithoutWait(buf);
    ASSERT_TRUE(r) << "a file's read was left to a wait";
    EXPECT_EQ(std::string(buf.data(), r->n), "file bytes\n");
    r = in.ReadWithoutWait(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err, EndOfStream()) << r->err.Message();
    EXPECT_EQ(counted.preadv2, 0);
    EXPECT_EQ(counted.read, 2);
    EXPECT_EQ(counted.open, 0);

    countedCalls device{k.refuseFlag, k.noProc};
    device.input = zero.get();
    stdioRWC zeros(zero.get(), -1, counting(device));
    const bool flag =
        k.refuseFlag != countedCalls::refusal::kEverything && kernelTakesTheFlag(zero.get());
    r = zeros.ReadWithoutWait(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, buf.size());
    EXPECT_EQ(device.last, flag ? gave::kFlag : gave::kInputRead);
    EXPECT_EQ(device.open, 0);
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

// At full speed from a pipe the copy makes one read per chunk and nothing
// else, on this kernel and on one that refuses the flag for pipes: the
// second description costs one open, once.
TEST(StdioRWCTest, PipeAtFullSpeedTakesOneReadPerChunk) {
  constexpr int kChunks = 32;
  int probe[2];
  ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
  const ownedFd probeReader(probe[0]);
  const ownedFd probeWriter(probe[1]);
  const bool flagTaken = kernelTakesTheFlag(probeReader.get());
  const struct {
    const modelledSystem& kernel;
    int preadv2;
    int read;
    int open;
  } kCases[] = {
      {kSystems[0], flagTaken ? kChunks + 1 : 1, flagTaken ? 0 : kChunks + 1, flagTaken ? 0 : 1},
      {kSystems[1], 1, kChunks + 1, 1},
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
    countedCalls counted{c.kernel.refuseFlag, c.kernel.noProc};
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
      awaitReadable(t.device.get());
      const std::optional<IOResult> line = in.ReadWithoutWait(buf);
      ASSERT_TRUE(line);
      EXPECT_EQ(std::string(buf.data(), line->n), "line\n");
      if (c.what == event::kCtrlD) {
        ASSERT_EQ(::write(t.controller.get(), "\x04", 1), 1);
      } else {
        t.controller.reset();
      }
    }
    if (!c.waitingRead) awaitReadable(t.device.get());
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
