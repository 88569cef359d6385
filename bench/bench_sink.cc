// bench_sink: the server of the forwarding benchmark. It reads and discards.
//
//   bench_sink CONNECTIONS [IPV4]
//
// Listens on IPV4 (127.0.0.1 when not given) at a port the kernel picks and
// prints that port on a line of its own. Then it serves CONNECTIONS connections one after the
// other: each is read until the peer's end of stream, and its byte count is
// printed on a line of its own once the sink has closed it. It exits after
// the last one, or when it has waited 10 minutes for anything at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kIdleLimitSeconds = 600;
constexpr std::size_t kRecvSize = 1 << 20;

int fail(const char* what) {
  std::fprintf(stderr, "bench_sink: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// fail, and close fd after the message has used errno.
int failClosing(const char* what, int fd) {
  const int status = fail(what);
  close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const long connections = argc == 2 || argc == 3 ? std::strtol(argv[1], nullptr, 10) : 0;
  in_addr ip{htonl(INADDR_LOOPBACK)};
  if (connections <= 0 || (argc == 3 && inet_pton(AF_INET, argv[2], &ip) != 1)) {
    std::fprintf(stderr, "usage: bench_sink CONNECTIONS [IPV4]\n");
    return 2;
  }

  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = ip;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return failClosing("bind", lfd);
  }
  if (listen(lfd, 4) < 0) return failClosing("listen", lfd);
  socklen_t len = sizeof addr;
  if (getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    return failClosing("getsockname", lfd);
  }
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  // Only the length matters: MSG_TRUNC drops TCP data without copying it.
  static char scratch[kRecvSize];
  for (long c = 0; c < connections; ++c) {
    alarm(kIdleLimitSeconds);
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return fail("accept");
    long long total = 0;
    for (;;) {
      alarm(kIdleLimitSeconds);
      const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_TRUNC);
      if (n > 0) {
        total += n;
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      // A reset still ends this connection; its count shows what arrived.
      std::fprintf(stderr, "bench_sink: recv: %s\n", std::strerror(errno));
      break;
    }
    close(fd);
    std::printf("%lld\n", total);
    std::fflush(stdout);
  }
  return 0;
}
