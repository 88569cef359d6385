#ifndef VORNEL_TCP_CONN_H_
#define VORNEL_TCP_CONN_H_

#include <memory>
#include <string>

#include "vornel/stream.h"

namespace vornel {

struct tcpDialResult;

// tcpConn is a connected IPv4 TCP socket seen as a byte stream. One thread
// uses it at a time. Writes never raise SIGPIPE: a peer that has gone shows
// up as a write error. The descriptor is owned: Close (or the destructor)
// releases it exactly once.
class tcpConn final : public ByteStream {
 public:
  ~tcpConn() override;
  tcpConn(const tcpConn&) = delete;
  tcpConn& operator=(const tcpConn&) = delete;

  // One receive of at most p.size() bytes; an orderly shutdown by the peer is
  // EndOfStream(). Failures read "read tcp L->R: read: <OS text>".
  IOResult Read(std::span<char> p) override;
  // Returns only once all of p is accepted by the kernel or an error
  // occurred. Failures read "write tcp L->R: write: <OS text>".
  IOResult Write(std::string_view p) override;
  // Discards what the peer sent that is already queued, then closes the
  // descriptor. Later calls touch no descriptor and report
  // "close tcp L->R: use of closed network connection".
  Error Close() override;

  // The socket descriptor, -1 once closed. For inspection only.
  int Fd() const { return fd_; }
  // "a.b.c.d:port" of each end, taken right after connecting.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  tcpConn(int fd, std::string local, std::string remote);
  friend tcpDialResult dialTCP(const std::string& addr);

  std::string ends() const { return local_ + "->" + remote_; }
  void discardReceived();

  int fd_;
  std::string local_;
  std::string remote_;
};

struct [[nodiscard]] tcpDialResult {
  std::shared_ptr<tcpConn> conn;
  Error err;
};

// Connects to addr ("a.b.c.d:port", or "[v6]:port" with an IPv4-mapped
// address, connected over IPv4 at the embedded address). No name lookup, no
// local bind, no time-out. Retries with a fresh socket, twice at most, when
// no local address is available or the socket connected to itself. Sets
// TCP_NODELAY and keep-alive (15 s idle, 15 s interval, 9 probes), ignoring
// failures. Errors read "dial tcp A:P: <call>: <OS text>".
tcpDialResult dialTCP(const std::string& addr);

}  // namespace vornel

#endif  // VORNEL_TCP_CONN_H_
