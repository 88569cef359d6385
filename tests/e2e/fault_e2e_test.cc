// Faults around the built client: servers that fail before taking the whole
// input, a server that stops reading, standard streams that are closed or
// unreadable, and input too large for 32-bit counts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_util.h"
#include "testsupport/blocked.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whatever the timing, a server that goes away while the client still has
// input makes one write fail: one copy error on standard error, status 0.
TEST(FaultE2ETest, ServerGoneBeforeReadingAll) {
  struct {
    const char* name;
    e2e::SinkOptions opts;
  } const kCases[] = {
      {"sends data, then closes", {.greeting = "hello from the server\n", .closeAtOnce = true}},
      {"resets before reading anything", {.resetAfter = 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    e2e::SinkServer server(c.opts);
    // Far more than the kernel buffers on both sides hold, so the failure
    // cannot be missed.
    e2e::RunResult run =
        e2e::RunClient(e2e::ClientArgs(server), e2e::Input::Generated(std::uint64_t{64} << 20));
    e2e::SinkResult got = server.Wait();

    ASSERT_TRUE(got.accepted);
    EXPECT_EQ(run.status, 0) << run.Summary();
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(e2e::IsGoneServerWriteError(run.err, got.peerPort, server)) << run.err;
  }
}

// The number of the call the process's first thread is blocked in, or
// nullopt while it runs (or is gone).
std::optional<long> blockedInCall(int pid) {
  std::optional<testsupport::blockedCall> call = testsupport::BlockedIn(pid);
  if (!call) return std::nullopt;
  return call->number;
}

// User plus system processor time of the whole process, in clock ticks.
std::optional<long> cpuTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are plain. utime
  // and stime are the 12th and 13th fields after the name.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long utime = 0;
  long stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  return utime + stime;
}

// Calls in which a client may wait for room to write: the write itself or a
// readiness wait, whichever way the connection is built. Each is blocked in
// once on a thread of this process, which is built and run like the client,
// and /proc tells the number it shows for that call: <sys/syscall.h> would
// give this architecture's numbers (where the call exists at all on it), but
// under a user-mode emulator /proc shows the host's.
std::vector<long> learnWriteWaitCalls() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return {};
  }
  const testsupport::ownedFd full(fds[0]);
  const testsupport::ownedFd drain(fds[1]);
  char byte = 0;
  while (::send(full.get(), &byte, 1, MSG_DONTWAIT) == 1) {
  }
  iovec one{&byte, 1};
  auto writeSet = [&] {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(full.get(), &w);
    return w;
  };
  // Waits through wait on an epoll instance of its own watching for room on full.
  auto withEpoll = [&](const std::function<int(int ep, epoll_event* ev)>& wait) {
    const testsupport::ownedFd ep(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{.events = EPOLLOUT, .data = {}};
    (void)::epoll_ctl(ep.get(), EPOLL_CTL_ADD, full.get(), &ev);
    return wait(ep.get(), &ev);
  };
  const std::function<long()> kCalls[] = {
      [&] { return ::write(full.get(), &byte, 1); },
      [&] { return ::writev(full.get(), &one, 1); },
      [&] { return ::send(full.get(), &byte, 1, MSG_NOSIGNAL); },
      [&] {
        msghdr m{};
        m.msg_iov = &one;
        m.msg_iovlen = 1;
        return ::sendmsg(full.get(), &m, MSG_NOSIGNAL);
      },
      [&] {
        pollfd p{full.get(), POLLOUT, 0};
        return ::poll(&p, 1, -1);
      },
      [&] {
        pollfd p{full.get(), POLLOUT, 0};
        return ::ppoll(&p, 1, nullptr, nullptr);
      },
      [&] {
        fd_set w = writeSet();
        return ::select(full.get() + 1, nullptr, &w, nullptr, nullptr);
      },
      [&] {
        fd_set w = writeSet();
        return ::pselect(full.get() + 1, nullptr, &w, nullptr, nullptr, nullptr);
      },
      [&] {
        return withEpoll([](int ep, epoll_event* ev) { return ::epoll_wait(ep, ev, 1, -1); });
      },
      [&] {
        return withEpoll(
            [](int ep, epoll_event* ev) { return ::epoll_pwait(ep, ev, 1, -1, nullptr); });
      },
  };
  std::vector<long> numbers;
  for (std::size_t i = 0; i < std::size(kCalls); ++i) {
    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
      // A write ended by the shutdown below fails without the signal.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      tid = ::gettid();
      kCalls[i]();
      done = true;
    });
    if (const std::optional<testsupport::blockedCall> call = testsupport::AwaitBlocked(tid)) {
      numbers.push_back(call->number);
    } else {
      ADD_FAILURE() << "call " << i << " of the list did not block";
    }
    // Room again: the write or the wait returns; failing that, the shutdown
    // ends it.
    char sink[65536];
    for (const auto deadline = Clock::now() + std::chrono::seconds(10);
         !done && Clock::now() < deadline;) {
      (void)::recv(drain.get(), sink, sizeof sink, MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done) {
      ADD_FAILURE() << "call " << i << " of the list did not return";
      ::shutdown(full.get(), SHUT_RDWR);
      t.join();
      break;
    }
    t.join();
    while (::send(full.get(), &byte, 1, MSG_DONTWAIT) == 1) {
    }
  }
  return numbers;
}

bool waitsToWrite(const std::vector<long>& calls, std::optional<long> call) {
  return call && std::find(calls.begin(), calls.end(), *call) != calls.end();
}

// A server that accepts and never reads: once the kernel's buffers are full
// the client waits in its write, or, when they hold the whole input, for the
// acknowledgement of it; asleep rather than busy, and an interrupt ends it
// there. So too when the server has ended its own stream first, which
// leaves nothing more to wait for on the way in.
TEST(FaultE2ETest, StalledServerLeavesClientIdleUntilInterrupted) {
  const e2e::SinkOptions stalled = {.neverRead = true, .rcvbuf = 4096};
  e2e::SinkOptions endedFirst = stalled;
  endedFirst.halfClose = true;
  struct {
    const char* name;
    e2e::Input in;
    const e2e::SinkOptions& server;
  } const kCases[] = {
      {"more input than the buffers hold", e2e::Input::Generated(std::uint64_t{1} << 30), stalled},
      {"input the client's buffer holds", e2e::Input::Bytes(e2e::Patterned(48 << 10)), stalled},
      {"more input than the buffers hold, server's stream ended",
       e2e::Input::Generated(std::uint64_t{1} << 30), endedFirst},
  };
  const std::vector<long> writeWaits = learnWriteWaitCalls();
  ASSERT_FALSE(HasFailure());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    e2e::SinkServer server(c.server);
    bool blocked = false;
    std::optional<long> cpuBefore;
    std::optional<long> cpuAfter;
    std::optional<long> callAfter;
    const auto window = std::chrono::milliseconds(2500);
    auto watch = [&](int pid) {
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (Clock::now() < deadline) {
        if (waitsToWrite(writeWaits, blockedInCall(pid))) {
          blocked = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (blocked) {
        // A measuring window, not a wait for an event: a client that spins
        // while blocked would burn most of it.
        cpuBefore = cpuTicks(pid);
        std::this_thread::sleep_for(window);
        cpuAfter = cpuTicks(pid);
        // A wait with a time-out (the acknowledgement's) wakes now and then
        // and runs for a moment; a busy machine stretches that moment, so
        // the look is bounded in time, not in a count of tries.
        for (const auto until = Clock::now() + std::chrono::seconds(10);
             !callAfter && Clock::now() < until;) {
          callAfter = blockedInCall(pid);
          if (!callAfter) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      ::kill(pid, SIGINT);
    };
    e2e::RunResult run =
        e2e::RunClient(e2e::ClientArgs(server), c.in, e2e::RunOptions{.whileRunning = watch});

    ASSERT_TRUE(blocked) << "the client never blocked in its write; " << run.Summary();
    ASSERT_TRUE(cpuBefore && cpuAfter);
    const long windowTicks = ::sysconf(_SC_CLK_TCK) * window.count() / 1000;
    EXPECT_LE(*cpuAfter - *cpuBefore, windowTicks / 10)
        << "processor time used while blocked, in ticks of a " << windowTicks << "-tick window";
    EXPECT_TRUE(waitsToWrite(writeWaits, callAfter))
        << "the client left its write with nothing read";
    EXPECT_EQ(run.signal, SIGINT) << run.Summary();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

// Standard input that stays open and quiet, also one left non-blocking by
// whoever shares it, and also after a line to a server that has ended its
// stream (nothing more can come from it, and its end must not wake the wait
// again and again): the client waits for it asleep rather than busy, and an
// interrupt ends it there. The demo, with no connection to tend, waits for
// its input alone.
TEST(FaultE2ETest, QuietInputLeavesClientIdleUntilInterrupted) {
  struct {
    const char* name;
    bool demo;
    bool nonBlocking;
    bool serverEnded = false;
    std::string held{};  // what comes before the quiet
  } const kCases[] = {
      {"blocking pipe", false, false},
      {"non-blocking pipe", false, true},
      {"demo, non-blocking pipe", true, true},
      {"a line, then quiet, server's stream ended", false, false, true, "a line\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    e2e::SinkServer server({.halfClose = c.serverEnded});
    const e2e::Input in = e2e::Input::held{c.held, c.nonBlocking};
    bool waiting = false;
    std::optional<long> cpuBefore;
    std::optional<long> cpuAfter;
    const auto window = std::chrono::milliseconds(1500);
    auto watch = [&](int pid) {
      waiting = testsupport::AwaitBlocked(pid, pid).has_value();
      // Measured whether or not it came to wait: a client that spins never does.
      cpuBefore = cpuTicks(pid);
      std::this_thread::sleep_for(window);
      cpuAfter = cpuTicks(pid);
      ::kill(pid, SIGINT);
    };
    const std::vector<std::string> args =
        c.demo ? std::vector<std::string>{"--demo-pipeline"} : e2e::ClientArgs(server);
    e2e::RunResult run = e2e::RunClient(args, in, e2e::RunOptions{.whileRunning = watch});
    if (c.demo) server.Stop();
    e2e::SinkResult got = server.Wait();

    ASSERT_TRUE(cpuBefore && cpuAfter);
    const long windowTicks = ::sysconf(_SC_CLK_TCK) * window.count() / 1000;
    EXPECT_LE(*cpuAfter - *cpuBefore, windowTicks / 5)
        << "processor time used while waiting, in ticks of a " << windowTicks << "-tick window";
    EXPECT_TRUE(waiting) << "the client never came to wait for its input";
    EXPECT_EQ(run.signal, SIGINT) << run.Summary();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(got.accepted, !c.demo);
    EXPECT_EQ(got.data, c.demo ? "" : c.held);
    if (!c.demo) {
      EXPECT_EQ(got.endErrno, ECONNRESET);
    }
  }
}

// What a system may lack, taken from the client: /proc (an empty file system
// mounted over it in a private mount namespace), and preadv2 (failed with
// ENOSYS by strace, as a seccomp filter may refuse it before the kernel
// looks at the descriptor). splice is refused with it, so that a pipe or a
// FIFO is read by the routes that this leaves, not moved by the kernel.
struct lacking {
  bool proc = false;
  bool preadv2 = false;
};

// The launcher that takes those away; empty for nothing.
std::vector<std::string> launcherLacking(lacking l) {
  std::vector<std::string> launcher;
  if (l.preadv2) {
    launcher = {"strace",    "-f",
                "-qqq",      "-o",
                "/dev/null", "--seccomp-bpf",
                "-e",        "trace=preadv2,splice",
                "-e",        "inject=preadv2,splice:error=ENOSYS",
                "--"};
  }
  if (l.proc) {
    launcher.insert(launcher.end(), {"unshare", "-m", "--", "sh", "-c",
                                     R"(mount -t tmpfs none /proc && exec "$0" "$@")"});
  }
  return launcher;
}

// Why this machine cannot take that away from the client, or nothing.
std::optional<std::string> whyCannotLack(lacking l) {
  if (!l.proc && !l.preadv2) return std::nullopt;
#ifdef TESTSUPPORT_SANITIZED
  return "the sanitizer runtime reads /proc and cannot run under strace";
#endif
  if (l.proc && ::geteuid() != 0)
    return "hiding /proc needs a private mount namespace, made as root";
  const e2e::RunResult probe = e2e::RunClient(
      {"--help"}, e2e::Input::Bytes(""),
      e2e::RunOptions{.timeout = std::chrono::seconds(30), .launcher = launcherLacking(l)});
  // The usage alone, and nothing of the launcher's own.
  if (probe.status == 0 && probe.err.starts_with("Usage of ")) return std::nullopt;
  return std::string(l.preadv2 ? "strace (scripts/deps test installs it)" : "unshare") +
         " cannot run the client here: " + probe.Summary();
}

// A FIFO opened at a fresh name, the name then gone: opened for reading
// without waiting for a writer (none comes) and then made blocking, or with
// O_PATH only referred to.
int openLonelyFifo(int flags) {
  static std::atomic<int> made{0};
  const std::string path = ::testing::TempDir() + "fault_e2e_fifo_" + std::to_string(::getpid()) +
                           "_" + std::to_string(made++);
  if (::mkfifo(path.c_str(), 0600) != 0) return -1;
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  ::unlink(path.c_str());
  if (fd >= 0 && (flags & O_PATH) == 0 && ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every route of the input, as a system without /proc or one whose filter
// refuses preadv2 makes the client take it, ends as a plain read would: the
// whole input and an orderly end; or its read's own failure and a reset. A
// FIFO no writer has opened yet is at its end, on every route; a descriptor
// that cannot be read (O_PATH) is never read by another way.
TEST(FaultE2ETest, InputOnEveryRouteEndsAsAPlainReadWould) {
  const std::string data = e2e::Patterned(300000);
  const std::string before = e2e::Patterned(100000);
  const std::string badDescriptor = "copy pipeline: read /dev/stdin: bad file descriptor\n";
  const e2e::Input lonelyFifo =
      e2e::Input::descriptor{[] { return openLonelyFifo(O_RDONLY | O_NONBLOCK); }};
  const e2e::Input fifoPath = e2e::Input::descriptor{[] { return openLonelyFifo(O_PATH); }};
  struct {
    const char* name;
    lacking lacks;
    e2e::Input in;
    std::string serverGets;
    std::string err{};
    int serverEnd = 0;
  } const kCases[] = {
      {"a FIFO no writer has opened yet", {}, lonelyFifo, ""},
      {"a FIFO no writer has opened yet, without /proc", {.proc = true}, lonelyFifo, ""},
      {"the same, preadv2 refused", {.proc = true, .preadv2 = true}, lonelyFifo, ""},
      {"an O_PATH descriptor of a FIFO", {}, fifoPath, "", badDescriptor, ECONNRESET},
      {"an O_PATH descriptor of a FIFO, preadv2 refused",
       {.preadv2 = true},
       fifoPath,
       "",
       badDescriptor,
       ECONNRESET},
      {"a pipe, preadv2 refused", {.preadv2 = true}, e2e::Input::Bytes(data), data},
      {"a pipe, preadv2 refused, without /proc",
       {.proc = true, .preadv2 = true},
       e2e::Input::Bytes(data),
       data},
      {"a socket reset after 100,000 bytes, preadv2 refused",
       {.preadv2 = true},
       e2e::Input::SocketReset(before),
       before,
       "copy pipeline: read /dev/stdin: connection reset by peer\n",
       ECONNRESET},
  };
  std::optional<std::string> skipped;  // why the rows that lack something did not run
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (std::optional<std::string> why = whyCannotLack(c.lacks)) {
      skipped = std::move(why);
      continue;
    }
    e2e::SinkServer server;
    e2e::RunResult run = e2e::RunClient(e2e::ClientArgs(server), c.in,
                                        e2e::RunOptions{.launcher = launcherLacking(c.lacks)});
    e2e::SinkResult got = server.Wait();

    EXPECT_EQ(run.status, 0) << run.Summary();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(got.endErrno, c.serverEnd);
    EXPECT_EQ(got.data.size(), c.serverGets.size());
    EXPECT_TRUE(got.data == c.serverGets) << "received bytes differ from the input";
  }
  if (skipped) GTEST_SKIP() << "rows without /proc or preadv2 skipped: " << *skipped;
}

// An input that stays quiet on any route is waited on beside the
// connection, never by a read that blocks: a server that resets meanwhile
// ends the client then, with the copy line.
TEST(FaultE2ETest, QuietInputOnEveryRouteYieldsToAServerReset) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const testsupport::ownedFd socketIn(fds[0]);
  const testsupport::ownedFd socketPeer(fds[1]);
  const std::string fifo =
      ::testing::TempDir() + "fault_e2e_quiet_fifo_" + std::to_string(::getpid());
  (void)::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const testsupport::ownedFd fifoIn(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const testsupport::ownedFd fifoWriter(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ::unlink(fifo.c_str());
  ASSERT_GE(fifoWriter.get(), 0);
  ASSERT_EQ(::fcntl(fifoIn.get(), F_SETFL, 0), 0);
  const auto copyOf = [](int fd) {
    return e2e::Input::descriptor{[fd] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }};
  };
  struct {
    const char* name;
    lacking lacks;
    e2e::Input in;
  } const kCases[] = {
      // This kernel refuses the flag for inotify descriptors.
      {"an inotify descriptor", {}, e2e::Input::descriptor{[] {
         return ::inotify_init1(IN_CLOEXEC);
       }}},
      {"an eventfd, preadv2 refused", {.preadv2 = true}, e2e::Input::descriptor{[] {
         return ::eventfd(0, EFD_CLOEXEC);
       }}},
      {"a socket, preadv2 refused", {.preadv2 = true}, copyOf(socketIn.get())},
      {"a FIFO, without /proc", {.proc = true}, copyOf(fifoIn.get())},
  };
  std::optional<std::string> skipped;  // why the rows that lack something did not run
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (std::optional<std::string> why = whyCannotLack(c.lacks)) {
      skipped = std::move(why);
      continue;
    }
    e2e::SinkServer server({.resetAfter = 0});
    e2e::RunResult run = e2e::RunClient(
        e2e::ClientArgs(server), c.in,
        e2e::RunOptions{.timeout = std::chrono::seconds(20), .launcher = launcherLacking(c.lacks)});
    e2e::SinkResult got = server.Wait();

    EXPECT_FALSE(run.timedOut) << "the client did not notice the reset";
    EXPECT_EQ(run.status, 0) << run.Summary();
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(e2e::IsGoneServerWriteError(run.err, got.peerPort, server)) << run.err;
    EXPECT_EQ(got.count, 0u);
  }
  if (skipped) GTEST_SKIP() << "rows without /proc or preadv2 skipped: " << *skipped;
}

// A standard stream closed at start must be taken over by the null device
// before anything is opened: were the connection to get its number, the
// client's messages (or its reads) would go to the server.
TEST(FaultE2ETest, ClosedStandardStreamsAtStart) {
  struct {
    const char* name;
    bool useServer;
    std::vector<std::string> args;
    e2e::Input in;
    bool closeStdout, closeStderr;
    int status;
    std::string serverGets;
    int serverEnd;
  } const kCases[] = {
      {"standard error closed, input unreadable: the copy error goes nowhere",
       true,
       {},
       e2e::Input::Path("/"),
       false,
       true,
       0,
       "",
       ECONNRESET},
      {"standard output and error closed",
       true,
       {},
       e2e::Input::Bytes("to the server\n"),
       true,
       true,
       0,
       "to the server\n",
       0},
      {"every stream closed in the demo",
       false,
       {"--demo-pipeline"},
       e2e::Input::Closed(),
       true,
       true,
       0,
       "",
       0},
      {"standard error closed, command-line fault",
       false,
       {"--bogus"},
       e2e::Input::Bytes(""),
       false,
       true,
       2,
       "",
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    e2e::SinkServer server;
    std::vector<std::string> args = c.useServer ? e2e::ClientArgs(server) : c.args;
    e2e::RunResult run = e2e::RunClient(
        args, c.in, e2e::RunOptions{.closeStdout = c.closeStdout, .closeStderr = c.closeStderr});
    EXPECT_EQ(run.status, c.status) << run.Summary();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    if (!c.useServer) continue;
    e2e::SinkResult got = server.Wait();
    EXPECT_EQ(got.data, c.serverGets);
    EXPECT_EQ(got.endErrno, c.serverEnd);
  }
}

// A failed transfer whose line waits for a reader of standard error that
// does not come: the server learns of the failure at once, by a reset,
// while the client still waits to write its line; the line and the status
// are what they always are.
TEST(FaultE2ETest, FailureResetsTheServerBeforeWaitingOnStandardError) {
  struct {
    const char* name;
    e2e::Input in;
    std::string serverGets;
    std::string line;
  } const kCases[] = {
      {"input unreadable", e2e::Input::Path("/"), "",
       "copy pipeline: read /dev/stdin: is a directory\n"},
      {"input fails after bytes", e2e::Input::SocketReset("some bytes\n"), "some bytes\n",
       "copy pipeline: read /dev/stdin: connection reset by peer\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    e2e::SinkServer server;
    e2e::SinkResult got;
    bool writingStderr = false;
    auto watch = [&](int pid) {
      got = server.Wait();
      // The session is over; the client is, or is about to be, in its write.
      writingStderr = testsupport::AwaitBlocked(pid, 0, [](const testsupport::blockedCall& call) {
                        return call.number == SYS_write && call.args[0] == 2;
                      }).has_value();
    };
    e2e::RunResult run = e2e::RunClient(e2e::ClientArgs(server), c.in,
                                        e2e::RunOptions{.whileRunning = watch, .stderrFull = true});
    EXPECT_EQ(got.endErrno, ECONNRESET);
    EXPECT_EQ(got.data, c.serverGets);
    EXPECT_TRUE(writingStderr) << "the client was not seen waiting to write standard error";
    EXPECT_EQ(run.status, 0) << run.Summary();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.line);
  }
}

// Where /dev has no null device, a closed standard stream cannot be covered;
// its number would go to the connection (reading the server's bytes as
// input, or sending diagnostics to it), so the client must not start.
TEST(FaultE2ETest, ClosedStandardStreamWithoutNullDeviceRefusesToStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /dev needs a private mount namespace, made as root";
  const std::vector<std::string> hideDev = {
      "unshare", "-m", "--", "sh", "-c", R"(mount -t tmpfs none /dev && exec "$0" "$@")"};
  const auto timeout = std::chrono::seconds(10);
  e2e::RunResult probe = e2e::RunClient({"--help"}, e2e::Input::Bytes(""),
                                        e2e::RunOptions{.timeout = timeout, .launcher = hideDev});
  if (probe.status != 0) GTEST_SKIP() << "cannot hide /dev: " << probe.Summary();

  const std::string why = " is closed and /dev/null cannot be opened: no such file or directory\n";
  struct {
    const char* name;
    e2e::Input in;
    bool closeStdout, closeStderr;
    std::string err;
  } const kCases[] = {
      {"standard input", e2e::Input::Closed(), false, false, "client: standard input" + why},
      {"standard output", e2e::Input::Bytes("data"), true, false, "client: standard output" + why},
      {"standard error, so nothing is said", e2e::Input::Bytes("data"), false, true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    e2e::SinkServer server;
    e2e::RunResult run = e2e::RunClient(e2e::ClientArgs(server), c.in,
                                        e2e::RunOptions{.timeout = timeout,
                                                        .closeStdout = c.closeStdout,
                                                        .closeStderr = c.closeStderr,
                                                        .launcher = hideDev});
    server.Stop();
    e2e::SinkResult got = server.Wait();
    EXPECT_EQ(run.status, 1) << run.Summary();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(got.accepted) << "the client connected";
  }
}

#ifdef TESTSUPPORT_SANITIZED
constexpr const char* kNoAddressSpaceLimit =
    "the sanitizer runtime reserves far more address space than any limit tried here";
#elif defined(CLIENT_EMULATOR)
constexpr const char* kNoAddressSpaceLimit =
    "the client runs under " CLIENT_EMULATOR
    ", whose own address space (the emulator's and the guest's) a limit would measure; under a "
    "low one the emulator hangs instead of failing";
#else
constexpr const char* kNoAddressSpaceLimit = nullptr;
#endif

// The coarse step finds where the client starts at all; the fine one, a
// page, scans upwards from there, since an allocation that fails only in a
// narrow band of limits (a pool made at start-up, a thread's stack) is
// missed otherwise. Success can come and go near the top of such a band, so
// the scan runs on past the first one.
constexpr std::uint64_t kLimitStep = 512 << 10;
constexpr std::uint64_t kFineLimitStep = 4 << 10;
constexpr int kSuccessesToSee = 3;
constexpr std::uint64_t kLimitSpan = std::uint64_t{64} << 20;

e2e::RunOptions addressSpaceLimit(std::uint64_t bytes) {
  return {.launcher = {"prlimit", "--as=" + std::to_string(bytes), "--"}};
}

// The lowest address-space limit, in kLimitStep steps, at which the client
// starts at all (prints its usage); below it the loader fails, which proves
// nothing about the client.
std::optional<std::uint64_t> lowestWorkingLimit() {
  for (std::uint64_t limit = kLimitStep; limit <= kLimitSpan; limit += kLimitStep) {
    e2e::RunResult run =
        e2e::RunClient({"--help"}, e2e::Input::Bytes(""), addressSpaceLimit(limit));
    if (run.status == 0 && run.err.starts_with("Usage")) return limit;
  }
  return std::nullopt;
}

// Whether run is the one allowed way to fail for want of memory.
bool isOutOfMemoryFailure(const e2e::RunResult& run) {
  return run.status == 1 && (run.err == "client: cannot allocate memory\n" ||
                             run.err == "client: resource temporarily unavailable\n");
}

// Under a low address-space limit an allocation (the capture buffer, the
// printer's thread) fails. From the lowest limit at which the client starts,
// up to the third at which it succeeds: every run either succeeds or says
// so in exactly one line with status 1, never aborts; a server never takes
// an orderly end for the complete input unless it got it, and a run whose
// server got the whole input and its end reports nothing else.
TEST(FaultE2ETest, AllocationFailureIsOneLineAndStatus1) {
  if (kNoAddressSpaceLimit != nullptr) GTEST_SKIP() << kNoAddressSpaceLimit;
  std::optional<std::uint64_t> lowest = lowestWorkingLimit();
  if (!lowest) GTEST_SKIP() << "the client does not start under any limit tried (prlimit missing?)";

  const std::string input = e2e::Patterned(256 << 10);
  for (bool demo : {true, false}) {
    SCOPED_TRACE(demo ? "demo" : "TCP mode");
    int failures = 0;
    int successes = 0;
    for (std::uint64_t limit = *lowest - kLimitStep;
         limit <= *lowest + kLimitSpan && successes < kSuccessesToSee; limit += kFineLimitStep) {
      SCOPED_TRACE("address space limit " + std::to_string(limit));
      e2e::SinkServer server({.digestOnly = true});
      std::vector<std::string> args = {"--demo-pipeline"};
      if (!demo) args = e2e::ClientArgs(server);
      e2e::RunResult run = e2e::RunClient(args, e2e::Input::Bytes(input), addressSpaceLimit(limit));
      server.Stop();
      e2e::SinkResult got = server.Wait();
      // Below the lowest limit found the loader itself may fail: that is
      // no run of the client.
      if (run.status == 127) continue;

      EXPECT_EQ(run.signal, 0) << run.Summary();
      EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.Summary();
      const bool succeeded = run.status == 0;
      if (succeeded) {
        ++successes;
        EXPECT_EQ(run.err, "");
      } else {
        ++failures;
        EXPECT_TRUE(isOutOfMemoryFailure(run)) << run.Summary();
      }
      if (!demo && got.accepted) {
        const bool whole = got.endErrno == 0 && got.count == input.size();
        EXPECT_TRUE(whole || got.endErrno == ECONNRESET)
            << "the server took " << got.count << " bytes and end " << got.endErrno
            << " for the whole input";
        EXPECT_EQ(whole, succeeded) << run.Summary();
      }
    }
    EXPECT_EQ(successes, kSuccessesToSee) << "the client failed at nearly every limit tried";
    EXPECT_GT(failures, 0) << "no limit tried made an allocation fail";
  }
}

#ifdef TESTSUPPORT_SANITIZED
constexpr const char* kNoSmallStack =
    "the sanitizer runtime needs far more stack than the limits tried here";
#elif defined(CLIENT_EMULATOR)
constexpr const char* kNoSmallStack =
    "the client runs under " CLIENT_EMULATOR ", whose own stack a limit would measure";
#else
constexpr const char* kNoSmallStack = nullptr;
#endif

// The launcher that runs a command under a stack limit of kib KiB.
std::vector<std::string> underStackLimit(int kib) {
  return {"prlimit", "--stack=" + std::to_string(kib << 10), "--"};
}

// The lowest stack limit, in steps of 4 KiB, at which a program of this
// build that only starts and ends (bare_start) started every one of many
// tries, given the client's command line as its arguments so that its stack
// starts at least as full; nullopt when none up to 64 KiB did. Where the
// stack begins within its first pages is random, so a limit just below what
// the loader needs fails only some starts: one failure in the tries rules a
// limit out.
std::optional<int> bareStartFloorKiB(const std::vector<std::string>& clientArgs) {
  constexpr int kTries = 32;
  for (int kib = 4; kib <= 64; kib += 4) {
    std::vector<std::string> launcher = underStackLimit(kib);
    launcher.emplace_back(BARE_START_PATH);
    bool always = true;
    for (int i = 0; i < kTries && always; ++i) {
      const e2e::RunResult run =
          e2e::RunClient(clientArgs, e2e::Input::Bytes(""), {.launcher = launcher});
      always = run.status == 0;
    }
    if (always) return kib;
  }
  return std::nullopt;
}

// A user may run the client under a small stack limit (ulimit -s): nothing
// large lives on the stack of the forwarding path, the taking in of what
// the server sends included. The limits tried start a margin above the
// lowest at which a bare program of this build starts in this environment
// (the loader's part, which grows with the environment and the arguments):
// the margin is the client's own allowance, its libraries' loading included.
TEST(FaultE2ETest, SmallStackLimitsForwardEveryByte) {
  if (kNoSmallStack != nullptr) GTEST_SKIP() << kNoSmallStack;
  constexpr int kMarginKiB = 4;
  const std::string input = e2e::Patterned(1 << 20);
  e2e::Digest want;
  want.Update(input.data(), input.size());
  // The client's command line is the same for every server but for the
  // port, whose text has the same length.
  std::vector<std::string> sameLength;
  {
    const e2e::SinkServer any;
    sameLength = e2e::ClientArgs(any);
  }
  const std::optional<int> floor = bareStartFloorKiB(sameLength);
  ASSERT_TRUE(floor) << "a bare program of this build does not start under a 64 KiB stack";
  for (const int kib : {*floor + kMarginKiB, *floor + kMarginKiB + 4, *floor + kMarginKiB + 8}) {
    SCOPED_TRACE("stack limit " + std::to_string(kib) + " KiB, a bare start's floor " +
                 std::to_string(*floor) + " KiB");
    e2e::SinkServer server({.digestOnly = true, .echo = true});
    e2e::RunResult run = e2e::RunClient(e2e::ClientArgs(server), e2e::Input::Bytes(input),
                                        {.launcher = underStackLimit(kib)});
    e2e::SinkResult got = server.Wait();

    EXPECT_EQ(run.status, 0) << run.Summary();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(got.endErrno, 0);
    EXPECT_EQ(got.count, input.size());
    EXPECT_EQ(got.digest, want.Value()) << "received bytes differ from the input";
  }
}

// Optimized builds without sanitizers move 4 GiB in seconds; elsewhere the
// big run is opt-in.
#if defined(NDEBUG) && !defined(TESTSUPPORT_SANITIZED)
constexpr bool kBigRunsByDefault = true;
#else
constexpr bool kBigRunsByDefault = false;
#endif

// More than 4 GiB through a pipe: no count on the way may wrap at 32 bits.
// Runs in optimized builds without sanitizers, or wherever VORNEL_BIG_INPUT=1
// is set; VORNEL_BIG_INPUT=0 skips it.
TEST(FaultE2ETest, InputOver4GiBArrivesExactly) {
  const char* env = std::getenv("VORNEL_BIG_INPUT");
  const bool run = env != nullptr ? std::string_view(env) == "1" : kBigRunsByDefault;
  if (!run) GTEST_SKIP() << "slow in this build; set VORNEL_BIG_INPUT=1 to run";
  const std::uint64_t size = (std::uint64_t{4} << 30) + 4097;
  const auto timeout = std::chrono::minutes(15);
  e2e::SinkServer server({.digestOnly = true, .sessionTimeout = timeout});
  e2e::RunResult client = e2e::RunClient(e2e::ClientArgs(server), e2e::Input::Generated(size),
                                         e2e::RunOptions{timeout});
  e2e::SinkResult got = server.Wait(timeout);

  e2e::PatternStream pattern;
  e2e::Digest want;
  std::vector<char> buf(1 << 20);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    pattern.Fill(buf.data(), n);
    want.Update(buf.data(), n);
    left -= n;
  }

  EXPECT_EQ(client.status, 0) << client.Summary();
  EXPECT_EQ(client.out, "");
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(got.endErrno, 0);
  EXPECT_EQ(got.count, size);
  EXPECT_EQ(got.digest, want.Value()) << "received bytes differ from the input";
}

}  // namespace
