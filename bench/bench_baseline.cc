// bench_baseline: the least any forwarder must do, as the yardstick of the
// forwarding benchmark.
//
//   bench_baseline [--client-settings] PORT [IPV4]
//
// Connects to IPV4:PORT (127.0.0.1 when not given), then reads standard
// input 32 KiB at a time into one page-aligned buffer and sends each chunk
// whole, until end of input; then closes. No capture buffer, no error texts
// beyond the call's name, and no socket options, unless --client-settings
// asks for exactly the client's own (TCP_NODELAY, keep-alive 15 s / 15 s /
// 9 probes): that loop is the fair floor for the client, since no-delay
// changes how a chunk leaves in segments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kChunk = 32768;

int fail(const char* what) {
  std::perror(what);
  return 1;
}

int usage() {
  std::fprintf(stderr, "usage: bench_baseline [--client-settings] PORT [IPV4]\n");
  return 2;
}

// The client's settings, set the way it sets them: after the connect.
int setClientSettings(int fd) {
  const int on = 1;
  const int idle = 15;
  const int interval = 15;
  const int probes = 9;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) < 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) < 0) {
    return fail("setsockopt");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool clientSettings = arg < argc && std::strcmp(argv[arg], "--client-settings") == 0;
  if (clientSettings) ++arg;
  if (argc - arg < 1 || argc - arg > 2) return usage();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[arg])));
  if (argc - arg == 2 && inet_pton(AF_INET, argv[arg + 1], &addr.sin_addr) != 1) return usage();

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket");
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return fail("connect");
  if (clientSettings && setClientSettings(fd) != 0) return 1;

  // Aligned as the client's read buffer is: the kernel copies into an
  // aligned buffer measurably faster.
  alignas(4096) static char buf[kChunk];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read");
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = send(fd, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("send");
      }
      done += w;
    }
  }
  return close(fd) < 0 ? fail("close") : 0;
}
