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
#include "vornel/fd_io.h"
#include "vornel/kernel_route.h"

namespace vornel {
namespace {

constexpr int kDialAttempts = 3;
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;
// Bound on what one discard takes in, so that a peer sending without pause
// cannot keep it from looking at anything else.
constexpr std::size_t kMaxDiscardAtOnce = std::size_t{64} << 20;
// What one receive of the discard takes in at most.
constexpr std::size_t kDiscardChunk = 16384;
// Acknowledgements come with no readiness event, so Flush looks again after
// a pause that starts short, for a peer that reads promptly, and doubles up
// to a ceiling, for one that does not.
constexpr std::chrono::microseconds kFirstAckPause{100};
constexpr std::chrono::microseconds kMaxAckPause{20000};
// So that a pause fits timespec's nanoseconds, a 32-bit long where long is.
static_assert(kMaxAckPause < std::chrono::seconds(1));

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

// Lets a close end the connection in order again.
void disarmResetOnClose(int fd) {
  const linger l{0, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void setConnOptions(int fd, const dialCalls& calls) {
  const int on = 1;
  // Best effort: a connection without these settings still works.
  (void)calls.setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)calls.setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)calls.setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds,
                         sizeof kKeepAliveIdleSeconds);
  (void)calls.setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds,
                         sizeof kKeepAliveIntervalSeconds);
  (void)calls.setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The error a failed connection holds, or 0.
int pendingError(int fd) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) return 0;
  return soErr;
}

}  // namespace

tcpConn::tcpConn(std::string remote)
    : sink_(std::make_unique_for_overwrite<char[]>(kDiscardChunk)), remote_(std::move(remote)) {}

tcpConn::~tcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

tcpConn::dialOutcome tcpConn::connectTo(const sockaddr_in& remote, const dialCalls& calls) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return {"socket", errno};
  // Until Flush has seen the whole stream acknowledged, every close resets
  // the connection, the kernel's own close of a process that dies included.
  // Without that, a failed read or a signal would end a partial stream in
  // order, so a socket that cannot have it sends nothing.
  const linger resetOnClose{1, 0};
  if (calls.setsockopt(fd_, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose) != 0) {
    return {"setsockopt", errno};
  }

  if (calls.connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    if (errno == EADDRNOTAVAIL) return {"connect", errno, true};
    if (errno != EINTR) return {"connect", errno};
    // An interrupted connect goes on in the kernel; its outcome is there
    // once the socket is writable. No time-out here either.
    pollfd pfd{fd_, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0) {
      if (errno != EINTR) return {"poll", errno};
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) return {"getsockopt", errno};
    if (soErr != 0) return {"connect", soErr, soErr == EADDRNOTAVAIL};
    // Writable with no error is also what a socket that never got to
    // connect shows.
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      return {"connect", errno};
    }
  }

  sockaddr_in local{};
  socklen_t len = sizeof local;
  const bool haveLocal = ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  sockaddr_in peer{};
  len = sizeof peer;
  const bool havePeer = ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  // With nobody listening on a local port in the ephemeral range, the kernel
  // may pick that very port as ours and the handshake meets itself. Such a
  // socket talks to nobody; had the port been another, the connect would
  // have been refused, and that is what is reported in the end.
  if (haveLocal && havePeer && sameEndpoint(local, peer)) return {"connect", ECONNREFUSED, true};

  setConnOptions(fd_, calls);
  splice_ = calls.splice;
  // A reset that arrives right after the handshake can make getpeername
  // fail; the peer is the dialed address all the same.
  local_ = haveLocal ? sockaddrText(local) : "0.0.0.0:0";
  closedAgain_ = Error::New("close tcp " + ends() + ": use of closed network connection");
  return {};
}

Error tcpConn::writeError(int errnum) const {
  return ErrnoError("write tcp " + ends() + ": write", errnum);
}

IOResult tcpConn::Read(std::span<char> p) {
  if (fd_ < 0) return {0, Error::New("read tcp " + ends() + ": use of closed network connection")};
  // A zero-length receive would look like the peer's shutdown.
  if (p.empty()) return {};
  for (;;) {
    ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, EndOfStream()};
    if (errno == EINTR) continue;
    // Non-blocking once the kernel route has had the socket.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd_, POLLIN)) continue;
    return {0, ErrnoError("read tcp " + ends() + ": read", errno)};
  }
}

IOResult tcpConn::Write(std::string_view p) {
  if (fd_ < 0) return {0, Error::New("write tcp " + ends() + ": use of closed network connection")};
  std::size_t done = 0;
  while (done < p.size()) {
    // MSG_NOSIGNAL turns a gone peer into EPIPE for this call only; the
    // process keeps the default SIGPIPE for its standard streams.
    // MSG_DONTWAIT brings a full send buffer back here, where the wait for
    // room can also take in what the peer sends.
    const ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      // A short send means the buffer is full: straight to the wait.
      if (done == p.size()) break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {done, writeError(errno)};
    }
    if (Error err = awaitRoom()) return {done, err};
  }
  return {done, {}};
}

bool tcpConn::WritesFromPipe() {
  if (fd_ < 0 || !splice_) return false;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) != 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0;
}

IOResult tcpConn::WriteFromPipe(int pipe, std::size_t n) {
  if (fd_ < 0) return {0, Error::New("write tcp " + ends() + ": use of closed network connection")};
  std::size_t done = 0;
  while (done < n) {
    ssize_t k = 0;
    int errnum = 0;
    {
      // A splice has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE,
      // held back and taken away for this call alone, so that a signal
      // sent from outside meanwhile does what it did before. The hold's
      // own calls come after, so the splice's error number is kept first.
      const brokenPipeHold hold;
      k = splice_(pipe, fd_, n - done, SPLICE_F_NONBLOCK);
      errnum = errno;
    }
    if (k > 0) {
      done += static_cast<std::size_t>(k);
      // A short splice means the buffer is full: straight to the wait.
      if (done == n) break;
    } else if (k < 0 && errnum == EINTR) {
      continue;
    } else if (k < 0 && (errnum == EAGAIN || errnum == EWOULDBLOCK)) {
      // Full: the wait below.
    } else if (k == 0 || errnum == EINVAL || errnum == ENOSYS || errnum == EPERM ||
               errnum == EOPNOTSUPP) {
      // Not the connection's failure: the kernel (or a filter, or an
      // emulator) will not splice here. A send says what the connection
      // says.
      return {done, KernelRefused()};
    } else {
      return {done, writeError(errnum)};
    }
    if (Error err = awaitRoom()) return {done, err};
  }
  return {done, {}};
}

// A peer that writes before it reads (an echo, a burst of replies) fills our
// receive buffer and then waits, in its own write, for us to read, while we
// wait in ours for it to read: each would wait for ever. So the wait for
// room takes in what arrives and throws it away.
Error tcpConn::awaitRoom() {
  for (;;) {
    // Once the peer has ended its stream, POLLIN would be reported at once
    // for ever.
    pollfd pfd{fd_, static_cast<short>(POLLOUT | (peerEnded_ ? 0 : POLLIN)), 0};
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write tcp " + ends() + ": poll", errno);
    }
    if ((pfd.revents & POLLIN) != 0) {
      if (const int err = discardReceived(); err != 0) return writeError(err);
    }
    // A failed connection is reported by the send that follows.
    if ((pfd.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0) return {};
  }
}

// Takes in what the peer has sent and is already queued, without waiting,
// and drops it. Returns the error number of a failed receive, else 0.
// Not const: it consumes what the socket has received.
// NOLINTNEXTLINE(readability-make-member-function-const)
int tcpConn::discardReceived() {
  std::size_t total = 0;
  while (total < kMaxDiscardAtOnce && !peerEnded_) {
    // MSG_TRUNC drops TCP data without copying it into sink_.
    const ssize_t n = ::recv(fd_, sink_.get(), kDiscardChunk, MSG_DONTWAIT | MSG_TRUNC);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
    } else if (n == 0) {
      peerEnded_ = true;
    } else if (errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
    }
  }
  return 0;
}

Error tcpConn::AwaitInputOn(int fd) {
  if (fd_ < 0) return Error::New("write tcp " + ends() + ": use of closed network connection");
  // Cleared once the connection can bring nothing more: a failed or closed
  // one would be reported ready for ever.
  bool watching = true;
  for (;;) {
    // Once the peer has ended its stream, POLLIN would be reported at once
    // for ever, and the wait for a quiet input would spin.
    pollfd pfds[2] = {{fd, POLLIN, 0},
                      {watching ? fd_ : -1, static_cast<short>(peerEnded_ ? 0 : POLLIN), 0}};
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // The caller asks the input again only after a wait: returning
      // without one would spin.
      return ErrnoError("write tcp " + ends() + ": poll", errno);
    }
    const short conn = pfds[1].revents;
    if ((conn & POLLIN) != 0) {
      if (const int err = discardReceived(); err != 0) return writeError(err);
    }
    // The connection's own error says how it failed: a peer that ended its
    // stream and then reset leaves "broken pipe", not a reset.
    if ((conn & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      if (const int pending = pendingError(fd_); pending != 0) return writeError(pending);
      watching = false;
    }
    if (pfds[0].revents != 0) return {};
  }
}

Error tcpConn::Flush() {
  if (fd_ < 0) return Error::New("write tcp " + ends() + ": use of closed network connection");
  // The end of the stream goes out behind the last byte. Once the peer has
  // acknowledged it, the peer reads every byte and then the end, whatever
  // becomes of the connection afterwards.
  if (::shutdown(fd_, SHUT_WR) < 0) {
    // Not connected any more: reset, unless the connection says otherwise.
    const int pending = pendingError(fd_);
    return writeError(pending != 0 ? pending : errno == ENOTCONN ? ECONNRESET : errno);
  }
  std::chrono::microseconds pause = kFirstAckPause;
  for (;;) {
    // The peer may send while it takes our bytes in (a reply, a heartbeat).
    // Left unread, that would fill our receive window, and the close would
    // turn into a reset.
    const int discardErr = discardReceived();
    // The connection's state is read before the count: a connection seen
    // closed first can no longer have the count fall, while one that closes
    // after the count was read may have closed in order.
    const int pending = pendingError(fd_);
    tcp_info info{};
    socklen_t len = sizeof info;
    const bool closed =
        ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
    // SIOCOUTQ: what was written, the end included, and is not yet
    // acknowledged. A socket that cannot tell has not told us the stream is
    // complete.
    int unacknowledged = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) < 0) {
      return ErrnoError("write tcp " + ends() + ": ioctl", errno);
    }
    if (unacknowledged == 0) {
      // The stream is complete: whatever ends the connection from now on,
      // the peer reads every byte and then the end first, so a close need
      // reset nothing any more.
      disarmResetOnClose(fd_);
      awaitPeerEnd();
      return {};
    }
    // A reset or a time-out keeps the count above zero for good.
    if (discardErr != 0) return writeError(discardErr);
    if (pending != 0) return writeError(pending);
    // Closed after its error was read above: a failure that came in between
    // (a time-out, say) is there now. With none, the error was taken by
    // someone else: most likely a reset.
    if (closed) {
      const int late = pendingError(fd_);
      return writeError(late != 0 ? late : ECONNRESET);
    }
    // A reset still wakes the wait, with POLLERR or POLLHUP.
    pollfd pfd{fd_, static_cast<short>(peerEnded_ ? 0 : POLLIN), 0};
    timespec ts{};
    ts.tv_nsec = static_cast<decltype(ts.tv_nsec)>(std::chrono::nanoseconds(pause).count());
    if (::ppoll(&pfd, 1, &ts, nullptr) < 0 && errno != EINTR) {
      return ErrnoError("write tcp " + ends() + ": poll", errno);
    }
    pause = std::min(pause * 2, kMaxAckPause);
  }
}

// The peer may still be writing: replies to the last bytes, an echo. Were
// the connection closed now, what it sends next would be answered with a
// reset, and its write would fail although it has every byte; so what it
// sends is taken in until it ends its stream. Anything that ends the
// connection meanwhile ends the wait too: the stream was complete before.
void tcpConn::awaitPeerEnd() {
  while (!peerEnded_) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (discardReceived() != 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
  }
}

Error tcpConn::Close() {
  // The descriptor number may already belong to another file, so a second
  // close must not reach the kernel.
  if (fd_ < 0) return closedAgain_;
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  if (::close(std::exchange(fd_, -1)) < 0) {
    return ErrnoError("close tcp " + ends() + ": close", errno);
  }
  return {};
}

tcpDialResult dialTCP(const std::string& addr, const dialCalls& calls) {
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
  const std::string remoteText = sockaddrText(remote);

  for (int attempt = 1;; ++attempt) {
    // A fresh socket for each attempt; one given up on is closed with a reset.
    std::shared_ptr<tcpConn> conn(new tcpConn(remoteText));
    const tcpConn::dialOutcome out = conn->connectTo(remote, calls);
    if (out.call == nullptr) return {std::move(conn), {}};
    if (!out.retry || attempt == kDialAttempts) {
      return {nullptr, ErrnoError("dial tcp " + remoteText + ": " + out.call, out.errnum)};
    }
  }
}

}  // namespace vornel
