// bench_baseline: the least any forwarder must do, as the yardstick of the
// forwarding benchmark.
//
//   bench_baseline [--client-settings] [--zero-copy [--capture [--chunk BYTES]]] PORT [IPV4]
//
// Connects to IPV4:PORT (127.0.0.1 when not given), then reads standard
// input 32 KiB at a time into one page-aligned buffer and sends each chunk
// whole, until end of input; then ends its stream and waits for the
// peer's end before it closes, as the client does: a forwarder that says
// every byte arrived must wait until the peer has them, so the floor pays
// for that wait too. No capture buffer, no error texts
// beyond the call's name, and no socket options, unless --client-settings
// asks for exactly the client's own (TCP_NODELAY, keep-alive 15 s / 15 s /
// 9 probes): that loop is the fair floor for the client, since no-delay
// changes how a chunk leaves in segments.
//
// --zero-copy moves the bytes in the kernel instead: from a pipe, splice
// straight from it into the socket; from anything else, splice into a pipe
// of its own and from there into the socket; in calls of 1 MiB, the most
// a pipe of 1 MiB moves at once. With --capture every input goes through a
// pipe of its own, and each chunk (1 MiB, as the client's kernel route
// moves them, or BYTES) is duplicated (tee) from there into a capture pipe
// of 1 MiB, whose oldest bytes past the newest 1 MiB are spliced to
// /dev/null, before it is spliced into the socket: the least that keeps the
// last 1 MiB forwarded, the floor of the client's kernel route. A pipe on
// standard input is grown to 1 MiB, as the client grows it. No waits for
// readiness: every call but the capture's tee blocks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kChunk = 32768;
constexpr std::size_t kCaptureSize = 1 << 20;

int fail(const char* what) {
  std::perror(what);
  return 1;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: bench_baseline [--client-settings] [--zero-copy [--capture [--chunk BYTES]]] PORT "
      "[IPV4]\n");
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

// Splices exactly n bytes from in (a pipe) to out.
int spliceAll(int in, int out, std::size_t n) {
  while (n > 0) {
    const ssize_t k = splice(in, nullptr, out, nullptr, n, 0);
    if (k <= 0) {
      if (k < 0 && errno == EINTR) continue;
      return fail("splice");
    }
    n -= static_cast<std::size_t>(k);
  }
  return 0;
}

// The capture: keeps the n bytes waiting in pipe from (the program's own,
// so they are there), dropping the oldest past the newest 1 MiB first.
// Where the capture pipe is out of slots (a drop that ends inside a page
// leaves a piece shorter than a page), a page's worth more is dropped.
struct capturePipe {
  int fds[2] = {-1, -1};
  int null = -1;
  std::size_t held = 0;

  int keep(int from, std::size_t n) {
    while (n > 0) {
      if (held + n > kCaptureSize && drop(held + n - kCaptureSize) != 0) return -1;
      const ssize_t k = tee(from, fds[1], n, SPLICE_F_NONBLOCK);
      if (k > 0) {
        held += static_cast<std::size_t>(k);
        return static_cast<int>(k);
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == EAGAIN && held > 0) {
        if (drop(std::min<std::size_t>(held, 4096)) != 0) return -1;
        continue;
      }
      return fail("tee");
    }
    return 0;
  }
  int drop(std::size_t n) {
    if (spliceAll(fds[0], null, n) != 0) return -1;
    held -= n;
    return 0;
  }
};

int zeroCopy(int sock, bool capture, std::size_t captureChunk) {
  struct stat st {};
  if (fstat(0, &st) < 0) return fail("fstat");
  const bool fromPipe = S_ISFIFO(st.st_mode);
  // As the client grows it: a writer such as cat hands over less often.
  if (fromPipe) (void)fcntl(0, F_SETPIPE_SZ, static_cast<int>(kCaptureSize));
  if (!capture) {
    // Straight from the input's pipe when it is one, else through one's own.
    int own[2] = {-1, -1};
    if (!fromPipe && (pipe2(own, O_CLOEXEC) < 0 ||
                      fcntl(own[1], F_SETPIPE_SZ, static_cast<int>(kCaptureSize)) < 0)) {
      return fail("pipe");
    }
    for (;;) {
      const ssize_t k = splice(0, nullptr, fromPipe ? sock : own[1], nullptr, kCaptureSize, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return fail("splice");
      if (k == 0) return 0;
      if (!fromPipe && spliceAll(own[0], sock, static_cast<std::size_t>(k)) != 0) return 1;
    }
  }
  // With the capture, through a pipe of its own from every input: the
  // chunk's size is known before it is kept, so exactly the bytes past the
  // newest 1 MiB are dropped.
  int own[2] = {-1, -1};
  if (pipe2(own, O_CLOEXEC) < 0) return fail("pipe2");
  if (fcntl(own[1], F_SETPIPE_SZ, static_cast<int>(captureChunk)) < 0) return fail("F_SETPIPE_SZ");
  capturePipe cap;
  if (pipe2(cap.fds, O_CLOEXEC) < 0) return fail("pipe2");
  if (fcntl(cap.fds[1], F_SETPIPE_SZ, static_cast<int>(kCaptureSize)) < 0) {
    return fail("F_SETPIPE_SZ");
  }
  cap.null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The process ends right after: nothing to close.
  // cppcheck-suppress memleak
  if (cap.null < 0) return fail("open");
  for (;;) {
    const ssize_t k = splice(0, nullptr, own[1], nullptr, captureChunk, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return fail("splice");
    if (k == 0) return 0;
    // tee duplicates the pipe's first bytes: what it kept goes on before
    // the rest is kept.
    for (auto n = static_cast<std::size_t>(k); n > 0;) {
      const int kept = cap.keep(own[0], n);
      if (kept <= 0) return 1;
      if (spliceAll(own[0], sock, static_cast<std::size_t>(kept)) != 0) return 1;
      n -= static_cast<std::size_t>(kept);
    }
  }
}

// Ends the stream behind the last byte and waits for the peer's end: the
// peer has then read every byte, as the client's orderly end waits for.
int finish(int fd) {
  if (shutdown(fd, SHUT_WR) < 0) return fail("shutdown");
  char sink[4096];
  for (;;) {
    const ssize_t n = read(fd, sink, sizeof sink);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) return fail("read");
  }
  return close(fd) < 0 ? fail("close") : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool clientSettings = arg < argc && std::strcmp(argv[arg], "--client-settings") == 0;
  if (clientSettings) ++arg;
  const bool zero = arg < argc && std::strcmp(argv[arg], "--zero-copy") == 0;
  if (zero) ++arg;
  const bool capture = zero && arg < argc && std::strcmp(argv[arg], "--capture") == 0;
  if (capture) ++arg;
  std::size_t captureChunk = kCaptureSize;
  if (capture && arg + 1 < argc && std::strcmp(argv[arg], "--chunk") == 0) {
    captureChunk = std::strtoul(argv[arg + 1], nullptr, 10);
    if (captureChunk == 0 || captureChunk > kCaptureSize) return usage();
    arg += 2;
  }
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
  if (zero) {
    if (zeroCopy(fd, capture, captureChunk) != 0) return 1;
    return finish(fd);
  }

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
  return finish(fd);
}
