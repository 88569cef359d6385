/*
 * Gives tests the server side of a TCP connection on 127.0.0.1. A loopbackListener binds and
 * listens in its constructor, Accept hands out one connection, and readAll drains it. Failed steps
 * are reported to GoogleTest without stopping the test, so callers still get a result to inspect.
 */
#include "testsupport/loopback.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

loopbackListener::loopbackListener(int rcvbuf)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  EXPECT_GE(fd_.get(), 0);
  if (rcvbuf > 0) {
    // Set before listen, because accepted sockets inherit the size from the listener and the
    // window is negotiated as the connection is set up.
    EXPECT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  }
  // The zeroed port asks the kernel to choose a free one; getsockname below reads back which.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd_.get(), 8), 0);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  port_ = ntohs(sa.sin_port);
}

accepted loopbackListener::Accept() {
  accepted a;
  pollfd pfd{fd_.get(), POLLIN, 0};
  // Bounded at 30 seconds, so a client that never connects fails the test instead of hanging it.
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

bool loopbackListener::HasPending() {
  pollfd pfd{fd_.get(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1;
}

received readAll(int fd) {
  received r;
  char buf[4096];
  // Each read waits up to kDeadline, however many the stream takes: a busy
  // machine slows a long stream down, and only a stalled one fails.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // The wait starts afresh for each piece, and a timeout returns the bytes read so far with
    // ETIMEDOUT.
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) {
      ADD_FAILURE() << "server read timed out after " << r.data.size() << " bytes";
      r.endErrno = ETIMEDOUT;
      return r;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      r.endErrno = 0;
      ::shutdown(fd, SHUT_WR);
      return r;
    } else if (errno != EINTR) {
      r.endErrno = errno;
      return r;
    }
  }
}

void lingerZero(int fd) {
  // On, with zero seconds: close then drops unsent data and resets the connection.
  const linger abort{1, 0};
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
}

}  // namespace testsupport
