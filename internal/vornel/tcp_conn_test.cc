#include "vornel/tcp_conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport/blocked.h"
#include "testsupport/loopback.h"
#include "vornel/forwarder.h"

namespace vornel {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

std::string ends(const tcpConn& c) { return c.LocalAddr() + "->" + c.RemoteAddr(); }

// Sends all of p on fd with blocking calls; 0, or the errno that stopped it.
int sendAll(int fd, std::string_view p) {
  while (!p.empty()) {
    const ssize_t n = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    if (n < 0) return errno;
    p.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes p in the copy's chunk size, as the forwarder hands it on.
Error writeInChunks(ByteStream& conn, std::string_view p) {
  for (std::size_t off = 0; off < p.size(); off += kCopyChunkSize) {
    if (IOResult w = conn.Write(p.substr(off, kCopyChunkSize)); w.err) return w.err;
  }
  return {};
}

// A connection dialled to a listener on loopback, and the listener's end of
// it; conn is empty when the dial failed.
struct loopbackConn {
  explicit loopbackConn(int rcvbuf) : server(rcvbuf) {}
  loopbackListener server;
  std::shared_ptr<tcpConn> conn;
  accepted peer;
};

loopbackConn dialLoopback(int rcvbuf = 0) {
  loopbackConn wire(rcvbuf);
  tcpDialResult d = dialTCP(wire.server.Addr());
  if (d.err) {
    ADD_FAILURE() << d.err.Message();
    return wire;
  }
  wire.conn = std::move(d.conn);
  wire.peer = wire.server.Accept();
  return wire;
}

TEST(TcpConnTest, SetsNoDelayKeepAliveAndResetOnClose) {
  loopbackConn wire = dialLoopback();
  ASSERT_NE(wire.conn, nullptr);
  const int fd = wire.conn->Fd();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Set from the start, so that the kernel's close of a process that dies
  // resets the connection too.
  linger l{};
  socklen_t len = sizeof l;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len), 0);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 0);
}

TEST(TcpConnTest, UnusableAddressesAreDialErrors) {
  struct {
    const char* addr;
    const char* message;
  } const kCases[] = {
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"localhost:80", "dial tcp localhost:80: no IPv4 address in localhost"},
      {"[::1]:80", "dial tcp [::1]:80: no IPv4 address in ::1"},
      {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: invalid port 65536"},
      {"127.0.0.1:+1", "dial tcp 127.0.0.1:+1: invalid port +1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addr);
    tcpDialResult d = dialTCP(c.addr);
    EXPECT_EQ(d.conn, nullptr);
    EXPECT_EQ(d.err.Message(), c.message);
  }
}

// Binds fd to a free loopback port and connects it to that same address:
// the simultaneous open that Linux lets a socket make with itself, as when
// the kernel picks the dialed port as the local one.
int connectToItself(int fd) {
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof self;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
    return -1;
  }
  return ::connect(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
}

// What one connect attempt meets. An interrupted connect goes on in the
// kernel, or never started.
enum class meets {
  kListener,
  kNoLocalAddress,
  kRefusal,
  kItself,
  kInterruptedConnected,
  kInterruptedUnstarted
};

// Only running out of local addresses and connecting to itself are worth a
// fresh socket, and three attempts in all. Each script ends in an attempt
// that would connect, so a dial that tries once too often succeeds where it
// must fail. An interrupted connect counts only once the socket is connected.
TEST(TcpConnTest, DialRetriesOnlyWithoutLocalAddressOrWhenConnectedToItself) {
  struct {
    const char* name;
    std::vector<meets> script;
    std::size_t attempts;
    const char* err;  // after "dial tcp A:P: "; nullptr for a connection
  } const kCases[] = {
      {"no local address twice",
       {meets::kNoLocalAddress, meets::kNoLocalAddress, meets::kListener},
       3,
       nullptr},
      {"no local address every time",
       {meets::kNoLocalAddress, meets::kNoLocalAddress, meets::kNoLocalAddress, meets::kListener},
       3,
       "connect: cannot assign requested address"},
      {"refused", {meets::kRefusal, meets::kListener}, 1, "connect: connection refused"},
      {"connected to itself once", {meets::kItself, meets::kListener}, 2, nullptr},
      {"connected to itself every time",
       {meets::kItself, meets::kItself, meets::kItself, meets::kListener},
       3,
       "connect: connection refused"},
      {"interrupted, connected meanwhile", {meets::kInterruptedConnected}, 1, nullptr},
      {"interrupted, never connected",
       {meets::kInterruptedUnstarted, meets::kListener},
       1,
       "connect: transport endpoint is not connected"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    loopbackListener server;
    const std::string addr = server.Addr();
    std::size_t attempts = 0;
    tcpDialResult d = dialTCP(addr, {.connect = [&](int fd, const sockaddr* sa, socklen_t len) {
                                const meets m = c.script[std::min(attempts++, c.script.size() - 1)];
                                switch (m) {
                                  case meets::kListener:
                                    return ::connect(fd, sa, len);
                                  case meets::kNoLocalAddress:
                                    errno = EADDRNOTAVAIL;
                                    return -1;
                                  case meets::kRefusal:
                                    errno = ECONNREFUSED;
                                    return -1;
                                  case meets::kItself:
                                    return connectToItself(fd);
                                  case meets::kInterruptedConnected:
                                    if (::connect(fd, sa, len) != 0) return -1;
                                    errno = EINTR;
                                    return -1;
                                  case meets::kInterruptedUnstarted:
                                    errno = EINTR;
                                    return -1;
                                }
                                return -1;
                              }});
    EXPECT_EQ(attempts, c.attempts);
    if (c.err != nullptr) {
      EXPECT_EQ(d.conn, nullptr);
      EXPECT_EQ(d.err.Message(), "dial tcp " + addr + ": " + c.err);
      continue;
    }
    ASSERT_FALSE(d.err) << d.err.Message();
    accepted peer = server.Accept();
    EXPECT_EQ(d.conn->RemoteAddr(), addr);
    EXPECT_EQ(d.conn->LocalAddr(), "127.0.0.1:" + std::to_string(peer.peerPort));
  }
}

// The reset on close is what keeps a partial stream from ending in order, so
// a socket that cannot have it is given up before it connects; the other
// options only tune the connection.
TEST(TcpConnTest, DialFailsOnlyWhenTheResetOnCloseCannotBeArmed) {
  struct {
    const char* name;
    int level;
    int option;
    const char* err;  // after "dial tcp A:P: "; nullptr for a connection
  } const kCases[] = {
      {"reset on close", SOL_SOCKET, SO_LINGER, "setsockopt: operation not permitted"},
      {"no delay", IPPROTO_TCP, TCP_NODELAY, nullptr},
      {"keep-alive", SOL_SOCKET, SO_KEEPALIVE, nullptr},
      {"keep-alive probes", IPPROTO_TCP, TCP_KEEPCNT, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    loopbackListener server;
    const std::string addr = server.Addr();
    tcpDialResult d = dialTCP(
        addr, {.setsockopt = [&](int fd, int level, int name, const void* v, socklen_t len) {
          if (level == c.level && name == c.option) {
            errno = EPERM;
            return -1;
          }
          return ::setsockopt(fd, level, name, v, len);
        }});
    if (c.err != nullptr) {
      EXPECT_EQ(d.conn, nullptr);
      EXPECT_EQ(d.err.Message(), "dial tcp " + addr + ": " + c.err);
      EXPECT_FALSE(server.HasPending()) << "the refused socket connected";
      continue;
    }
    ASSERT_FALSE(d.err) << d.err.Message();
    EXPECT_TRUE(server.HasPending());
  }
}

// A write to a peer that has gone must fail with an error naming both ends,
// never end the process with SIGPIPE.
TEST(TcpConnTest, WriteToGonePeerIsAnError) {
  struct sigaction dfl {};
  struct sigaction old {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);

  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "peer reset" : "peer closed");
    loopbackConn wire = dialLoopback();
    ASSERT_NE(wire.conn, nullptr);
    if (reset) lingerZero(wire.peer.fd.get());
    wire.peer.fd.reset();

    // Until the peer's reset has come back, writes are still accepted.
    const std::string chunk(1024, 'x');
    IOResult w;
    for (int i = 0; i < 1000 && !w.err; ++i) w = wire.conn->Write(chunk);
    const std::string prefix = "write tcp " + ends(*wire.conn) + ": write: ";
    EXPECT_TRUE(w.err.Message() == prefix + "broken pipe" ||
                w.err.Message() == prefix + "connection reset by peer")
        << w.err.Message();
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

// The connection is closed twice in every run (by the binder and as the
// listener); by the second close its descriptor number may name another file.
TEST(TcpConnTest, SecondCloseLeavesReusedDescriptorAlone) {
  loopbackConn wire = dialLoopback();
  ASSERT_NE(wire.conn, nullptr);
  const int fd = wire.conn->Fd();
  EXPECT_FALSE(wire.conn->Close());

  ownedFd other(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(other.get(), 0);
  if (other.get() != fd) {
    ASSERT_EQ(::dup3(other.get(), fd, O_CLOEXEC), fd);
    other.reset(fd);
  }

  const std::string e = ends(*wire.conn);
  EXPECT_EQ(wire.conn->Close().Message(), "close tcp " + e + ": use of closed network connection");
  IOResult w = wire.conn->Write("late");
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Message(), "write tcp " + e + ": use of closed network connection");
  EXPECT_EQ(wire.conn->Flush().Message(), "write tcp " + e + ": use of closed network connection");
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed again";
}

// Servers that write while they read: left unread, what they send fills the
// connection until each side waits in its write for the other to read. The
// connection takes in and drops what they send, so every byte gets through.
TEST(TcpConnTest, PeersThatWriteWhileTheyReadCannotStallTheStream) {
  // An echo: every piece read is written back, blocking, before the next read.
  const auto echo = [](int fd) {
    received r;
    std::vector<char> buf(65536);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        r.endErrno = n == 0 ? 0 : errno;
        return r;
      }
      r.data.append(buf.data(), static_cast<std::size_t>(n));
      if (const int err = sendAll(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)));
          err != 0) {
        r.endErrno = err;
        return r;
      }
    }
  };
  // Reads 10 MB, then sends an 8 MiB burst in one blocking write, then reads on.
  const auto burst = [](int fd) {
    received r;
    std::vector<char> buf(65536);
    bool burstSent = false;
    for (;;) {
      if (!burstSent && r.data.size() >= 10000000) {
        if (const int err = sendAll(fd, std::string(8 << 20, 'b')); err != 0) {
          r.endErrno = err;
          return r;
        }
        burstSent = true;
      }
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        r.endErrno = n == 0 ? 0 : errno;
        return r;
      }
      r.data.append(buf.data(), static_cast<std::size_t>(n));
    }
  };
  struct {
    const char* name;
    std::function<received(int)> serve;
  } const kPeers[] = {{"echo", echo}, {"burst after 10 MB", burst}};

  const std::string input = testsupport::Patterned(20 << 20);
  for (const auto& p : kPeers) {
    SCOPED_TRACE(p.name);
    loopbackConn wire = dialLoopback();
    ASSERT_NE(wire.conn, nullptr);
    // A client that stalls would keep the peer's blocking calls waiting:
    // time-outs end them, and the peer's reset then fails the client's wait.
    timeval limit{static_cast<time_t>(kDeadline.count()), 0};
    ASSERT_EQ(::setsockopt(wire.peer.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    ASSERT_EQ(::setsockopt(wire.peer.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
    std::future<received> got =
        std::async(std::launch::async, [&serve = p.serve, fd = std::move(wire.peer.fd)]() mutable {
          received r = serve(fd.get());
          if (r.endErrno != 0) lingerZero(fd.get());
          fd.reset();
          return r;
        });

    const Error written = writeInChunks(*wire.conn, input);
    EXPECT_FALSE(written) << written.Message();
    const Error flushed = wire.conn->Flush();
    EXPECT_FALSE(flushed) << flushed.Message();
    EXPECT_FALSE(wire.conn->Close());

    received r = got.get();
    EXPECT_EQ(r.endErrno, 0);
    EXPECT_EQ(r.data.size(), input.size());
    EXPECT_TRUE(r.data == input) << "received bytes differ from the input";
  }
}

// Whether the peer's end of its stream reaches the socket fd within
// testsupport::kBlockedLimit. The kernel wakes a thread polling fd as it
// marks the end arrived, so one seen asleep in a poll from then on has taken
// the end in and gone back to sleep.
bool peerEndArrives(int fd) {
  for (const auto deadline = std::chrono::steady_clock::now() + testsupport::kBlockedLimit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    if (info.tcpi_state == TCP_CLOSE_WAIT) return true;
  }
  return false;
}

// While the input is quiet the connection waits for it, taking in what the
// peer sends: a peer that writes a burst before it reads on gets its burst
// through and is not held up until the input speaks. A peer that ends its
// stream leaves the wait to the input; one that resets ends it with the
// error of a failed write.
TEST(TcpConnTest, WaitForQuietInputTakesInWhatThePeerSends) {
  enum class peerDoes { kSendsABurst, kEndsItsStream, kResets };
  struct {
    const char* name;
    peerDoes what;
    const char* err;  // after "write tcp L->R: write: "; nullptr for none
  } const kCases[] = {
      {"sends 8 MiB in one blocking write", peerDoes::kSendsABurst, nullptr},
      {"ends its stream", peerDoes::kEndsItsStream, nullptr},
      {"resets", peerDoes::kResets, "connection reset by peer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    loopbackConn wire = dialLoopback();
    ASSERT_NE(wire.conn, nullptr);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ownedFd input(fds[0]);
    ownedFd inputFeed(fds[1]);
    timeval limit{static_cast<time_t>(kDeadline.count()), 0};
    ASSERT_EQ(::setsockopt(wire.peer.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);

    std::atomic<int> waiter{0};
    std::future<Error> waited = std::async(std::launch::async, [&] {
      waiter = testsupport::ThisThreadId();
      return wire.conn->AwaitInputOn(input.get());
    });
    bool inputSpoke = false;
    switch (c.what) {
      case peerDoes::kSendsABurst:
        // Returns only once the connection has taken nearly all of it in.
        EXPECT_EQ(sendAll(wire.peer.fd.get(), std::string(8 << 20, 'b')), 0);
        inputSpoke = true;
        break;
      case peerDoes::kEndsItsStream:
        EXPECT_EQ(::shutdown(wire.peer.fd.get(), SHUT_WR), 0);
        // The window tells a wait that returns on the peer's end only once
        // the end has arrived and the wait has gone back to sleep after it.
        EXPECT_TRUE(peerEndArrives(wire.conn->Fd())) << "the peer's end never arrived";
        EXPECT_TRUE(testsupport::AwaitAsleep(waiter, testsupport::waitKind::kReadiness))
            << "the wait never slept after the peer's end";
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "returned without input";
        inputSpoke = true;
        break;
      case peerDoes::kResets:
        lingerZero(wire.peer.fd.get());
        wire.peer.fd.reset();
        break;
    }
    if (inputSpoke) {
      ASSERT_EQ(::write(inputFeed.get(), "x", 1), 1);
    }
    if (waited.wait_for(kDeadline) == std::future_status::timeout) {
      ADD_FAILURE() << "the wait did not end";
      inputFeed.reset();
    }
    const Error err = waited.get();
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "write tcp " + ends(*wire.conn) + ": write: " + c.err);
    }
  }
}

// Only a stream whose every byte and end the peer acknowledged is closed in
// order; a connection closed or dropped before that is reset, so that the
// peer cannot take what it got for the whole stream.
TEST(TcpConnTest, OnlyACompleteStreamEndsInOrder) {
  enum class end { kClosed, kDropped, kFlushedThenClosed, kFlushedThenDropped };
  struct {
    const char* name;
    end how;
    int peerEnd;
  } const kCases[] = {
      {"closed without flush", end::kClosed, ECONNRESET},
      {"dropped without close", end::kDropped, ECONNRESET},
      {"flushed, then closed", end::kFlushedThenClosed, 0},
      {"flushed, then dropped", end::kFlushedThenDropped, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    loopbackConn wire = dialLoopback();
    ASSERT_NE(wire.conn, nullptr);
    std::future<received> got =
        std::async(std::launch::async, [fd = wire.peer.fd.get()] { return readAll(fd); });
    ASSERT_FALSE(wire.conn->Write("some input").err);
    if (c.how == end::kFlushedThenClosed || c.how == end::kFlushedThenDropped) {
      EXPECT_FALSE(wire.conn->Flush());
    }
    if (c.how == end::kClosed || c.how == end::kFlushedThenClosed) {
      EXPECT_FALSE(wire.conn->Close());
      EXPECT_EQ(wire.conn->Fd(), -1);
    } else {
      wire.conn.reset();
    }
    received r = got.get();
    EXPECT_EQ(r.endErrno, c.peerEnd);
    if (c.peerEnd == 0) {
      EXPECT_EQ(r.data, "some input");
    }
  }
}

// Room for all of the input on the connection's side, so that a write
// returns and the bytes wait there, unacknowledged, for a peer that does not
// read.
void roomForAll(const tcpConn& conn) {
  const int sndbuf = 1 << 20;
  EXPECT_EQ(::setsockopt(conn.Fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
}

// Flush ends the stream: the peer reads every byte and then the end while
// the connection is still open; and it returns only once the peer has taken
// everything in, though the peer sends first and reads late, and has ended
// its own stream.
TEST(TcpConnTest, FlushEndsTheStreamAndWaitsForThePeer) {
  loopbackConn wire = dialLoopback(16384);
  ASSERT_NE(wire.conn, nullptr);
  // The input waits on the connection's side, so that Flush is reached
  // before the peer reads anything.
  roomForAll(*wire.conn);
  const std::string input = testsupport::Patterned(1 << 20);
  std::atomic<int> flusher{0};  // the thread's id, set as it starts to flush
  std::atomic<bool> peerReads = false;
  std::future<received> got = std::async(std::launch::async, [&] {
    const std::string greeting(64, 'g');
    EXPECT_EQ(::send(wire.peer.fd.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL), 64);
    // Late: once Flush is seen waiting, however slowly a busy machine runs it.
    EXPECT_TRUE(testsupport::AwaitAsleep(flusher, testsupport::waitKind::kReadiness))
        << "Flush never came to wait for the peer";
    std::this_thread::sleep_for(100ms);
    peerReads = true;
    return readAll(wire.peer.fd.get());
  });
  const Error written = writeInChunks(*wire.conn, input);
  ASSERT_FALSE(written) << written.Message();
  flusher = testsupport::ThisThreadId();
  const Error flushed = wire.conn->Flush();
  EXPECT_FALSE(flushed) << flushed.Message();
  EXPECT_TRUE(peerReads) << "Flush returned before the peer read anything";
  int unacknowledged = -1;
  EXPECT_EQ(::ioctl(wire.conn->Fd(), SIOCOUTQ, &unacknowledged), 0);
  EXPECT_EQ(unacknowledged, 0);

  received r = got.get();
  EXPECT_EQ(r.endErrno, 0) << "the peer saw no end before the close";
  char c = 0;
  EXPECT_EQ(::recv(wire.conn->Fd(), &c, 1, MSG_DONTWAIT), 0) << "the peer's end was not reached";
  EXPECT_TRUE(r.data == input) << "received bytes differ from the input";
  EXPECT_FALSE(wire.conn->Close());
}

// A peer that sends without pause while the stream ends: whatever arrives
// after the last look at what it sent, it reads every byte and the end,
// never a reset. Many short runs, since the moment that matters is brief.
TEST(TcpConnTest, PeerSendingWhileTheStreamEndsGetsEveryByte) {
  const std::string input = testsupport::Patterned(256 << 10);
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    loopbackConn wire = dialLoopback();
    ASSERT_NE(wire.conn, nullptr);
    std::future<received> got = std::async(std::launch::async, [fd = wire.peer.fd.get()] {
      received r;
      const std::string chatter(4096, 't');
      std::vector<char> buf(65536);
      // Bounds the wait for each next byte, not the whole stream.
      auto deadline = std::chrono::steady_clock::now() + kDeadline;
      while (std::chrono::steady_clock::now() < deadline) {
        (void)!::send(fd, chatter.data(), chatter.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 10) <= 0) continue;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
          r.data.append(buf.data(), static_cast<std::size_t>(n));
          deadline = std::chrono::steady_clock::now() + kDeadline;
        } else if (n == 0) {
          r.endErrno = 0;
          ::shutdown(fd, SHUT_WR);
          return r;
        } else if (errno != EAGAIN && errno != EINTR) {
          r.endErrno = errno;
          return r;
        }
      }
      r.endErrno = ETIMEDOUT;
      return r;
    });
    ASSERT_FALSE(writeInChunks(*wire.conn, input));
    ASSERT_FALSE(wire.conn->Flush());
    EXPECT_FALSE(wire.conn->Close());
    received r = got.get();
    ASSERT_EQ(r.endErrno, 0);
    ASSERT_TRUE(r.data == input) << "received " << r.data.size() << " of " << input.size();
  }
}

int queued(int fd, unsigned long request) {
  int n = -1;
  EXPECT_EQ(::ioctl(fd, request, &n), 0) << std::strerror(errno);
  return n;
}

// How many bytes a peer with this receive buffer takes in while it does not
// read: sent far more, its queue stops growing there.
int peerQueue(int rcvbuf) {
  loopbackConn wire = dialLoopback(rcvbuf);
  if (wire.conn == nullptr) return -1;
  roomForAll(*wire.conn);
  EXPECT_FALSE(wire.conn->Write(std::string(64 << 10, 'q')).err);
  int size = -1;
  int same = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + kDeadline;
       same < 5 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
    const int now = queued(wire.peer.fd.get(), SIOCINQ);
    same = now == size ? same + 1 : 0;
    size = now;
  }
  EXPECT_EQ(same, 5) << "the peer's queue did not stop growing";
  return size;
}

// A connection that fails while anything is unacknowledged, bytes or only
// the end, ends the wait with the error of a failed write, which tells how
// it failed.
TEST(TcpConnTest, FlushReportsAFailureBeforeAcknowledgement) {
  constexpr int kPeerBuffer = 4096;
  const int fullQueue = peerQueue(kPeerBuffer);
  ASSERT_GT(fullQueue, 0);
  struct {
    const char* name;
    std::size_t input;
    bool peerResets;
    int userTimeoutMs;  // TCP_USER_TIMEOUT on the connection when > 0
    const char* failure;
    bool peerEndsFirst = false;  // the peer ends its own stream before the flush
  } const kCases[] = {
      {"bytes unacknowledged, the peer resets", 64 << 10, true, 0, "connection reset by peer"},
      // The peer acknowledges every byte, but has no room left to take the end.
      {"the input fills the peer's queue exactly, the peer resets",
       static_cast<std::size_t>(fullQueue), true, 0, "connection reset by peer"},
      {"the peer never reads, the connection times out", 64 << 10, false, 1000,
       "connection timed out"},
      // Nothing more to receive: the failure shows only in the socket's error.
      {"the peer ended its stream and never reads, the connection times out", 64 << 10, false, 1000,
       "connection timed out", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    loopbackConn wire = dialLoopback(kPeerBuffer);
    ASSERT_NE(wire.conn, nullptr);
    roomForAll(*wire.conn);
    if (c.userTimeoutMs > 0) {
      ASSERT_EQ(::setsockopt(wire.conn->Fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &c.userTimeoutMs,
                             sizeof c.userTimeoutMs),
                0);
    }
    ASSERT_FALSE(wire.conn->Write(testsupport::Patterned(c.input)).err);
    if (c.peerEndsFirst) {
      ASSERT_EQ(::shutdown(wire.peer.fd.get(), SHUT_WR), 0);
    }
    std::future<Error> flushed = std::async(std::launch::async, [&] { return wire.conn->Flush(); });
    auto resetPeer = [&] {
      lingerZero(wire.peer.fd.get());
      wire.peer.fd.reset();
    };
    if (c.peerResets) {
      // Once the end is queued behind what the peer has not taken in.
      const int conn = wire.conn->Fd();
      const int peer = wire.peer.fd.get();
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      while (queued(conn, SIOCOUTQ) != static_cast<int>(c.input) - queued(peer, SIOCINQ) + 1 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      // A peer that has taken the end shows its reading side shut. (Asked
      // with poll, whose structure every emulator translates, unlike
      // TCP_INFO's.)
      pollfd shut{peer, POLLRDHUP, 0};
      ASSERT_GE(::poll(&shut, 1, 0), 0);
      EXPECT_EQ(shut.revents & POLLRDHUP, 0) << "the peer has taken the end";
      resetPeer();
    }
    if (flushed.wait_for(kDeadline) == std::future_status::timeout) {
      ADD_FAILURE() << "Flush still waits";
      if (wire.peer.fd.get() >= 0) resetPeer();
      flushed.wait();
    }
    EXPECT_EQ(flushed.get().Message(), "write tcp " + ends(*wire.conn) + ": write: " + c.failure);
  }
}

// The wait ends in success only on the socket's word that nothing is left
// unacknowledged; a socket that cannot say (here one that turned into a
// listener instead of connecting) fails the stream.
TEST(TcpConnTest, FlushFailsWhenTheUnacknowledgedCountIsUnknown) {
  sockaddr_in listening{};
  const dialCalls listenInstead{.connect = [&listening](int fd, const sockaddr*, socklen_t) {
    listening.sin_family = AF_INET;
    listening.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof listening;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&listening), len) != 0) return -1;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&listening), &len) != 0) return -1;
    return ::listen(fd, 1);
  }};
  tcpDialResult d = dialTCP("127.0.0.1:9", listenInstead);
  ASSERT_FALSE(d.err) << d.err.Message();
  std::future<Error> flushed = std::async(std::launch::async, [&] { return d.conn->Flush(); });
  if (flushed.wait_for(kDeadline) == std::future_status::timeout) {
    ADD_FAILURE() << "Flush took a socket that cannot count for one with nothing unacknowledged";
    // Taken for complete, the stream waits for the peer's end; a connection
    // to the listener wakes that wait.
    ownedFd wake(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    (void)::connect(wake.get(), reinterpret_cast<const sockaddr*>(&listening), sizeof listening);
    flushed.wait();
  }
  EXPECT_EQ(flushed.get().Message(), "write tcp " + ends(*d.conn) + ": ioctl: invalid argument");
}

}  // namespace
}  // namespace vornel
