// The built client against loopback servers: what reaches the server, what
// the client prints, and how it exits.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_util.h"
#include "testsupport/blocked.h"

namespace {

using namespace std::chrono_literals;

// How long a test waits, while the input is quiet, for what a working client
// does at once: long enough that no load can make a working client miss it.
constexpr std::chrono::seconds kQuietBound{10};

// How the bytes travel: through the kernel, where the input allows it, and
// through the client's memory, as where no descriptor is left for the
// client's own pipes (four in all: the standard streams and the
// connection; what the test's own runner left open is closed first). What
// the user sees must not tell them apart. An emulator and a sanitizer's
// runtime need descriptors of their own, so under one the kernel route
// alone runs (the unit tests refuse each call of it there instead).
struct transferRoute {
  const char* name;
  std::vector<std::string> launcher;
};
const transferRoute kTransferRoutes[] = {
    {"kernel route", {}},
#if !defined(CLIENT_EMULATOR) && !defined(TESTSUPPORT_SANITIZED)
    {"copying route",
     {"bash", "-c",
      R"(for fd in /proc/$$/fd/*; do fd=${fd##*/}; if ((fd > 2)); then eval "exec $fd>&-"; fi; done
         exec prlimit --nofile=4 -- "$@")",
      "bash"}},
#endif
};

// Every case of a table with every route, route by route.
template <typename Case, std::size_t N>
std::vector<std::pair<const Case&, const transferRoute&>> casesByRoute(const Case (&cases)[N]) {
  std::vector<std::pair<const Case&, const transferRoute&>> all;
  for (const transferRoute& r : kTransferRoutes) {
    for (const Case& c : cases) all.emplace_back(c, r);
  }
  return all;
}

// A file holding content, removed when the holder goes.
class tempFile {
 public:
  explicit tempFile(const std::string& content)
      : path_(::testing::TempDir() + "client_e2e_XXXXXX") {
    int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    std::string_view rest(content);
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(rest.empty());
    ::close(fd);
  }
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  ~tempFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Every form of input must reach the server byte for byte, silently, with
// status 0, and the connection must end with an orderly close. Input that
// fails, at once or part way, is one copy error and still status 0; and the
// server, which did not get the whole input, sees a reset, never an orderly
// end.
TEST(ClientE2ETest, InputReachesTheServerWholeOrWithAReset) {
  const std::string overCapture = e2e::Patterned((1 << 20) + 1);
  const std::string before = e2e::Patterned(100000);
  const tempFile file(overCapture);
  struct {
    const char* name;
    e2e::Input in;
    std::string serverGets;
    std::string err{};
    int serverEnd = 0;
  } const kCases[] = {
      {"empty", e2e::Input::Bytes(""), ""},
      {"closed standard input reads as empty", e2e::Input::Closed(), ""},
      {"small", e2e::Input::Bytes("hello, server\n"), "hello, server\n"},
      {"several MiB through a pipe", e2e::Input::Bytes(e2e::Patterned(6 << 20)),
       e2e::Patterned(6 << 20)},
      {"over the 1 MiB capture, from a file", e2e::Input::Path(file.Path()), overCapture},
      {"a directory", e2e::Input::Path("/"), "", "copy pipeline: read /dev/stdin: is a directory\n",
       ECONNRESET},
      {"a socket reset after 100,000 bytes", e2e::Input::SocketReset(before), before,
       "copy pipeline: read /dev/stdin: connection reset by peer\n", ECONNRESET},
      // Never readable, and a read fails at once: no wait for them.
      {"the write end of a pipe", e2e::Input::PipeWriteEnd(), "",
       "copy pipeline: read /dev/stdin: bad file descriptor\n", ECONNRESET},
      {"a listening socket", e2e::Input::ListeningSocket(), "",
       "copy pipeline: read /dev/stdin: transport endpoint is not connected\n", ECONNRESET},
  };
  for (const transferRoute& r : kTransferRoutes) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + r.name);
      e2e::SinkServer server;
      e2e::RunResult run =
          e2e::RunClient(e2e::ClientArgs(server), c.in, e2e::RunOptions{.launcher = r.launcher});
      e2e::SinkResult got = server.Wait();

      EXPECT_EQ(run.status, 0) << run.Summary();
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.err);
      EXPECT_TRUE(got.accepted);
      EXPECT_EQ(got.endErrno, c.serverEnd);
      EXPECT_EQ(got.data.size(), c.serverGets.size());
      EXPECT_TRUE(got.data == c.serverGets) << "received bytes differ from the input";
    }
  }
}

TEST(ClientE2ETest, RefusedConnection) {
  const std::string port = std::to_string(e2e::UnusedPort());
  e2e::RunResult run = e2e::RunClient(
      {"--target-ipv4", "127.0.0.1", "--enc", "none", "--port", port}, e2e::Input::Bytes("data"));
  EXPECT_EQ(run.status, 1) << run.Summary();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "client: dial tcp 127.0.0.1:" + port + ": connect: connection refused\n");
}

// The text of a send on a connection whose server ended its stream and then
// reset it, once the client has taken the end in: what the kernel itself
// reports, whatever the release.
std::string sendErrorAfterEndAndReset() {
  testsupport::loopbackListener listener;
  const testsupport::ownedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(listener.Port()));
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return {};
  }
  testsupport::accepted server = listener.Accept();
  EXPECT_EQ(::shutdown(server.fd.get(), SHUT_WR), 0);
  pollfd end{client.get(), POLLIN, 0};
  char c = 0;
  EXPECT_EQ(::poll(&end, 1, 10000), 1);
  EXPECT_EQ(::recv(client.get(), &c, 1, 0), 0);
  testsupport::lingerZero(server.fd.get());
  server.fd.reset();
  pollfd gone{client.get(), 0, 0};
  EXPECT_EQ(::poll(&gone, 1, 10000), 1);
  if (::send(client.get(), "x", 1, MSG_NOSIGNAL) >= 0) {
    ADD_FAILURE() << "a send on a reset connection succeeded";
    return {};
  }
  std::string text = std::strerror(errno);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A server that goes away mid-stream is one copy error: reported once, the
// client survives the broken pipe and still exits 0. So too when it went
// before the input arrived: the bytes were accepted by the kernel but never
// by the server, and that must be said. One that ends its stream and then
// resets while the input is quiet ends the client at once, with the
// connection's own error, as a send would report it.
TEST(ClientE2ETest, ServerGoneMidStream) {
  const std::string line = "first line\n";
  const std::string afterEndAndReset = sendErrorAfterEndAndReset();
  ASSERT_FALSE(afterEndAndReset.empty());
  bool quietEnded = true;
  const auto awaitExitWhileQuiet = [&](std::uint64_t /*written*/, int pid) {
    if (!e2e::AwaitExit(pid, kQuietBound)) quietEnded = false;
  };
  // The input that must come after the server's orderly close waits for the
  // end of the row's session (the server closes before it reports it).
  e2e::SinkServer* serving = nullptr;
  std::optional<e2e::SinkResult> ended;
  const auto afterServerClosed = [&](std::uint64_t written) {
    if (written == 0) ended = serving->Wait();
  };
  struct {
    const char* name;
    e2e::SinkOptions opts;
    e2e::Input in;
    std::string err{};  // after "write: "; empty for either of a gone server's
  } const kCases[] = {
      {"closes at once", {.closeAtOnce = true}, e2e::Input::Bytes(e2e::Patterned(16 << 20))},
      {"resets after 1 MiB", {.resetAfter = 1 << 20}, e2e::Input::Bytes(e2e::Patterned(16 << 20))},
      {"closed before the input arrived",
       {.closeAtOnce = true},
       e2e::Input::BytesAfter(500ms, "hello")},
      // The server's end came first, so its reset says the pipe is broken;
      // a splice into such a connection raises SIGPIPE, a send does not.
      {"closed in order before MiBs of input arrived",
       {.closeAtOnce = true},
       e2e::Input::Pieces({"", e2e::Patterned(16 << 20)}, afterServerClosed),
       "broken pipe"},
      {"ends its stream, then resets while the input is quiet",
       {.resetAfter = line.size(), .halfClose = true},
       e2e::Input::Pieces({line, "never read\n"}, awaitExitWhileQuiet),
       afterEndAndReset},
  };
  for (const transferRoute& r : kTransferRoutes) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + r.name);
      quietEnded = true;
      e2e::SinkServer server(c.opts);
      serving = &server;
      e2e::RunResult run =
          e2e::RunClient(e2e::ClientArgs(server), c.in, e2e::RunOptions{.launcher = r.launcher});
      e2e::SinkResult got = ended ? *std::exchange(ended, std::nullopt) : server.Wait();

      EXPECT_TRUE(quietEnded) << "the client went on waiting for input";
      EXPECT_EQ(run.status, 0) << run.Summary();
      EXPECT_EQ(run.out, "");
      if (c.err.empty()) {
        EXPECT_TRUE(e2e::IsGoneServerWriteError(run.err, got.peerPort, server)) << run.err;
      } else {
        EXPECT_EQ(run.err, "copy pipeline: write tcp 127.0.0.1:" + std::to_string(got.peerPort) +
                               "->127.0.0.1:" + server.PortText() + ": write: " + c.err + "\n");
      }
    }
  }
}

// A failed transfer whose line cannot be written (standard error on a full
// disk) has been told to nobody: status 1, not the 0 of success, in the demo
// too.
TEST(ClientE2ETest, UnwritableCopyErrorIsNotSuccess) {
  e2e::SinkServer server;
  e2e::RunResult run = e2e::RunClient(e2e::ClientArgs(server), e2e::Input::Path("/"),
                                      e2e::RunOptions{.stderrPath = "/dev/full"});
  e2e::SinkResult got = server.Wait();
  EXPECT_EQ(run.status, 1) << run.Summary();
  EXPECT_EQ(got.endErrno, ECONNRESET);

  e2e::RunResult demo = e2e::RunClient({"--demo-pipeline"}, e2e::Input::Path("/"),
                                       e2e::RunOptions{.stderrPath = "/dev/full"});
  EXPECT_EQ(demo.status, 1) << demo.Summary();
}

// What the client itself wrote to standard error. An emulator running the
// client reports a signal that dumps core in a line of its own there.
std::string ownLines(const std::string& err) {
#ifdef CLIENT_EMULATOR
  std::string own;
  std::size_t pos = 0;
  while (pos < err.size()) {
    const std::size_t end = std::min(err.find('\n', pos), err.size() - 1) + 1;
    const std::string_view line(err.data() + pos, end - pos);
    if (!line.starts_with("qemu: ")) own += line;
    pos = end;
  }
  return own;
#else
  return err;
#endif
}

// Whether the client is blocked in a wait for readiness with no time-out (a
// poll's -1, a ppoll's null time, both the third argument), as it is while
// it waits for the server's end and for nothing else.
bool waitsWithoutTimeOut(int pid) {
  const std::optional<testsupport::blockedCall> call = testsupport::BlockedIn(pid);
  if (!call) return false;
  const std::uint64_t timeout = call->args[2];
  return timeout == 0 || timeout == 0xffffffffu || timeout == ~std::uint64_t{0};
}

// The process ended by a signal part way through its input: the connection
// is reset, so that the server cannot take the part for the whole input.
// Ended while it waits for the server's end, once the server has taken in
// the whole input and its end: the stream is complete, so nothing is reset,
// and what the server then sends is taken by the kernel like any write.
TEST(ClientE2ETest, SignalResetsOnlyAnIncompleteStream) {
  // No core file from SIGQUIT in the test's directory.
  const rlimit noCore{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
  const std::string before = e2e::Patterned(100000);
  struct {
    int sig;
    bool complete;
  } const kCases[] = {
      {SIGINT, false},  {SIGTERM, false}, {SIGHUP, false},
      {SIGQUIT, false}, {SIGKILL, false}, {SIGINT, true},
  };
  for (const auto& byRoute : casesByRoute(kCases)) {
    // Named, not bound: a lambda below takes it.
    const auto& c = byRoute.first;
    const transferRoute& r = byRoute.second;
    SCOPED_TRACE(std::string(::strsignal(c.sig)) +
                 (c.complete ? " while waiting for the server's end" : " part way") + ", " +
                 r.name);
#ifdef CLIENT_EMULATOR
    // What the client waits in is the emulator's call, with its arguments.
    if (c.complete) continue;
#endif
    e2e::SinkServer server({.farewell = c.complete ? "bye\n" : ""});
    bool signalled = false;
    auto signalOnceArrived = [&](int pid) {
      const auto deadline = std::chrono::steady_clock::now() + e2e::kTimeout / 2;
      auto ready = [&] {
        if (!c.complete) return server.Received() >= before.size();
        return server.ClientEnded() && waitsWithoutTimeOut(pid);
      };
      while (!(signalled = ready()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      ::kill(pid, c.sig);
      // The server's reply goes out once the client is gone.
      if (c.complete && e2e::AwaitExit(pid, 10s)) server.Stop();
    };
    // Part way, the rest of the input is still to come when the signal arrives.
    e2e::RunResult run = e2e::RunClient(
        e2e::ClientArgs(server), c.complete ? e2e::Input::Bytes(before) : e2e::Input::Held(before),
        e2e::RunOptions{.whileRunning = signalOnceArrived, .launcher = r.launcher});
    e2e::SinkResult got = server.Wait();

    EXPECT_TRUE(signalled) << "the client never got so far; " << run.Summary();
    EXPECT_EQ(run.signal, c.sig) << run.Summary();
    EXPECT_EQ(ownLines(run.err), "");
    EXPECT_EQ(got.count, before.size());
    EXPECT_EQ(got.endErrno, c.complete ? 0 : ECONNRESET);
    if (c.complete) {
      EXPECT_EQ(got.farewellErrno, 0) << std::strerror(got.farewellErrno);
    }
  }
}

// A server that greets and reads slowly. Were the client to close with the
// greeting unread, the kernel would reset the connection and drop the input
// still queued for sending, while the client exits 0.
TEST(ClientE2ETest, GreetingServerLosesNothing) {
  const std::string input = e2e::Patterned(20 << 20);
  e2e::SinkServer server({.greeting = std::string(64, 'g'), .rcvbuf = 16384, .readSize = 4096});
  e2e::RunResult run = e2e::RunClient(e2e::ClientArgs(server), e2e::Input::Bytes(input));
  e2e::SinkResult got = server.Wait();

  EXPECT_EQ(run.status, 0) << run.Summary();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(got.endErrno, 0) << "the client reset the connection";
  EXPECT_EQ(got.data.size(), input.size());
  EXPECT_TRUE(got.data == input) << "received bytes differ from the input";
}

// Servers that send while the client sends, or after its last write. The
// last writes return once the kernel has queued the bytes; were the client to
// close then, a server byte arriving after the close would make the kernel
// reset the connection and drop what was still queued, while the client
// exits 0 with nothing said. And servers that write back while they read,
// waiting for room in their own writes before reading on: were the client to
// leave what they send unread, both would wait in their writes for ever.
TEST(ClientE2ETest, ServersThatSendGetEveryByte) {
  // Small enough for the kernel to queue all of it before the server reads;
  // and large enough to fill every buffer on the way, both ways.
  const std::string small = e2e::Patterned(2 << 20);
  const std::string large = e2e::Patterned(20 << 20);
  struct {
    const char* name;
    e2e::SinkOptions opts;
    const std::string& input;
  } const kServers[] = {
      {"replies after a second, then reads",
       {.greeting = "OK\n", .greetingDelay = 1s, .digestOnly = true},
       small},
      {"reads about 6 MB/s, sends a heartbeat",
       {.digestOnly = true, .readRate = 6000000, .heartbeat = "ping\n", .heartbeatEvery = 150ms},
       small},
      {"sends while it reads at about 20 MB/s",
       {.digestOnly = true, .readRate = 20000000, .talk = true},
       small},
      {"echoes every piece", {.digestOnly = true, .echo = true}, large},
      {"sends 8 MiB after 10 MB", {.digestOnly = true, .burstAfter = 10000000}, large},
      {"sends 8 MiB before it reads",
       {.greeting = std::string(8 << 20, 'g'), .digestOnly = true},
       small},
  };
  for (const auto& s : kServers) {
    const tempFile file(s.input);
    e2e::Digest want;
    want.Update(s.input.data(), s.input.size());
    struct {
      const char* name;
      e2e::Input in;
    } const kInputs[] = {
        {"from a file", e2e::Input::Path(file.Path())},
        {"through a pipe", e2e::Input::Bytes(s.input)},
    };
    for (const transferRoute& r : kTransferRoutes) {
      for (const auto& i : kInputs) {
        SCOPED_TRACE(std::string(s.name) + ", input " + i.name + ", " + r.name);
        e2e::SinkServer server(s.opts);
        e2e::RunResult run =
            e2e::RunClient(e2e::ClientArgs(server), i.in, e2e::RunOptions{.launcher = r.launcher});
        e2e::SinkResult got = server.Wait();

        EXPECT_EQ(run.status, 0) << run.Summary();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(got.endErrno, 0) << "the connection did not end with an orderly close";
        EXPECT_EQ(got.count, s.input.size());
        EXPECT_EQ(got.digest, want.Value()) << "received bytes differ from the input";
      }
    }
  }
}

// Whatever the input's kind and rhythm, each wait for it takes in what the
// server sends: against a server that sends 8 MiB before it reads anything
// (as a blocking write does), the input written so far reaches the server
// while the input is still open and quiet, and then the rest and the
// orderly end follow; a server that resets while the input is quiet ends
// the client then, with the copy line. Quiet means: until that has
// happened, or for kQuietBound.
TEST(ClientE2ETest, EveryWaitForInputTakesInWhatTheServerSends) {
  using Channel = e2e::Input::Channel;
  const std::vector<std::string> lines = {"first line\n", "second line\n", "last line\n"};
  const std::string after = "after the pause\n";
  const auto block = [&](std::size_t n) {
    return std::vector<std::string>{e2e::Patterned(n), after};
  };
  // The capture's ring holds 1 MiB and one chunk, 1,081,344 bytes: the read
  // that ends there ends exactly at the wrap, filling the shorter room.
  std::vector<std::string> toTheWrap(1081, std::string(1000, 'w'));
  toTheWrap.emplace_back(344, 'w');
  toTheWrap.push_back(after);
  struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::uint64_t> quietAt;  // counts written where the input is quiet
    std::size_t queued = 0;              // pieces in the channel before the client starts
    Channel channel = Channel::kPipe;
    bool nonBlocking = false;
  } const kInputs[] = {
      {"lines one at a time", lines, {11, 23, 33}},
      {"32 KiB queued", block(32 << 10), {32 << 10}, 1},
      {"64 KiB queued", block(64 << 10), {64 << 10}, 1},
      {"128 KiB queued", block(128 << 10), {128 << 10}, 1},
      {"in 1000-byte writes to the capture's wrap", toTheWrap, {1081344}},
      {"a FIFO, 64 KiB queued", block(64 << 10), {64 << 10}, 1, Channel::kFifo},
      {"a terminal, lines one at a time", lines, {11, 23, 33}, 0, Channel::kTerminal},
      {"a pipe left non-blocking, 64 KiB queued",
       block(64 << 10),
       {64 << 10},
       1,
       Channel::kPipe,
       true},
  };
  for (const auto& byRoute : casesByRoute(kInputs)) {
    const auto& i = byRoute.first;
    const transferRoute& r = byRoute.second;
    std::string all;
    for (const std::string& p : i.pieces) all += p;
    for (const bool resets : {false, true}) {
      SCOPED_TRACE(std::string(i.name) + (resets ? ", server resets" : ", server sends first") +
                   ", " + r.name);
      e2e::SinkOptions opts;
      if (resets) {
        opts.resetAfter = i.quietAt.front();
      } else {
        opts.greeting = std::string(8 << 20, 'g');
      }
      e2e::SinkServer server(opts);
      std::vector<std::uint64_t> late;
      const auto quiet = [&](std::uint64_t written, int pid) {
        if (std::find(i.quietAt.begin(), i.quietAt.end(), written) == i.quietAt.end()) return;
        // Once the client has ended, the rest of the input goes nowhere.
        if (resets && written != i.quietAt.front()) return;
        bool happened = false;
        if (resets) {
          happened = e2e::AwaitExit(pid, kQuietBound);
        } else {
          const auto deadline = std::chrono::steady_clock::now() + kQuietBound;
          while (!(happened = server.Received() >= written) &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
          }
        }
        if (!happened) late.push_back(written);
      };
      const e2e::Input in = e2e::Input::pieces{.list = i.pieces,
                                               .afterEach = quiet,
                                               .channel = i.channel,
                                               .queued = i.queued,
                                               .nonBlocking = i.nonBlocking};
      e2e::RunResult run =
          e2e::RunClient(e2e::ClientArgs(server), in, e2e::RunOptions{.launcher = r.launcher});
      e2e::SinkResult got = server.Wait();

      EXPECT_TRUE(late.empty()) << "the input up to byte " << late.front() << " was quiet, and "
                                << (resets ? "the client went on waiting"
                                           : "the server had not received it");
      EXPECT_EQ(run.status, 0) << run.Summary();
      EXPECT_EQ(run.out, "");
      if (resets) {
        EXPECT_TRUE(e2e::IsGoneServerWriteError(run.err, got.peerPort, server)) << run.err;
        EXPECT_EQ(got.count, i.quietAt.front());
      } else {
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(got.endErrno, 0) << "the connection did not end with an orderly close";
        EXPECT_EQ(got.data.size(), all.size());
        EXPECT_TRUE(got.data == all) << "received bytes differ from the input";
      }
    }
  }
}

// A terminal that hangs up while the client waits for it (not the client's
// controlling terminal, so no signal comes) is a broken input, not its end:
// the server gets the line typed before and a reset.
TEST(ClientE2ETest, TerminalThatHangsUpIsAnInputError) {
  const std::string line = std::string(99, 't') + "\n";
  e2e::SinkServer server;
  bool arrived = false;
  const auto untilArrived = [&](std::uint64_t written, int /*pid*/) {
    const auto deadline = std::chrono::steady_clock::now() + kQuietBound;
    while (!(arrived = server.Received() >= written) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  };
  const e2e::Input in = e2e::Input::pieces{.list = {line},
                                           .afterEach = untilArrived,
                                           .channel = e2e::Input::Channel::kTerminal,
                                           .hangUp = true};
  e2e::RunResult run = e2e::RunClient(e2e::ClientArgs(server), in);
  e2e::SinkResult got = server.Wait();

  EXPECT_TRUE(arrived) << "the line never reached the server";
  EXPECT_EQ(run.status, 0) << run.Summary();
  EXPECT_EQ(run.err, "copy pipeline: read /dev/stdin: input/output error\n");
  EXPECT_EQ(got.data, line);
  EXPECT_EQ(got.endErrno, ECONNRESET);
}

// A server that sends without pause up to the moment the client ends. Bytes
// of its that arrive while the client closes must not turn the end into a
// reset: the server reads every byte and then the orderly end, run after
// run (a race, so it is tried many times).
TEST(ClientE2ETest, ServerTalkingWhileTheClientEndsGetsTheEnd) {
  const std::string input = e2e::Patterned(1 << 20);
  e2e::Digest want;
  want.Update(input.data(), input.size());
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    e2e::SinkServer server({.digestOnly = true, .talk = true});
    e2e::RunResult run = e2e::RunClient(e2e::ClientArgs(server), e2e::Input::Bytes(input));
    e2e::SinkResult got = server.Wait();

    ASSERT_EQ(run.status, 0) << run.Summary();
    ASSERT_EQ(run.err, "");
    ASSERT_EQ(got.endErrno, 0) << "the server got " << got.count << " bytes and then a reset";
    ASSERT_EQ(got.count, input.size());
    ASSERT_EQ(got.digest, want.Value());
  }
}

}  // namespace
