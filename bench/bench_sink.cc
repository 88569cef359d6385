// bench_sink: the server of the forwarding benchmark. It reads and discards (or saves).
//
//   bench_sink [--save FILE] CONNECTIONS [IPV4]
//
// Listens on IPV4 (127.0.0.1 when not given) at a port the kernel picks and
// prints that port on a line of its own. Then it serves CONNECTIONS connections one after the
// other: each is read until the peer's end of stream, and its byte count is
// printed on a line of its own once the sink has closed it. It exits after
// the last one, or when it has waited 10 minutes for anything at all. With
// --save, the bytes received are also written to FILE, in order, so that a
// check can compare them with what was sent (scripts/check-package does).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vornel/fd_io.h"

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
  const char* save = nullptr;
  if (argc >= 3 && std::string_view(argv[1]) == "--save") {
    save = argv[2];
    argc -= 2;
    argv += 2;
  }
  const long connections = argc == 2 || argc == 3 ? std::strtol(argv[1], nullptr, 10) : 0;
  in_addr ip{htonl(INADDR_LOOPBACK)};
  if (connections <= 0 || (argc == 3 && inet_pton(AF_INET, argv[2], &ip) != 1)) {
    std::fprintf(stderr, "usage: bench_sink [--save FILE] CONNECTIONS [IPV4]\n");
    return 2;
  }
  const int saveFd =
      save != nullptr ? open(save, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (save != nullptr && saveFd < 0) return fail(save);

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

  // Unless the bytes are saved, only the length matters: MSG_TRUNC drops TCP
  // data without copying it.
  static char scratch[kRecvSize];
  for (long c = 0; c < connections; ++c) {
    alarm(kIdleLimitSeconds);
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return fail("accept");
    long long total = 0;
    for (;;) {
      alarm(kIdleLimitSeconds);
      const ssize_t n = recv(fd, scratch, sizeof scratch, saveFd < 0 ? MSG_TRUNC : 0);
      if (n > 0) {
        total += n;
        if (saveFd >= 0) {
          const vornel::writeOutcome w =
              vornel::writeAll(saveFd, std::string_view(scratch, static_cast<std::size_t>(n)));
          if (w.errnum != 0) {
            errno = w.errnum;
            return fail(save);
          }
        }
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
