#include "vornel/kernel_route.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/loopback.h"
#include "testsupport/testsupport.h"
#include "vornel/forwarder.h"
#include "vornel/limited_buffer.h"
#include "vornel/stdio_rwc.h"
#include "vornel/tcp_conn.h"

namespace vornel {
namespace {

using namespace testsupport;

constexpr std::size_t kCapture = binderBufferLimit;

std::string tail(const std::string& s, std::size_t n = kCapture) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// The calls of one transfer, each counted, and failed with an error at one
// of its occurrences when asked.
struct callCounts {
  int inputReads = 0;  // read, preadv2 or recv of the input
  int inputSplices = 0;
  int connSplices = 0;
  int tees = 0;
};

struct refusal {
  const char* call = "";  // "input splice", "tee", "connection splice", "drop", "pipe2", ...
  int at = 0;             // occurrence, from 1; 0: never
  int errnum = 0;
};

// Fails the at-th call (counting in count) with errnum, else runs call;
// *refused (when given) is set once it has failed one.
template <typename R, typename... A>
std::function<R(A...)> failing(std::function<R(A...)> call, int& count, const refusal& r,
                               const char* name, bool* refused = nullptr) {
  const bool mine = std::string(r.call) == name;
  return
      [call = std::move(call), &count, mine, at = r.at, errnum = r.errnum, refused](A... a) -> R {
        if (++count == at && mine) {
          if (refused != nullptr) *refused = true;
          errno = errnum;
          return -1;
        }
        return call(a...);
      };
}

struct transferRun {
  Error err;
  std::string captured;
  received server;
  callCounts counts;
  bool refused = false;  // the refusal asked for was made
};

// One transfer of input (descriptor in) to a loopback server through the
// binder's transfer, every call seam counted and the one in r refused.
transferRun transfer(int in, const refusal& r = {}) {
  transferRun run;
  callCounts& c = run.counts;
  int pipes = 0;
  int sizes = 0;
  int opens = 0;
  int drops = 0;
  inputCalls input;
  input.read = failing(input.read, c.inputReads, {}, "");
  input.preadv2 = failing(input.preadv2, c.inputReads, {}, "");
  input.recv = failing(input.recv, c.inputReads, {}, "");
  input.splice = failing(input.splice, c.inputSplices, r, "input splice", &run.refused);
  dialCalls dial;
  dial.splice = failing(dial.splice, c.connSplices, r, "connection splice", &run.refused);
  pipeCalls own;
  own.tee = failing(own.tee, c.tees, r, "tee", &run.refused);
  own.pipe2 = failing(own.pipe2, pipes, r, "pipe2", &run.refused);
  own.setPipeSize = failing(own.setPipeSize, sizes, r, "pipe size", &run.refused);
  own.open = failing(own.open, opens, r, "open", &run.refused);
  own.splice = failing(own.splice, drops, r, "drop", &run.refused);

  loopbackListener listener;
  tcpDialResult d = dialTCP(listener.Addr(), dial);
  EXPECT_FALSE(d.err) << d.err.Message();
  if (d.err) return run;
  accepted a = listener.Accept();
  std::future<received> server =
      std::async(std::launch::async, [fd = a.fd.get()] { return readAll(fd); });
  auto source = std::make_shared<stdioRWC>(in, 1, input);
  PipelineForwarder f(source, d.conn);
  std::shared_ptr<SystemIOBinder> binder = NewSystemIOBinder(d.conn);
  binder->calls = own;
  f.OnBindSystemIO(binder);
  run.err = f.transfer();
  run.captured = binder->buf->Contents();
  f.Close();
  run.server = server.get();
  return run;
}

// How the input reaches the client.
enum class kind { kFile, kPipe, kPacketPipe };

// The input on a descriptor of its own: a file holding it, or a pipe fed
// by a thread in pieces of the sizes given in turn (one write each; a
// packet pipe keeps each write a piece of its own, as a slow producer's
// writes are), then closed.
class feed {
 public:
  feed(kind k, const std::string& data, std::vector<std::size_t> pieces) {
    if (k == kind::kFile) {
      fd_.reset(::memfd_create("input", 0));
      EXPECT_EQ(::write(fd_.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
      EXPECT_EQ(::lseek(fd_.get(), 0, SEEK_SET), 0);
      return;
    }
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | (k == kind::kPacketPipe ? O_DIRECT : 0)), 0);
    fd_.reset(p[0]);
    writer_ = std::thread([w = p[1], &data, pieces = std::move(pieces)] {
      // A transfer that stops early closes the reading end: the write
      // fails, and its SIGPIPE is taken away instead of ending the test.
      const brokenPipeHold hold;
      std::size_t off = 0;
      for (std::size_t i = 0; off < data.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - off);
        const ssize_t put = ::write(w, data.data() + off, n);
        if (put <= 0) break;
        off += static_cast<std::size_t>(put);
      }
      ::close(w);
    });
  }
  feed(const feed&) = delete;
  feed& operator=(const feed&) = delete;
  ~feed() {
    // A transfer that stopped early leaves the writer blocked: reading
    // end closed first.
    fd_.reset();
    if (writer_.joinable()) writer_.join();
  }
  int Fd() const { return fd_.get(); }

 private:
  ownedFd fd_;
  std::thread writer_;
};

// After a transfer of each input kind and rhythm, the server has every
// byte in order and the capture holds the input's last 1 MiB, read back out
// of its pipe part and its memory; and no byte went through the client's
// memory on the way.
TEST(KernelRouteTest, CaptureHoldsTheLastMiBOfEveryKindAndRhythm) {
  struct {
    const char* name;
    kind k;
    std::vector<std::size_t> pieces;
  } const kRhythms[] = {
      {"a file", kind::kFile, {}},
      {"a pipe at full speed", kind::kPipe, {1 << 20}},
      {"small pieces", kind::kPacketPipe, {100}},
      {"small and large pieces mixed", kind::kPacketPipe, {100, 65536, 7, 4096, 33000}},
  };
  const std::size_t kSizes[] = {300 << 10, 3 << 20};
  for (const auto& rhythm : kRhythms) {
    for (const std::size_t size : kSizes) {
      SCOPED_TRACE(std::string(rhythm.name) + ", " + std::to_string(size) + " bytes");
      const std::string data = Patterned(size);
      feed in(rhythm.k, data, rhythm.pieces);
      transferRun run = transfer(in.Fd());
      EXPECT_FALSE(run.err) << run.err.Message();
      EXPECT_EQ(run.server.endErrno, 0);
      EXPECT_TRUE(run.server.data == data) << run.server.data.size() << " of " << data.size();
      EXPECT_TRUE(run.captured == tail(data)) << run.captured.size() << " bytes captured";
      EXPECT_EQ(run.counts.inputReads, 0);
      EXPECT_GT(run.counts.inputSplices, 0);
      EXPECT_GT(run.counts.connSplices, 0);
    }
  }
}

// Every call of the kernel route refused, at its first use and midway:
// the copying route takes over, every byte arrives exactly once, the
// capture is exact, and nothing is reported.
TEST(KernelRouteTest, RefusalAnywhereFallsBackLosingNothing) {
  const refusal kRefusals[] = {
      // Midway: a file of 3 MiB is three chunks; a pipe's are smaller.
      {"input splice", 1, ENOSYS},
      {"input splice", 2, EINVAL},
      {"input splice", 5, EINVAL},
      {"tee", 1, EPERM},
      {"tee", 2, ENOSYS},
      {"tee", 5, ENOSYS},
      {"connection splice", 1, EINVAL},
      {"connection splice", 2, ENOSYS},
      {"connection splice", 5, ENOSYS},
      {"drop", 1, EINVAL},
      {"pipe2", 1, EMFILE},
      {"pipe2", 2, ENFILE},
      // The route's own pipe kept at its default size (smaller chunks),
      // then the capture's.
      {"pipe size", 1, EPERM},
      {"pipe size", 2, EPERM},
      {"open", 1, EMFILE},
  };
  const struct {
    const char* name;
    kind k;
    std::vector<std::size_t> pieces;
  } kInputs[] = {
      {"a file", kind::kFile, {}},
      {"a pipe", kind::kPipe, {1 << 20}},
      {"small pieces", kind::kPacketPipe, {100, 65536}},
  };
  // Under 1 MiB, the capture shows every chunk; over it, its oldest drop.
  const std::string kData[] = {Patterned(600 << 10), Patterned(3 << 20)};
  for (const refusal& r : kRefusals) {
    // A row whose call is never made that often tests nothing: at least
    // one of its transfers must have met the refusal.
    int refused = 0;
    for (const auto& input : kInputs) {
      for (const std::string& data : kData) {
        SCOPED_TRACE(std::string(r.call) + " refused at call " + std::to_string(r.at) + ", " +
                     input.name + ", " + std::to_string(data.size()) + " bytes");
        feed in(input.k, data, input.pieces);
        transferRun run = transfer(in.Fd(), r);
        refused += run.refused ? 1 : 0;
        EXPECT_FALSE(run.err) << run.err.Message();
        EXPECT_EQ(run.server.endErrno, 0);
        EXPECT_TRUE(run.server.data == data) << run.server.data.size() << " of " << data.size();
        EXPECT_TRUE(run.captured == tail(data)) << run.captured.size() << " bytes captured";
        // Refused before the first chunk moved: the copying route from the
        // start. Not so where only the route's own pipe stays small, or
        // where the null device takes no splice (memory drops instead).
        const std::string call = r.call;
        const bool fromStart = call == "pipe size" ? r.at == 2 : r.at == 1 && call != "drop";
        if (fromStart) {
          EXPECT_GT(run.counts.inputReads, 0);
        }
      }
    }
    EXPECT_GT(refused, 0) << r.call << " at call " << r.at << " was never refused";
  }
}

// The input's descriptor keeps its flags, and a file's shared offset moves
// as a read would move it: sent from where it stood, left at the end.
TEST(KernelRouteTest, InputKeepsItsFlagsAndOffset) {
  const std::string data = Patterned(200000);
  feed file(kind::kFile, data, {});
  ASSERT_EQ(::lseek(file.Fd(), 1000, SEEK_SET), 1000);
  const int fileFlags = ::fcntl(file.Fd(), F_GETFL);
  transferRun run = transfer(file.Fd());
  EXPECT_TRUE(run.server.data == data.substr(1000)) << run.server.data.size();
  EXPECT_EQ(::lseek(file.Fd(), 0, SEEK_CUR), static_cast<off_t>(data.size()));
  EXPECT_EQ(::fcntl(file.Fd(), F_GETFL), fileFlags);
  EXPECT_GT(run.counts.inputSplices, 0);

  feed pipe(kind::kPipe, data, {4096});
  const int pipeFlags = ::fcntl(pipe.Fd(), F_GETFL);
  run = transfer(pipe.Fd());
  EXPECT_TRUE(run.server.data == data);
  EXPECT_EQ(::fcntl(pipe.Fd(), F_GETFL), pipeFlags);
}

bool brokenPipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// A server that has closed its end: the first splice into the connection
// is taken, a later one fails with the broken pipe or the reset, the
// SIGPIPE they raise is held back and taken away, and the thread's mask
// is as it was.
TEST(KernelRouteTest, ServerGoneIsAWriteErrorNeverTheSignal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);

  loopbackListener listener;
  int connSplices = 0;
  dialCalls dial;
  dial.splice = failing(dial.splice, connSplices, {}, "");
  tcpDialResult d = dialTCP(listener.Addr(), dial);
  ASSERT_FALSE(d.err);
  accepted a = listener.Accept();
  a.fd.reset();
  // The server's end has arrived before the first byte leaves.
  pollfd pfd{d.conn->Fd(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1);

  const std::string data = Patterned(4 << 20);
  feed in(kind::kFile, data, {});
  auto source = std::make_shared<stdioRWC>(in.Fd(), 1);
  PipelineForwarder f(source, d.conn);
  f.OnBindSystemIO(NewSystemIOBinder(d.conn));
  const Error err = f.transfer();
  const std::string prefix =
      "write tcp " + d.conn->LocalAddr() + "->" + d.conn->RemoteAddr() + ": write: ";
  EXPECT_TRUE(err.Message() == prefix + "broken pipe" ||
              err.Message() == prefix + "connection reset by peer")
      << err.Message();
  EXPECT_GT(connSplices, 0) << "the kernel route was not taken";
  EXPECT_FALSE(brokenPipePending());
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  f.Close();
  ::sigaction(SIGPIPE, &old, nullptr);
}

// The capture's pipe part alone: the newest max bytes across memory and
// pipe, whatever the sizes of the pieces it was given, and all of it in
// memory once the pipe part closes.
TEST(KernelRouteTest, PipePartKeepsTheNewestBytes) {
  limitedBuffer buf(10000);
  ASSERT_TRUE(buf.OpenPipePart({}));
  int p[2];
  ASSERT_EQ(::pipe2(p, O_DIRECT), 0);
  ownedFd r(p[0]);
  ownedFd w(p[1]);
  ownedFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::string all;
  const std::string data = Patterned(50000);
  std::size_t off = 0;
  for (std::size_t n : {1, 100, 3000, 7000, 9999, 1, 2, 4096}) {
    for (int round = 0; round < 3; ++round, off += n) {
      const std::string piece = data.substr(off % 40000, n);
      ASSERT_EQ(::write(w.get(), piece.data(), piece.size()), static_cast<ssize_t>(n));
      std::size_t kept = 0;
      while (kept < n) {
        const std::size_t k = buf.KeepFromPipe(r.get(), n - kept);
        ASSERT_GT(k, 0U);
        kept += k;
        // What was kept leaves the pipe as the listener takes it: a
        // splice, which takes part of a packet without losing the rest.
        ASSERT_EQ(::splice(r.get(), nullptr, null.get(), nullptr, k, 0), static_cast<ssize_t>(k));
      }
      all += piece;
      ASSERT_EQ(buf.Contents(), tail(all, 10000));
    }
  }
  ASSERT_EQ(buf.Len(), 10000U);
  const std::string expected = all.substr(all.size() - 10000);
  buf.ClosePipePart();
  EXPECT_FALSE(buf.HasPipePart());
  EXPECT_EQ(buf.Contents(), expected);
  (void)buf.Write("xyz");
  EXPECT_EQ(buf.Contents(), expected.substr(3) + "xyz");
}

}  // namespace
}  // namespace vornel
