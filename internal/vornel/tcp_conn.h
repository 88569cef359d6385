#ifndef VORNEL_TCP_CONN_H_
#define VORNEL_TCP_CONN_H_

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

#include "vornel/stream.h"

namespace vornel {

struct tcpDialResult;

// The system calls of a dial attempt that tests replace, to decide what each
// attempt meets; by default the kernel's own.
struct dialCalls {
  std::function<int(int fd, const sockaddr* addr, socklen_t len)> connect = ::connect;
  std::function<int(int fd, int level, int name, const void* value, socklen_t len)> setsockopt =
      ::setsockopt;
  // The connection's splice from a pipe, kept by the connection for its
  // writes (WriteFromPipe).
  std::function<ssize_t(int in, int out, std::size_t n, unsigned flags)> splice =
      [](int in, int out, std::size_t n, unsigned flags) {
        return ::splice(in, nullptr, out, nullptr, n, flags);
      };
};

// tcpConn is a connected IPv4 TCP socket seen as a byte stream, and the one
// owner of its descriptor from socket() on. One thread uses it at a time.
//
// Only a complete stream ends in an orderly close: Flush must have seen the
// peer acknowledge every byte and the end of the stream. Every other end
// (Close or destruction before that, a failed transfer, the process killed
// or exiting) is a reset, so that the peer never takes part of the stream
// for the whole. What the peer sends is never shown; it is taken in and
// discarded whenever waiting for it to read could otherwise last for ever.
class tcpConn final : public ByteStream {
 public:
  // Closes the descriptor if Close has not: with a reset, unless the stream
  // was complete.
  ~tcpConn() override;
  tcpConn(const tcpConn&) = delete;
  tcpConn& operator=(const tcpConn&) = delete;

  // One receive of at most p.size() bytes; an orderly shutdown by the peer is
  // EndOfStream(). Failures read "read tcp L->R: read: <OS text>".
  IOResult Read(std::span<char> p) override;
  // Returns only once all of p is accepted by the kernel or an error
  // occurred; no time-out. Writes never raise SIGPIPE: a peer that has gone
  // shows up as an error. Failures read "write tcp L->R: write: <OS text>".
  IOResult Write(std::string_view p) override;
  // Ends the stream (the end follows the last byte written) and waits until
  // the peer has acknowledged every byte and the end, and then until the
  // peer has ended its own stream, taking in what it sends. No time-out: a
  // peer that stops reading keeps it waiting, as it keeps a write waiting,
  // and so does one that keeps its stream open. A connection that fails
  // before the acknowledgement (a reset, the kernel giving up on a peer that
  // answers no more) is reported as "write tcp L->R: write: <OS text>",
  // since what was written did not all arrive; after it, the stream is
  // complete whatever the peer does. Keep-alive plays no part before the
  // acknowledgement: with data in flight the kernel's retransmission limit
  // decides (net.ipv4.tcp_retries2), and with the peer's window shut, the
  // limit of its window probes.
  Error Flush() override;
  // Releases the descriptor: an orderly close after a Flush that succeeded,
  // a reset otherwise. Later calls touch no descriptor and report
  // "close tcp L->R: use of closed network connection".
  Error Close() override;
  // Closes at once, as Close does: a reset, since the stream is incomplete.
  void Abort() override { (void)Close(); }
  // Waits for the input on fd (the stream copied into this one) to become
  // readable while taking in and discarding what the peer sends, so that a
  // peer that writes before it reads on is not held up while the input is
  // quiet. A connection that fails meanwhile is reported as a failed write
  // would be, since what was written may not all arrive; so is a failed
  // wait.
  Error AwaitInputOn(int fd) override;
  // Makes the socket non-blocking, for good: some kernels (Linux 6.1)
  // decide whether a splice into a socket waits by the socket's own flag
  // alone, and every wait here must be the one that takes in what the
  // peer sends. The socket is this connection's alone.
  bool WritesFromPipe() override;
  // Write's contract, with the bytes spliced from the pipe; a splice the
  // kernel refuses (an emulator, a filter) is KernelRefused(), with the
  // rest left in the pipe. The SIGPIPE a splice raises at a gone peer is
  // held back around each splice and taken away (brokenPipeHold): the
  // caller sees the write error alone.
  IOResult WriteFromPipe(int pipe, std::size_t n) override;

  // The socket descriptor, -1 once closed. For inspection only.
  int Fd() const { return fd_; }
  // "a.b.c.d:port" of each end; the local one is known once connected.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  friend tcpDialResult dialTCP(const std::string& addr, const dialCalls& calls);
  explicit tcpConn(std::string remote);

  // How a dial attempt ended: no call name when connected, else the failing
  // call, its error number, and whether a fresh socket may do better.
  struct dialOutcome {
    const char* call = nullptr;
    int errnum = 0;
    bool retry = false;
  };
  dialOutcome connectTo(const sockaddr_in& remote, const dialCalls& calls);

  std::string ends() const { return local_ + "->" + remote_; }
  Error writeError(int errnum) const;
  Error awaitRoom();
  void awaitPeerEnd();
  int discardReceived();

  int fd_ = -1;
  std::function<ssize_t(int in, int out, std::size_t n, unsigned flags)> splice_;
  // Where discarded bytes are received, kept off the stack: the forwarding
  // path runs under whatever stack limit the user set. Nothing is copied
  // into it (MSG_TRUNC), but a receive needs room to name.
  std::unique_ptr<char[]> sink_;
  std::string local_;
  std::string remote_;
  // The peer has ended its stream; nothing more will arrive to discard.
  bool peerEnded_ = false;
  // What a second Close reports, made while memory was plentiful: the close
  // after a complete stream runs twice, and nothing may fail there.
  Error closedAgain_;
};

struct [[nodiscard]] tcpDialResult {
  std::shared_ptr<tcpConn> conn;
  Error err;
};

// Connects to addr ("a.b.c.d:port", or "[v6]:port" with an IPv4-mapped
// address, connected over IPv4 at the embedded address). No name lookup, no
// local bind, no time-out. Retries with a fresh socket, twice at most, when
// no local address is available or the socket connected to itself. Arms the
// reset on close before connecting, and fails when it cannot: nothing is
// sent on a connection whose incomplete end could look complete. Sets
// TCP_NODELAY and keep-alive (15 s idle, 15 s interval, 9 probes), ignoring
// failures. Errors read "dial tcp A:P: <call>: <OS text>".
tcpDialResult dialTCP(const std::string& addr, const dialCalls& calls = {});

}  // namespace vornel

#endif  // VORNEL_TCP_CONN_H_
