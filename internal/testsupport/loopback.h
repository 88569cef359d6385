#ifndef TESTSUPPORT_LOOPBACK_H_
#define TESTSUPPORT_LOOPBACK_H_

// The server end of the tests that talk TCP: a loopback listener, and a
// reader that waits a bounded time. Failures are reported to GoogleTest, so
// this part of the test support is built with the tests alone.

#include <chrono>
#include <string>

#include "testsupport/testsupport.h"

namespace testsupport {

inline constexpr auto kDeadline = std::chrono::seconds(30);

struct accepted {
  ownedFd fd;
  int peerPort = 0;
};

// A listening socket on 127.0.0.1 with a kernel-chosen port. A blocking
// connect to it completes from the backlog, so a test can dial first and
// accept afterwards on the same thread.
class loopbackListener {
 public:
  // rcvbuf > 0: the receive buffer of accepted sockets, small from their
  // first segment on.
  explicit loopbackListener(int rcvbuf = 0);

  int Fd() const { return fd_.get(); }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Close() { fd_.reset(); }

  // Waits (bounded) for one connection.
  accepted Accept();
  // True when a connection is waiting to be accepted.
  bool HasPending();

 private:
  ownedFd fd_;
  int port_ = 0;
};

struct received {
  std::string data;
  int endErrno = -1;  // 0 for an orderly end of stream
};

// Reads fd until end of stream, an error or kDeadline without a byte, in
// small pieces;
// at the end of the stream ends its own, as a server that then closes does.
received readAll(int fd);

// Sets a zero linger time on fd, so that closing it sends a reset.
void lingerZero(int fd);

}  // namespace testsupport

#endif  // TESTSUPPORT_LOOPBACK_H_
