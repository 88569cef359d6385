// bench_baseline: the least any forwarder must do, as the yardstick of the
// forwarding benchmark.
//
//   bench_baseline PORT
//
// Connects to 127.0.0.1:PORT, then reads standard input 32 KiB at a time into
// one buffer and sends each chunk whole, until end of input; then closes.
// No capture buffer, no socket options, no error texts beyond the call's name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t kChunk = 32768;

int fail(const char* what) {
  std::perror(what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_baseline PORT\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return fail("connect");

  static char buf[kChunk];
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
