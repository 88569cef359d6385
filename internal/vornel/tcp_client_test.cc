#include "vornel/tcp_client.h"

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
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"
#include "vornel/tcp_conn.h"

namespace vornel {
namespace {

using std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);

using testsupport::ownedFd;
using testsupport::Patterned;

struct accepted {
  ownedFd fd;
  int peerPort = 0;
};

// A listening socket on 127.0.0.1 with a kernel-chosen port. A blocking
// connect to it completes from the backlog, so a test can dial first and
// accept afterwards on the same thread.
class loopbackListener {
 public:
  explicit loopbackListener(int rcvbuf = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_.get(), 0);
    // Set before listen so that accepted sockets start with the small window.
    if (rcvbuf > 0) {
      EXPECT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
  }

  int Port() const { return port_; }
  void Close() { fd_.reset(); }

  // Waits (bounded) for one connection.
  accepted Accept() {
    accepted a;
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 30000) != 1) {
      ADD_FAILURE() << "no connection to accept";
      return a;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    a.fd.reset(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    EXPECT_GE(a.fd.get(), 0);
    a.peerPort = ntohs(peer.sin_port);
    return a;
  }

  // True when a connection is waiting to be accepted.
  bool HasPending() {
    pollfd pfd{fd_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
  }

 private:
  ownedFd fd_;
  int port_ = 0;
};

std::string addrOf(int port) { return "127.0.0.1:" + std::to_string(port); }

// Writes p in the copy's chunk size, as the forwarder hands it on.
Error writeInChunks(ByteStream& conn, std::string_view p) {
  for (std::size_t off = 0; off < p.size(); off += kCopyChunkSize) {
    if (IOResult w = conn.Write(p.substr(off, kCopyChunkSize)); w.err) return w.err;
  }
  return {};
}

struct received {
  std::string data;
  int endErrno = -1;  // 0 for an orderly end of stream
};

// Reads fd until end of stream, an error or the deadline, in small pieces.
received readAll(int fd) {
  received r;
  const auto deadline = steady_clock::now() + kDeadline;
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1) {
      ADD_FAILURE() << "server read timed out after " << r.data.size() << " bytes";
      r.endErrno = ETIMEDOUT;
      return r;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      r.endErrno = 0;
      return r;
    } else if (errno != EINTR) {
      r.endErrno = errno;
      return r;
    }
  }
}

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(ParseEncryptionModeTest, AcceptsExactlyNone) {
  const EncryptionModeResult ok = ParseEncryptionMode("none");
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.mode.text, "none");

  constexpr const char* kRejected[] = {"None", "NONE", " none", "none ", "", "tls", "none\n"};
  for (const char* s : kRejected) {
    SCOPED_TRACE(std::string("mode \"") + s + "\"");
    const EncryptionModeResult r = ParseEncryptionMode(s);
    EXPECT_EQ(r.mode.text, "");
    EXPECT_EQ(r.err.Message(), testsupport::kEncRefusal);
  }
}

TEST(RunTCPClientTest, UnsupportedModeOpensNothing) {
  loopbackListener server;
  const Error err =
      RunTCPClient("127.0.0.1", static_cast<std::uint16_t>(server.Port()), EncryptionMode{"x"});
  EXPECT_EQ(err.Message(), "unsupported encryption mode: x");
  EXPECT_FALSE(server.HasPending());
}

TEST(NewPlainTCPForwarderTest, RefusedConnectionMessage) {
  loopbackListener gone;
  const int port = gone.Port();
  gone.Close();
  ForwarderResult r = NewPlainTCPForwarder(addrOf(port));
  EXPECT_EQ(r.forwarder, nullptr);
  EXPECT_EQ(r.err.Message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(NewPlainTCPForwarderTest, ConnectsToTheDottedOrMappedAddress) {
  loopbackListener server;
  const std::string port = std::to_string(server.Port());
  for (const std::string& addr : {"127.0.0.1:" + port, "[::ffff:127.0.0.1]:" + port}) {
    SCOPED_TRACE(addr);
    ForwarderResult r = NewPlainTCPForwarder(addr);
    ASSERT_FALSE(r.err) << r.err.Message();
    accepted peer = server.Accept();

    auto conn = std::dynamic_pointer_cast<tcpConn>(r.forwarder->listener);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->RemoteAddr(), "127.0.0.1:" + port);
    EXPECT_EQ(conn->LocalAddr(), addrOf(peer.peerPort));
    EXPECT_NE(r.forwarder->source, nullptr);
    EXPECT_EQ(r.forwarder->binding, nullptr);

    // Unbound: running moves nothing, closing ends the connection cleanly.
    r.forwarder->Do();
    r.forwarder->Close();
    received got = readAll(peer.fd.get());
    EXPECT_EQ(got.data, "");
    EXPECT_EQ(got.endErrno, 0);
  }
}

TEST(TcpConnTest, SetsNoDelayAndKeepAlive) {
  loopbackListener server;
  tcpDialResult d = dialTCP(addrOf(server.Port()));
  ASSERT_FALSE(d.err) << d.err.Message();
  const int fd = d.conn->Fd();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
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

// What one connect attempt meets.
enum class meets { kListener, kNoLocalAddress, kRefusal, kItself };

// Only running out of local addresses and connecting to itself are worth a
// fresh socket, and three attempts in all. Each script ends in an attempt
// that would connect, so a dial that tries once too often succeeds where it
// must fail.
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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    loopbackListener server;
    const std::string addr = addrOf(server.Port());
    std::size_t attempts = 0;
    tcpDialResult d = dialTCP(addr, [&](int fd, const sockaddr* sa, socklen_t len) {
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
      }
      return -1;
    });
    EXPECT_EQ(attempts, c.attempts);
    if (c.err != nullptr) {
      EXPECT_EQ(d.conn, nullptr);
      EXPECT_EQ(d.err.Message(), "dial tcp " + addr + ": " + c.err);
      continue;
    }
    ASSERT_FALSE(d.err) << d.err.Message();
    accepted peer = server.Accept();
    EXPECT_EQ(d.conn->RemoteAddr(), addr);
    EXPECT_EQ(d.conn->LocalAddr(), addrOf(peer.peerPort));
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
    loopbackListener server;
    tcpDialResult d = dialTCP(addrOf(server.Port()));
    ASSERT_FALSE(d.err) << d.err.Message();
    accepted peer = server.Accept();
    if (reset) {
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(peer.fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    peer.fd.reset();

    // Until the peer's reset has come back, writes are still accepted.
    const std::string chunk(1024, 'x');
    IOResult w;
    for (int i = 0; i < 1000 && !w.err; ++i) w = d.conn->Write(chunk);
    const std::string prefix =
        "write tcp " + d.conn->LocalAddr() + "->" + addrOf(server.Port()) + ": write: ";
    EXPECT_TRUE(w.err.Message() == prefix + "broken pipe" ||
                w.err.Message() == prefix + "connection reset by peer")
        << w.err.Message();
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

// The connection is closed twice in every run (by the binder and as the
// listener); by the second close its descriptor number may name another file.
TEST(TcpConnTest, SecondCloseLeavesReusedDescriptorAlone) {
  loopbackListener server;
  tcpDialResult d = dialTCP(addrOf(server.Port()));
  ASSERT_FALSE(d.err) << d.err.Message();
  const int fd = d.conn->Fd();
  EXPECT_FALSE(d.conn->Close());

  ownedFd other(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(other.get(), 0);
  if (other.get() != fd) {
    ASSERT_EQ(::dup3(other.get(), fd, O_CLOEXEC), fd);
    other.reset(fd);
  }

  const std::string ends = d.conn->LocalAddr() + "->" + d.conn->RemoteAddr();
  EXPECT_EQ(d.conn->Close().Message(), "close tcp " + ends + ": use of closed network connection");
  IOResult w = d.conn->Write("late");
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Message(), "write tcp " + ends + ": use of closed network connection");
  EXPECT_EQ(d.conn->Flush().Message(), "write tcp " + ends + ": use of closed network connection");
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed again";
}

// A server that greets and reads slowly: when the client closes with the
// greeting still unread, the kernel answers with a reset and drops the input
// still queued for sending. The server must get every byte and an orderly end.
TEST(TcpConnTest, CloseAfterUnreadGreetingLosesNothing) {
  loopbackListener server(16384);
  tcpDialResult d = dialTCP(addrOf(server.Port()));
  ASSERT_FALSE(d.err) << d.err.Message();
  accepted peer = server.Accept();
  const std::string greeting(64, 'g');
  ASSERT_EQ(::send(peer.fd.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL), 64);

  std::future<received> got =
      std::async(std::launch::async, [fd = peer.fd.get()] { return readAll(fd); });
  const std::string input = Patterned(20 << 20);
  const Error written = writeInChunks(*d.conn, input);
  ASSERT_FALSE(written) << written.Message();
  EXPECT_FALSE(d.conn->Close());

  ASSERT_EQ(got.wait_for(kDeadline + std::chrono::seconds(5)), std::future_status::ready);
  received r = got.get();
  EXPECT_EQ(r.endErrno, 0) << "server saw a reset instead of the end of the stream";
  EXPECT_EQ(r.data.size(), input.size());
  EXPECT_TRUE(r.data == input) << "received bytes differ from the input";
}

// Flush returns only once the peer has taken in every byte, although the
// peer sends before it reads and the bytes are still queued here.
TEST(TcpConnTest, FlushWaitsUntilThePeerHasTakenEverything) {
  loopbackListener server(16384);
  tcpDialResult d = dialTCP(addrOf(server.Port()));
  ASSERT_FALSE(d.err) << d.err.Message();
  accepted peer = server.Accept();
  const std::string input = Patterned(1 << 20);
  std::atomic<bool> peerReads = false;
  std::future<received> got = std::async(std::launch::async, [&] {
    EXPECT_EQ(::send(peer.fd.get(), "OK\n", 3, MSG_NOSIGNAL), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peerReads = true;
    return readAll(peer.fd.get());
  });
  const Error written = writeInChunks(*d.conn, input);
  ASSERT_FALSE(written) << written.Message();
  const Error flushed = d.conn->Flush();
  EXPECT_FALSE(flushed) << flushed.Message();
  EXPECT_TRUE(peerReads) << "Flush returned before the peer read anything";
  int unacknowledged = -1;
  EXPECT_EQ(::ioctl(d.conn->Fd(), SIOCOUTQ, &unacknowledged), 0);
  EXPECT_EQ(unacknowledged, 0);
  EXPECT_FALSE(d.conn->Close());

  ASSERT_EQ(got.wait_for(kDeadline + std::chrono::seconds(5)), std::future_status::ready);
  received r = got.get();
  EXPECT_EQ(r.endErrno, 0);
  EXPECT_TRUE(r.data == input) << "received bytes differ from the input";
}

// A peer that resets while bytes are unacknowledged ends the wait with the
// error of a failed write.
TEST(TcpConnTest, FlushReportsAResetBeforeAcknowledgement) {
  loopbackListener server(4096);
  tcpDialResult d = dialTCP(addrOf(server.Port()));
  ASSERT_FALSE(d.err) << d.err.Message();
  accepted peer = server.Accept();
  // Room for all of it here, so that the write returns and the bytes wait
  // unacknowledged for the peer, which never reads.
  const int sndbuf = 1 << 20;
  ASSERT_EQ(::setsockopt(d.conn->Fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  ASSERT_FALSE(d.conn->Write(Patterned(64 << 10)).err);
  std::thread resetter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const linger abort{1, 0};
    EXPECT_EQ(::setsockopt(peer.fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    peer.fd.reset();
  });
  const Error flushed = d.conn->Flush();
  resetter.join();
  EXPECT_EQ(flushed.Message(), "write tcp " + d.conn->LocalAddr() + "->" + addrOf(server.Port()) +
                                   ": write: connection reset by peer");
}

// A connection ended by Abort, or dropped without Close on a way out after a
// failure, must not look to the peer like a complete stream.
TEST(TcpConnTest, AbortAndDropResetTheConnection) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "aborted");
    loopbackListener server;
    tcpDialResult d = dialTCP(addrOf(server.Port()));
    ASSERT_FALSE(d.err) << d.err.Message();
    accepted peer = server.Accept();
    ASSERT_FALSE(d.conn->Write("partial input").err);
    if (drop) {
      d.conn.reset();
    } else {
      d.conn->Abort();
      EXPECT_EQ(d.conn->Fd(), -1);
    }
    EXPECT_EQ(readAll(peer.fd.get()).endErrno, ECONNRESET);
  }
}

// Descriptor 0 switched to a file for the life of the holder.
class stdinFromFile {
 public:
  explicit stdinFromFile(const std::string& content) : saved_(::dup(0)) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    EXPECT_EQ(std::fflush(f), 0);
    EXPECT_EQ(::lseek(::fileno(f), 0, SEEK_SET), 0);
    EXPECT_EQ(::dup2(::fileno(f), 0), 0);
    std::fclose(f);
  }
  stdinFromFile(const stdinFromFile&) = delete;
  stdinFromFile& operator=(const stdinFromFile&) = delete;
  ~stdinFromFile() { ::dup2(saved_.get(), 0); }

 private:
  ownedFd saved_;
};

TEST(RunTCPClientTest, ForwardsStandardInputToMappedTarget) {
  loopbackListener server;
  // More than the binder's 1 MiB capture, so the capture's wrap-around runs.
  const std::string input = Patterned(3 << 20);
  std::future<received> got;
  Error err;
  {
    stdinFromFile in(input);
    // The server must read while the client writes, so it runs on a thread
    // that accepts first.
    got = std::async(std::launch::async, [&server] {
      accepted peer = server.Accept();
      return readAll(peer.fd.get());
    });
    err = RunTCPClient("::ffff:127.0.0.1", static_cast<std::uint16_t>(server.Port()),
                       EncryptionMode{"none"});
  }
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(got.wait_for(kDeadline + std::chrono::seconds(5)), std::future_status::ready);
  received r = got.get();
  EXPECT_EQ(r.endErrno, 0);
  EXPECT_TRUE(r.data == input) << "received " << r.data.size() << " of " << input.size();
}

}  // namespace
}  // namespace vornel
