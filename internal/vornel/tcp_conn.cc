#include "vornel/tcp_conn.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "addrtext/addrtext.h"

namespace vornel {
namespace {

constexpr int kDialAttempts = 3;
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;
// Bound on what one discard takes in, so that a peer sending without pause
// cannot keep it busy forever.
constexpr std::size_t kMaxDiscardAtOnce = 64 << 20;
// Acknowledgements come with no readiness event, so Flush looks again after
// a pause that starts short, for a peer that reads promptly, and doubles up
// to a ceiling, for one that does not.
constexpr std::chrono::microseconds kFirstAckPause{100};
constexpr std::chrono::microseconds kMaxAckPause{20000};
static_assert(kMaxAckPause < std::chrono::seconds(1), "a pause fits timespec's nanoseconds");

std::string sockaddrText(const sockaddr_in& sa) {
  addrtext::IPv4 ip;
  std::memcpy(ip.data(), &sa.sin_addr.s_addr, ip.size());
  return addrtext::FormatIPv4(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// Decimal 0-65535 with nothing else around it.
std::optional<std::uint16_t> parsePort(const std::string& text) {
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return port;
}

// Closes a socket with a reset: an orderly close would tell the peer that
// everything was sent.
void closeWithReset(int fd) {
  const linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// Closes a socket on scope exit unless released; with a reset, since a
// connection given up before the caller got it was never used.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  ~fdCloser() {
    if (fd_ >= 0) closeWithReset(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// How a connect ended: no call name on success, else the failing call and
// its error number.
struct connectOutcome {
  const char* call = nullptr;
  int errnum = 0;
};

// A blocking connect. When a signal interrupts it, the handshake goes on in
// the kernel, and the outcome is collected once the socket is writable.
connectOutcome connectSocket(int fd, const sockaddr_in& remote, const connectFunc& connect) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    return {};
  }
  if (errno != EINTR) return {"connect", errno};
  // No time-out here either: the kernel decides when the handshake failed.
  pollfd pfd{fd, POLLOUT, 0};
  while (::poll(&pfd, 1, -1) < 0) {
    if (errno != EINTR) return {"poll", errno};
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) {
    return {"getsockopt", errno};
  }
  if (soErr != 0) return {"connect", soErr};
  return {};
}

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void setConnOptions(int fd) {
  const int on = 1;
  // Best effort: a connection without these settings still works.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds,
                     sizeof kKeepAliveIdleSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds,
                     sizeof kKeepAliveIntervalSeconds);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

}  // namespace

tcpConn::tcpConn(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

// Every way that ends well closes the connection first; one still open here
// was dropped on a failure.
tcpConn::~tcpConn() { Abort(); }

IOResult tcpConn::Read(std::span<char> p) {
  if (fd_ < 0) return {0, Error::New("read tcp " + ends() + ": use of closed network connection")};
  // A zero-length receive would look like the peer's shutdown.
  if (p.empty()) return {};
  for (;;) {
    ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, EndOfStream()};
    if (errno == EINTR) continue;
    return {0, ErrnoError("read tcp " + ends() + ": read", errno)};
  }
}

IOResult tcpConn::Write(std::string_view p) {
  if (fd_ < 0) return {0, Error::New("write tcp " + ends() + ": use of closed network connection")};
  std::size_t done = 0;
  while (done < p.size()) {
    // MSG_NOSIGNAL turns a gone peer into EPIPE for this call only; the
    // process keeps the default SIGPIPE for its standard streams.
    ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    return {done, ErrnoError("write tcp " + ends() + ": write", errno)};
  }
  return {done, {}};
}

// Not const: it consumes what the socket has received.
// NOLINTNEXTLINE(readability-make-member-function-const)
tcpConn::discardOutcome tcpConn::discardReceived() {
  // Linux answers the close of a socket with unread received bytes by a
  // reset, which also throws away our data still queued for sending: the
  // server would lose the tail of the input while we report success. Taking
  // in what has arrived makes the close an orderly shutdown. Only what is
  // already queued is taken; nothing waits.
  char sink[16384];
  std::size_t total = 0;
  while (total < kMaxDiscardAtOnce) {
    // MSG_TRUNC drops TCP data without copying it into sink.
    ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return {.peerEnded = true};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {.errnum = errno};
  }
  return {};
}

Error tcpConn::Flush() {
  const std::string failed = "write tcp " + ends();
  if (fd_ < 0) return Error::New(failed + ": use of closed network connection");
  // The peer may send while it takes our bytes in (a reply, a heartbeat).
  // Left unread, that would fill our receive window and, after the close,
  // make Linux reset the connection, dropping what is still unacknowledged.
  bool peerEnded = false;
  std::chrono::microseconds pause = kFirstAckPause;
  for (;;) {
    if (!peerEnded) {
      discardOutcome d = discardReceived();
      if (d.errnum != 0) return ErrnoError(failed + ": write", d.errnum);
      peerEnded = d.peerEnded;
    }
    // SIOCOUTQ: bytes written and not yet acknowledged. A socket that cannot
    // tell is left as before this wait existed.
    int unacknowledged = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) < 0 || unacknowledged == 0) return {};
    // A reset or a time-out keeps the count above zero for good, so the
    // connection's state decides.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr != 0) {
      return ErrnoError(failed + ": write", soErr);
    }
    tcp_info info{};
    len = sizeof info;
    // Closed, its error already taken by someone: most likely a reset.
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        info.tcpi_state == TCP_CLOSE) {
      return ErrnoError(failed + ": write", ECONNRESET);
    }
    // Once the peer has ended its stream, POLLIN would be reported at once
    // for ever; a reset still wakes the wait with POLLERR or POLLHUP.
    pollfd pfd{fd_, static_cast<short>(peerEnded ? 0 : POLLIN), 0};
    const timespec ts{0, std::chrono::nanoseconds(pause).count()};
    if (::ppoll(&pfd, 1, &ts, nullptr) < 0 && errno != EINTR) {
      return ErrnoError(failed + ": poll", errno);
    }
    pause = std::min(pause * 2, kMaxAckPause);
  }
}

Error tcpConn::Close() {
  // The descriptor number may already belong to another file, so a second
  // close must not reach the kernel.
  if (fd_ < 0) return Error::New("close tcp " + ends() + ": use of closed network connection");
  (void)discardReceived();
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  if (::close(fd) < 0) return ErrnoError("close tcp " + ends() + ": close", errno);
  return {};
}

void tcpConn::Abort() {
  if (fd_ >= 0) closeWithReset(std::exchange(fd_, -1));
}

tcpDialResult dialTCP(const std::string& addr, const connectFunc& connect) {
  std::optional<addrtext::HostPort> hp = addrtext::SplitHostPort(addr);
  if (!hp) return {nullptr, Error::New("dial tcp " + addr + ": missing port in address")};
  std::optional<addrtext::IPv4> ip = addrtext::ParseTarget(hp->host);
  if (!ip) return {nullptr, Error::New("dial tcp " + addr + ": no IPv4 address in " + hp->host)};
  std::optional<std::uint16_t> port = parsePort(hp->port);
  if (!port) return {nullptr, Error::New("dial tcp " + addr + ": invalid port " + hp->port)};

  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(*port);
  std::memcpy(&remote.sin_addr.s_addr, ip->data(), ip->size());
  std::string remoteText = sockaddrText(remote);

  const std::string dial = "dial tcp " + remoteText;
  for (int attempt = 1;; ++attempt) {
    const bool lastAttempt = attempt == kDialAttempts;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {nullptr, ErrnoError(dial + ": socket", errno)};
    fdCloser closer(fd);

    connectOutcome out = connectSocket(fd, remote, connect);
    if (out.call != nullptr) {
      if (out.errnum == EADDRNOTAVAIL && !lastAttempt) continue;
      return {nullptr, ErrnoError(dial + ": " + out.call, out.errnum)};
    }

    sockaddr_in local{};
    socklen_t len = sizeof local;
    const bool haveLocal = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    sockaddr_in peer{};
    len = sizeof peer;
    const bool havePeer = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    // With nobody listening on a local port in the ephemeral range, the
    // kernel may pick that very port as ours and the handshake meets itself.
    // Such a socket talks to nobody; had the port been another, the connect
    // would have been refused, and that is what is reported in the end.
    if (haveLocal && havePeer && sameEndpoint(local, peer)) {
      if (!lastAttempt) continue;
      return {nullptr, ErrnoError(dial + ": connect", ECONNREFUSED)};
    }

    setConnOptions(fd);
    // A reset that arrives right after the handshake can make getpeername
    // fail; the peer is the dialed address all the same.
    std::string localText = haveLocal ? sockaddrText(local) : "0.0.0.0:0";
    // Nothing here may fail once the descriptor is released: new allocates
    // before its arguments are evaluated, moves do not throw, and a failing
    // shared_ptr deletes the connection, which resets it.
    return {std::shared_ptr<tcpConn>(
                new tcpConn(closer.release(), std::move(localText), std::move(remoteText))),
            {}};
  }
}

}  // namespace vornel
