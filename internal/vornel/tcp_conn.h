#ifndef VORNEL_TCP_CONN_H_
#define VORNEL_TCP_CONN_H_

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

#include "vornel/stream.h"

namespace vornel {

struct tcpDialResult;

// The connect call of one dial attempt, with the signature of ::connect.
using connectFunc = std::function<int(int fd, const sockaddr* addr, socklen_t len)>;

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
  // Waits until the peer has acknowledged every byte written, taking in and
  // discarding what it sends meanwhile. No time-out: a peer that stops
  // reading keeps it waiting, as it keeps a write waiting. A connection that
  // fails meanwhile (a reset, a keep-alive time-out) is reported as
  // "write tcp L->R: write: <OS text>", since what was written did not all
  // arrive.
  Error Flush() override;
  // Discards what the peer sent that is already queued, then closes the
  // descriptor. Later calls touch no descriptor and report
  // "close tcp L->R: use of closed network connection".
  Error Close() override;
  // Ends the connection with a reset and releases the descriptor, so that
  // the peer cannot take what it got for the complete stream. Does nothing
  // once closed. The destructor aborts a connection that was not closed.
  void Abort();

  // The socket descriptor, -1 once closed. For inspection only.
  int Fd() const { return fd_; }
  // "a.b.c.d:port" of each end, taken right after connecting.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  tcpConn(int fd, std::string local, std::string remote);
  friend tcpDialResult dialTCP(const std::string& addr, const connectFunc& connect);

  std::string ends() const { return local_ + "->" + remote_; }
  struct discardOutcome {
    bool peerEnded = false;  // the peer's orderly end of stream was reached
    int errnum = 0;          // a failed receive's error number
  };
  discardOutcome discardReceived();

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
// failures. Errors read "dial tcp A:P: <call>: <OS text>". Every attempt
// connects through connect; tests replace it to decide what each attempt meets.
tcpDialResult dialTCP(const std::string& addr, const connectFunc& connect = ::connect);

}  // namespace vornel

#endif  // VORNEL_TCP_CONN_H_
