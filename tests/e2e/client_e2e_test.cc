// The built client against loopback servers: what reaches the server, what
// the client prints, and how it exits.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "e2e_util.h"

namespace {

using namespace std::chrono_literals;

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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    e2e::SinkServer server;
    e2e::RunResult run = e2e::RunClient(e2e::ClientArgs(server), c.in);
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

TEST(ClientE2ETest, RefusedConnection) {
  const std::string port = std::to_string(e2e::UnusedPort());
  e2e::RunResult run = e2e::RunClient(
      {"--target-ipv4", "127.0.0.1", "--enc", "none", "--port", port}, e2e::Input::Bytes("data"));
  EXPECT_EQ(run.status, 1) << run.Summary();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "client: dial tcp 127.0.0.1:" + port + ": connect: connection refused\n");
}

// A server that goes away mid-stream is one copy error: reported once, the
// client survives the broken pipe and still exits 0.
TEST(ClientE2ETest, ServerGoneMidStream) {
  struct {
    const char* name;
    e2e::SinkOptions opts;
  } const kCases[] = {
      {"closes at once", {.closeAtOnce = true}},
      {"resets after 1 MiB", {.resetAfter = 1 << 20}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    e2e::SinkServer server(c.opts);
    e2e::RunResult run =
        e2e::RunClient(e2e::ClientArgs(server), e2e::Input::Bytes(e2e::Patterned(16 << 20)));
    e2e::SinkResult got = server.Wait();

    EXPECT_EQ(run.status, 0) << run.Summary();
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(e2e::IsGoneServerWriteError(run.err, got.peerPort, server)) << run.err;
  }
}

// The server closed before the input arrived: the bytes were accepted by the
// kernel but never by the server, and that must be said.
TEST(ClientE2ETest, InputAfterServerClosedIsReported) {
  e2e::SinkServer server({.closeAtOnce = true});
  e2e::RunResult run =
      e2e::RunClient(e2e::ClientArgs(server), e2e::Input::BytesAfter(500ms, "hello"));
  e2e::SinkResult got = server.Wait();

  EXPECT_EQ(run.status, 0) << run.Summary();
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(e2e::IsGoneServerWriteError(run.err, got.peerPort, server)) << run.err;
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
  const std::optional<e2e::BlockedCall> call = e2e::BlockedIn(pid);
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
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(::strsignal(c.sig)) +
                 (c.complete ? " while waiting for the server's end" : " part way"));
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
        e2e::RunOptions{.whileRunning = signalOnceArrived});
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
    for (const auto& i : kInputs) {
      SCOPED_TRACE(std::string(s.name) + ", input " + i.name);
      e2e::SinkServer server(s.opts);
      e2e::RunResult run = e2e::RunClient(e2e::ClientArgs(server), i.in);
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

// Input that comes a line at a time, to a server that sends 8 MiB before it
// reads anything and sends them as a blocking write would: each line reaches
// the server while the input is still open and quiet, since the client takes
// the server's bytes in while it waits for input too. Then the rest of the
// input and the orderly end follow.
TEST(ClientE2ETest, QuietInputDoesNotHoldUpAServerThatSendsFirst) {
  const std::vector<std::string> lines = {"first line\n", "second line\n", "last line\n"};
  e2e::SinkServer server({.greeting = std::string(8 << 20, 'g')});
  std::vector<std::uint64_t> late;
  // Bounded for a loaded machine: a client that leaves the server's bytes
  // unread while it waits for input never lets a line through before the end.
  const auto untilArrived = [&](std::uint64_t written) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.Received() < written && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (server.Received() < written) late.push_back(written);
  };
  e2e::RunResult run =
      e2e::RunClient(e2e::ClientArgs(server), e2e::Input::Pieces(lines, untilArrived));
  e2e::SinkResult got = server.Wait();

  EXPECT_TRUE(late.empty()) << "the server had not read the line ending at byte " << late.front()
                            << " while the input was open";
  EXPECT_EQ(run.status, 0) << run.Summary();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(got.endErrno, 0) << "the connection did not end with an orderly close";
  EXPECT_EQ(got.data, lines[0] + lines[1] + lines[2]);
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
