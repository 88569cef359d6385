#include "e2e_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "textsyntax/textsyntax.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, for poll; 0 once it has passed.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

using testsupport::ownedFd;

// The feeder thread must get EPIPE, not die, when the client stops reading
// early (refused connection, say). Children get the default action back.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Writes data to fd, blocking; false when the reader went first.
bool writeAll(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // the client is gone or closed its input
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void feed(int fd, const std::string& data, std::chrono::milliseconds pause) {
  std::this_thread::sleep_for(pause);
  (void)writeAll(fd, data);
  ::close(fd);
}

// Sends data on the connection fd, then, once the client's side has
// acknowledged all of it, resets the connection.
void feedThenReset(int fd, const std::string& data, Clock::time_point deadline) {
  if (writeAll(fd, data)) {
    int unacknowledged = 0;
    while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  testsupport::lingerZero(fd);
  ::close(fd);
}

// Writes the pieces after the queued ones, calling afterEach after every
// piece, and then ends the input: a pipe's, FIFO's or socket's writing end is closed,
// and so is a terminal's controlling side for a hang-up; otherwise the
// terminal gets Ctrl-D and the caller keeps its side open.
void feedPieces(int fd, const Input::pieces& in, int pid) {
  std::uint64_t written = 0;
  bool open = true;
  for (std::size_t i = 0; i < in.list.size() && open; ++i) {
    open = i < in.queued || writeAll(fd, in.list[i]);
    if (!open) break;
    written += in.list[i].size();
    in.afterEach(written, pid);
  }
  if (in.channel != Input::Channel::kTerminal || in.hangUp) {
    ::close(fd);
  } else if (open) {
    // VEOF at the start of a line, as a user types it.
    (void)writeAll(fd, "\x04");
  }
}

void feedGenerated(int fd, std::uint64_t n) {
  PatternStream pattern;
  std::vector<char> buf(1 << 20);
  while (n > 0) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
    pattern.Fill(buf.data(), len);
    if (!writeAll(fd, std::string_view(buf.data(), len))) break;
    n -= len;
  }
  ::close(fd);
}

// The two ends of a TCP connection on loopback, or -1s.
struct socketPair {
  int client = -1;
  int server = -1;
};

socketPair loopbackConnection() {
  testsupport::loopbackListener listener;
  ownedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(listener.Port()));
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  testsupport::accepted server = listener.Accept();
  if (server.fd.get() < 0) return {};
  return {client.release(), server.fd.release()};
}

// Milliseconds until t for poll, rounded up so that a wait for t never ends
// before it.
int msUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until stopFd is readable or the deadline has passed.
void awaitStop(int stopFd, Clock::time_point deadline) {
  pollfd p{stopFd, POLLIN, 0};
  while (::poll(&p, 1, msLeft(deadline)) < 0 && errno == EINTR) {
  }
}

// Waits until fd or stopFd is readable; false on stop or deadline. A
// readable fd wins over stop.
bool waitReadable(int fd, int stopFd, Clock::time_point deadline, int& why) {
  pollfd pfds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(pfds, 2, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      why = ETIMEDOUT;
      return false;
    }
    if (n > 0 && pfds[0].revents != 0) return true;
    why = -1;
    return false;
  }
}

// Makes the channel that carries standard input: the client's end and the
// feeding end. False, with the failure reported, when it cannot.
bool openChannel(Input::Channel channel, ownedFd& child, ownedFd& feed) {
  switch (channel) {
    case Input::Channel::kPipe: {
      int inPipe[2];
      if (::pipe2(inPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
      }
      child.reset(inPipe[0]);
      feed.reset(inPipe[1]);
      return true;
    }
    case Input::Channel::kFifo: {
      static std::atomic<int> made{0};
      const std::string path = ::testing::TempDir() + "client_e2e_fifo_" +
                               std::to_string(::getpid()) + "_" + std::to_string(made++);
      if (::mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
        return false;
      }
      // A blocking open of either side waits for the other; a non-blocking
      // reader does not, and then the writer finds it.
      child.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      feed.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      ::unlink(path.c_str());
      if (child.get() < 0 || feed.get() < 0 || ::fcntl(child.get(), F_SETFL, 0) != 0) {
        ADD_FAILURE() << "FIFO " << path << ": " << std::strerror(errno);
        return false;
      }
      return true;
    }
    case Input::Channel::kTerminal: {
      testsupport::terminal t = testsupport::OpenTerminal();
      if (t.device.get() < 0) {
        ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
        return false;
      }
      child = std::move(t.device);
      feed = std::move(t.controller);
      return true;
    }
    case Input::Channel::kSocket: {
      const socketPair pair = loopbackConnection();
      if (pair.client < 0 || pair.server < 0) {
        ADD_FAILURE() << "loopback connection: " << std::strerror(errno);
        return false;
      }
      child.reset(pair.client);
      feed.reset(pair.server);
      return true;
    }
  }
  return false;
}

// Writes the pieces that are to be there before the client starts, growing
// the pipe to hold them.
bool queuePieces(const Input::pieces& in, int fd) {
  if (in.queued == 0) return true;
  if ((in.channel != Input::Channel::kPipe && in.channel != Input::Channel::kFifo) ||
      in.queued > in.list.size()) {
    ADD_FAILURE() << "only a pipe or a FIFO holds pieces before the client starts";
    return false;
  }
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < in.queued; ++i) bytes += in.list[i].size();
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size < 0 || (static_cast<std::size_t>(size) < bytes &&
                   ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes)) < 0)) {
    ADD_FAILURE() << "F_SETPIPE_SZ " << bytes << ": " << std::strerror(errno);
    return false;
  }
  for (std::size_t i = 0; i < in.queued; ++i) {
    if (!writeAll(fd, in.list[i])) {
      ADD_FAILURE() << "queueing input: " << std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Lambdas for std::visit, one per kind.
template <typename... F>
struct overloaded : F... {
  using F::operator()...;
};
template <typename... F>
overloaded(F...) -> overloaded<F...>;

// A pipe's ends, or a channel's, for the client and the feeder, with the
// client's end left non-blocking when asked.
bool openFed(Input::Channel channel, bool nonBlocking, ownedFd& child, ownedFd& feed) {
  if (!openChannel(channel, child, feed)) return false;
  if (nonBlocking && ::fcntl(child.get(), F_SETFL, O_NONBLOCK) != 0) {
    ADD_FAILURE() << "F_SETFL: " << std::strerror(errno);
    return false;
  }
  return true;
}

// Makes the client's standard input of the kind asked for: child is the end
// that becomes its descriptor 0 (none when it is to start closed), feed what
// the feeder or RunClient keeps. False, with the failure reported, when it
// cannot.
bool makeInput(const Input& in, ownedFd& child, ownedFd& feed) {
  const auto opened = [&child](int fd, const char* what) {
    child.reset(fd);
    if (fd < 0) ADD_FAILURE() << what << ": " << std::strerror(errno);
    return fd >= 0;
  };
  return std::visit(
      overloaded{
          [&](const Input::socketReset& /*kind*/) {
            return openChannel(Input::Channel::kSocket, child, feed);
          },
          [&](const Input::bytes& b) {
            return openFed(Input::Channel::kPipe, b.nonBlocking, child, feed);
          },
          [&](const Input::held& h) {
            return openFed(Input::Channel::kPipe, h.nonBlocking, child, feed);
          },
          [&](const Input::generated& g) { return openFed(g.channel, false, child, feed); },
          [&](const Input::pieces& p) {
            return openFed(p.channel, p.nonBlocking, child, feed) && queuePieces(p, feed.get());
          },
          // A pipe with its ends the other way round: the reading end stays
          // here, so that the pipe never fails for want of a reader.
          [&](const Input::pipeWriteEnd& /*kind*/) {
            // NOLINTNEXTLINE(readability-suspicious-call-argument): swapped on purpose
            return openChannel(Input::Channel::kPipe, feed, child);
          },
          [&](const Input::listeningSocket& /*kind*/) {
            const testsupport::loopbackListener listening;
            return opened(::fcntl(listening.Fd(), F_DUPFD_CLOEXEC, 0), "listening socket");
          },
          // A directory opens read-only too; reading it is what fails.
          [&](const Input::path& p) {
            return opened(::open(p.name.c_str(), O_RDONLY | O_CLOEXEC), ("open " + p.name).c_str());
          },
          [&](const Input::closed& /*kind*/) { return true; },
          [&](const Input::descriptor& d) { return opened(d.open(), "standard input"); },
      },
      in.what);
}

// Starts the thread that feeds the input, for the kinds that are fed; it
// takes the feeding end, or uses it while RunClient keeps it open until the
// client has been reaped.
std::thread startFeeder(const Input& in, ownedFd& feeding, int pid, Clock::time_point deadline) {
  return std::visit(overloaded{
                        [&](const Input::bytes& b) {
                          return std::thread(feed, feeding.release(), b.data, b.pause);
                        },
                        [&](const Input::generated& g) {
                          return std::thread(feedGenerated, feeding.release(), g.size);
                        },
                        [&](const Input::pieces& p) {
                          // A terminal that ends with Ctrl-D stays open here until the
                          // client has been reaped: a hang-up could overtake the last line.
                          const bool keep = p.channel == Input::Channel::kTerminal && !p.hangUp;
                          return std::thread(feedPieces, keep ? feeding.get() : feeding.release(),
                                             std::cref(p), pid);
                        },
                        [&](const Input::held& h) {
                          return std::thread(writeAll, feeding.get(), std::string_view(h.data));
                        },
                        [&](const Input::socketReset& s) {
                          return std::thread(feedThenReset, feeding.release(), s.data, deadline);
                        },
                        [](const auto& /*kind*/) { return std::thread(); },
                    },
                    in.what);
}

}  // namespace

std::string RunResult::Summary() const {
  std::string s = timedOut      ? "timed out"
                  : signal != 0 ? "signal " + std::to_string(signal)
                                : "status " + std::to_string(status);
  return s + ", stdout " + std::to_string(out.size()) + " bytes, stderr \"" + err + "\"";
}

RunResult RunClient(const std::vector<std::string>& args, const Input& in,
                    std::chrono::milliseconds timeout) {
  return RunClient(args, in, RunOptions{.timeout = timeout});
}

RunResult RunClient(const std::vector<std::string>& args, const Input& in, const RunOptions& opts) {
  const std::chrono::milliseconds timeout = opts.timeout;
  ignoreSigpipe();
  RunResult r;
  const auto deadline = Clock::now() + timeout;

  // Every descriptor is close-on-exec; the child gets exactly 0, 1 and 2.
  int outPipe[2];
  int errPipe[2];
  const int pipeFlags = O_CLOEXEC | (opts.packetPipes ? O_DIRECT : 0);
  if (::pipe2(outPipe, pipeFlags) != 0 || ::pipe2(errPipe, pipeFlags) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  ownedFd outRead(outPipe[0]);
  ownedFd outWrite(outPipe[1]);
  ownedFd errRead(errPipe[0]);
  ownedFd errWrite(errPipe[1]);
  // One page is one packet's slot.
  if (opts.oneLineStdout && ::fcntl(outPipe[0], F_SETPIPE_SZ, ::getpagesize()) < 0) {
    ADD_FAILURE() << "F_SETPIPE_SZ: " << std::strerror(errno);
    return r;
  }
  // The client's end takes the filling: the reading end is never
  // non-blocking, and this end only while it is filled.
  std::size_t stderrFilling = 0;
  if (opts.stderrFull) {
    const std::string page(4096, '.');
    if (::fcntl(errPipe[1], F_SETFL, O_NONBLOCK) != 0) {
      ADD_FAILURE() << "F_SETFL: " << std::strerror(errno);
      return r;
    }
    ssize_t n = 0;
    while ((n = ::write(errPipe[1], page.data(), page.size())) > 0) {
      stderrFilling += static_cast<std::size_t>(n);
    }
    if (errno != EAGAIN || ::fcntl(errPipe[1], F_SETFL, 0) != 0) {
      ADD_FAILURE() << "filling standard error: " << std::strerror(errno);
      return r;
    }
  }
  ownedFd inChild;
  ownedFd inFeed;

  SpawnFileActions actions;
  posix_spawn_file_actions_t* const fa = actions.get();
  if (!makeInput(in, inChild, inFeed)) return r;
  if (inChild.get() >= 0) {
    posix_spawn_file_actions_adddup2(fa, inChild.get(), 0);
  } else {
    posix_spawn_file_actions_addclose(fa, 0);
  }
  // A closed stream's pipe still ends the reading loop below: its only
  // writing end is dropped after the spawn.
  if (opts.closeStdout) {
    posix_spawn_file_actions_addclose(fa, 1);
  } else if (!opts.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(fa, 1, opts.stdoutPath.c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(fa, outWrite.get(), 1);
  }
  if (opts.closeStderr) {
    posix_spawn_file_actions_addclose(fa, 2);
  } else if (!opts.stderrPath.empty()) {
    posix_spawn_file_actions_addopen(fa, 2, opts.stderrPath.c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(fa, errWrite.get(), 2);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvText = opts.launcher;
  argvText.emplace_back(CLIENT_PATH);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawnErr = ::posix_spawnp(&pid, argv.front(), fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (spawnErr != 0) {
    ADD_FAILURE() << "spawn " << argv.front() << ": " << std::strerror(spawnErr);
    return r;
  }
  // Only the child may hold these now, so that end of file and EPIPE reach us.
  inChild.reset();
  outWrite.reset();
  errWrite.reset();

  std::thread feeder = startFeeder(in, inFeed, static_cast<int>(pid), deadline);
  std::thread watcher;
  if (opts.whileRunning) watcher = std::thread(opts.whileRunning, static_cast<int>(pid));
  if (opts.stderrFull && watcher.joinable()) watcher.join();

  // A pidfd turns the child's exit into one more descriptor to poll.
  ownedFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  EXPECT_GE(pidFd.get(), 0) << "pidfd_open: " << std::strerror(errno);

  bool outOpen = true;
  bool errOpen = true;
  bool running = pidFd.get() >= 0;
  char buf[65536];
  while (outOpen || errOpen || running) {
    pollfd pfds[3] = {{outOpen ? outRead.get() : -1, POLLIN, 0},
                      {errOpen ? errRead.get() : -1, POLLIN, 0},
                      {running ? pidFd.get() : -1, POLLIN, 0}};
    int n = ::poll(pfds, 3, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.timedOut = true;
      break;
    }
    struct {
      pollfd& p;
      bool& open;
      std::string& text;
      int clientFd;
    } streams[2] = {{pfds[0], outOpen, r.out, 1}, {pfds[1], errOpen, r.err, 2}};
    for (auto& s : streams) {
      if (s.p.revents == 0) continue;
      const auto before = Clock::now();
      ssize_t got = ::read(s.p.fd, buf, sizeof buf);
      if (got > 0) {
        s.text.append(buf, static_cast<std::size_t>(got));
        if (opts.packetPipes) {
          r.reads.push_back({s.clientFd, before, std::string(buf, static_cast<std::size_t>(got))});
        }
      } else if (got == 0 || errno != EINTR) {
        s.open = false;
      }
    }
    if (pfds[2].revents != 0) running = false;
  }

  r.err.erase(0, std::min(stderrFilling, r.err.size()));
  if (r.timedOut) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "client did not finish within " << timeout.count() << " ms; killed";
  }
  // Until the client is reaped its id cannot name another process.
  if (watcher.joinable()) watcher.join();
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  // The child is gone, so the feeder's writes fail at once and it ends.
  if (feeder.joinable()) feeder.join();
  inFeed.reset();
  return r;
}

SinkServer::SinkServer(SinkOptions opts)
    : listener_(opts.rcvbuf),
      stopFd_(::eventfd(0, EFD_CLOEXEC)),
      port_(static_cast<std::uint16_t>(listener_.Port())) {
  EXPECT_GE(stopFd_, 0);
  result_ = std::async(std::launch::async, &SinkServer::serve, this, std::move(opts));
}

SinkServer::~SinkServer() {
  Stop();
  if (result_.valid()) result_.wait();
  ::close(stopFd_);
}

void SinkServer::Stop() const {
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
}

SinkResult SinkServer::Wait(std::chrono::milliseconds timeout) {
  if (result_.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "server session did not end within " << timeout.count() << " ms";
    Stop();
  }
  return result_.get();
}

namespace {

// Sends all of data on fd, waiting for room, until stop or the deadline;
// the errno that ended it early, else 0.
int sendAll(int fd, std::string_view data, int stopFd, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return errno;
    pollfd pfds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(pfds, 2, msLeft(deadline));
    if (ready == 0) return ETIMEDOUT;
    if (ready > 0 && pfds[1].revents != 0) return -1;
  }
  return 0;
}

}  // namespace

SinkResult SinkServer::serve(SinkOptions opts) {
  SinkResult r;
  const auto deadline = Clock::now() + opts.sessionTimeout;
  int why = -1;
  if (!waitReadable(listener_.Fd(), stopFd_, deadline, why)) {
    r.endErrno = why;
    return r;
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ownedFd conn(::accept4(listener_.Fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
  if (conn.get() < 0) {
    r.endErrno = errno;
    return r;
  }
  r.accepted = true;
  r.peerPort = ntohs(peer.sin_port);

  std::this_thread::sleep_for(opts.greetingDelay);
  if (const int err = sendAll(conn.get(), opts.greeting, stopFd_, deadline); err != 0) {
    r.endErrno = err;
    return r;
  }
  if (opts.halfClose) {
    EXPECT_EQ(::shutdown(conn.get(), SHUT_WR), 0) << std::strerror(errno);
  }
  if (opts.closeAtOnce) return r;
  if (opts.neverRead) {
    awaitStop(stopFd_, deadline);
    return r;
  }

  std::string buf(opts.readSize, '\0');
  const std::string chatter = opts.talk ? std::string(65536, 't') : std::string();
  Digest digest;
  const auto start = Clock::now();
  auto nextBeat = start + opts.heartbeatEvery;
  // Sends are best effort: a client that has gone shows in the receive,
  // unless a send took the reset first. Then only the receive's end of
  // stream follows, which must not pass for the client's orderly end (a
  // reset after the client's end would fail the send with EPIPE instead).
  bool resetBySend = false;
  const auto bestEffort = [&conn, &resetBySend](std::string_view data) {
    if (::send(conn.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno == ECONNRESET) {
      resetBySend = true;
    }
  };
  for (;;) {
    std::size_t want = buf.size();
    if (opts.resetAfter) {
      if (r.count >= *opts.resetAfter) {
        testsupport::lingerZero(conn.get());
        return r;
      }
      want = std::min<std::size_t>(want, *opts.resetAfter - r.count);
    }
    auto now = Clock::now();
    Clock::time_point wake = deadline;
    if (!opts.heartbeat.empty()) {
      if (now >= nextBeat) {
        bestEffort(opts.heartbeat);
        nextBeat += opts.heartbeatEvery;
      }
      wake = std::min(wake, nextBeat);
    }
    // At readRate, what has been taken in so far was due at start + count / rate.
    bool reading = true;
    if (opts.readRate > 0) {
      const auto due = start + std::chrono::microseconds(r.count * 1000000 / opts.readRate);
      reading = due <= now;
      if (!reading) wake = std::min(wake, due);
    }
    const auto events = static_cast<short>((reading ? POLLIN : 0) | (opts.talk ? POLLOUT : 0));
    pollfd pfds[2] = {{conn.get(), events, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(pfds, 2, msUntil(wake)) < 0) {
      if (errno == EINTR) continue;
      r.endErrno = -1;
      return r;
    }
    if ((pfds[0].revents & POLLOUT) != 0) {
      bestEffort(chatter);
    }
    if (reading && (pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(conn.get(), buf.data(), want, MSG_DONTWAIT);
      if (n > 0) {
        const std::string_view got(buf.data(), static_cast<std::size_t>(n));
        r.count += got.size();
        received_ = r.count;
        if (opts.digestOnly) {
          digest.Update(got.data(), got.size());
          r.digest = digest.Value();
        } else {
          r.data.append(got);
        }
        // Both wait for room before reading on, as a server that writes
        // with blocking calls does.
        int sendErr = 0;
        if (opts.echo) sendErr = sendAll(conn.get(), got, stopFd_, deadline);
        if (opts.burstAfter && r.count >= *opts.burstAfter && sendErr == 0) {
          opts.burstAfter.reset();
          sendErr = sendAll(conn.get(), std::string(opts.burstSize, 'b'), stopFd_, deadline);
        }
        if (sendErr != 0) {
          r.endErrno = sendErr;
          return r;
        }
      } else if (n == 0 && resetBySend) {
        r.endErrno = ECONNRESET;
        return r;
      } else if (n == 0) {
        r.endErrno = 0;
        clientEnded_ = true;
        if (!opts.farewell.empty()) {
          awaitStop(stopFd_, deadline);
          const ssize_t sent =
              ::send(conn.get(), opts.farewell.data(), opts.farewell.size(), MSG_NOSIGNAL);
          r.farewellErrno = sent < 0 ? errno : 0;
        }
        return r;
      } else if (errno != EINTR && errno != EAGAIN) {
        r.endErrno = errno;
        return r;
      }
      continue;
    }
    if (pfds[1].revents != 0) {
      r.endErrno = -1;
      return r;
    }
    if (Clock::now() >= deadline) {
      r.endErrno = ETIMEDOUT;
      return r;
    }
  }
}

bool AwaitExit(int pid, std::chrono::milliseconds timeout) {
  const ownedFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidFd.get() < 0) {
    // Gone altogether: it ended, and whoever runs it has reaped it.
    if (errno == ESRCH) return true;
    ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    return false;
  }
  const auto deadline = Clock::now() + timeout;
  pollfd p{pidFd.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, msLeft(deadline));
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

std::uint16_t UnusedPort() {
  // Listening, then closed: nothing listens there once it is returned.
  return static_cast<std::uint16_t>(testsupport::loopbackListener().Port());
}

namespace {

// Words are cut into bytes and put together again lowest byte first, as the
// byte-wise paths do, on machines of either byte order. One load or store
// and at most one swap: a loop over the bytes, which only -O3 merges, makes
// the 4 GiB run under an emulator several times slower.
std::uint64_t littleEndian(std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(w);
  return w;
}

void storeLittleEndian(char* p, std::uint64_t w) {
  w = littleEndian(w);
  std::memcpy(p, &w, sizeof w);
}

std::uint64_t loadLittleEndian(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return littleEndian(w);
}

}  // namespace

void PatternStream::Fill(char* p, std::size_t n) {
  while (n > 0) {
    if (left_ == 0) {
      // xorshift64*: full period, and every byte of the word depends on all
      // of the state.
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      word_ = state_ * 0x2545f4914f6cdd1du;
      left_ = 8;
      if (n >= 8) {
        storeLittleEndian(p, word_);
        p += 8;
        n -= 8;
        left_ = 0;
        continue;
      }
    }
    *p++ = static_cast<char>(word_ >> (8 * (8 - left_)));
    --left_;
    --n;
  }
}

namespace {

std::uint64_t mixWord(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0x100000001b3u;
  return h ^ (h >> 29);
}

}  // namespace

void Digest::Update(const char* p, std::size_t n) {
  // Byte by byte until a word is complete, then whole words, then the rest.
  while (n > 0 && have_ != 0) {
    word_ |= std::uint64_t{static_cast<unsigned char>(*p++)} << (8 * have_);
    --n;
    if (++have_ == 8) {
      h_ = mixWord(h_, word_);
      word_ = 0;
      have_ = 0;
    }
  }
  for (; n >= 8; p += 8, n -= 8) h_ = mixWord(h_, loadLittleEndian(p));
  for (; n > 0; --n) word_ |= std::uint64_t{static_cast<unsigned char>(*p++)} << (8 * have_++);
}

std::uint64_t Digest::Value() const {
  if (have_ == 0) return h_;
  return mixWord(h_, word_ ^ (std::uint64_t{static_cast<unsigned>(have_)} << 56));
}

DemoOutput ParseDemoOutput(const std::string& out) {
  static constexpr std::string_view kPrefix = "forwarder recv binary: ";
  DemoOutput got;
  std::size_t pos = 0;
  while (std::string_view(out).substr(pos).starts_with(kPrefix)) {
    const std::size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) break;
    const std::string_view line(out.data() + pos, nl - pos);
    pos = nl + 1;
    const auto fault = [&got, line](std::string_view what) {
      if (got.fault.empty()) got.fault = std::string(what) + ": " + std::string(line);
    };
    const std::size_t bar = line.find(" | ");
    if (bar == std::string_view::npos) {
      fault("no \" | \"");
      continue;
    }
    // Two hex digits per byte, one blank between bytes.
    const std::string_view hex = line.substr(kPrefix.size(), bar - kPrefix.size());
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 3) {
      unsigned byte = 0;
      const char* digits = hex.data() + i;
      const bool blankAfter = i + 2 == hex.size() || (i + 2 < hex.size() && hex[i + 2] == ' ');
      if (i + 2 > hex.size() || !blankAfter ||
          std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) {
        fault("malformed hex");
        break;
      }
      bytes += static_cast<char>(byte);
    }
    if (bytes.empty() || bytes.size() > 16) fault("not 1 to 16 bytes");
    if (line.substr(bar + 3) != textsyntax::Quote(bytes)) fault("quoted part differs from hex");
    got.bytes += bytes;
    ++got.lines;
  }
  got.tail = out.substr(pos);
  return got;
}

std::vector<TracedCall> ParseStraceOutput(std::string_view text) {
  std::vector<TracedCall> calls;
  std::map<int, std::size_t> unfinished;  // by thread, the call whose first half was last
  const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::size_t pos = 0;
    int thread = 0;
    for (; pos < line.size() && isDigit(line[pos]); ++pos) thread = thread * 10 + (line[pos] - '0');
    if (pos == 0) continue;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const bool injected = line.find("(INJECTED)") != std::string_view::npos;
    const bool returned = !line.ends_with(" = ?");
    if (line.substr(pos).starts_with("<... ")) {
      const auto half = unfinished.find(thread);
      if (half != unfinished.end()) {
        calls[half->second].injected |= injected;
        calls[half->second].returned = returned;
        unfinished.erase(half);
      }
      continue;
    }
    const std::size_t nameStart = pos;
    while (pos < line.size() && (std::islower(static_cast<unsigned char>(line[pos])) != 0 ||
                                 isDigit(line[pos]) || line[pos] == '_')) {
      ++pos;
    }
    if (pos == nameStart || pos >= line.size() || line[pos] != '(') continue;
    const bool half = line.ends_with("<unfinished ...>");
    if (half) unfinished[thread] = calls.size();
    calls.push_back({thread, std::string(line.substr(nameStart, pos - nameStart)),
                     std::string(line.substr(pos + 1)), injected, returned && !half});
  }
  return calls;
}

std::vector<std::string> ClientArgs(const SinkServer& server) {
  return {"--target-ipv4", "127.0.0.1", "--enc", "none", "--port", server.PortText()};
}

bool IsGoneServerWriteError(const std::string& err, int clientPort, const SinkServer& server) {
  const std::string prefix = "copy pipeline: write tcp 127.0.0.1:" + std::to_string(clientPort) +
                             "->127.0.0.1:" + server.PortText() + ": write: ";
  return err == prefix + "connection reset by peer\n" || err == prefix + "broken pipe\n";
}

}  // namespace e2e
