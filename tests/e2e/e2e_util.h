#ifndef CLIENT_E2E_UTIL_H_
#define CLIENT_E2E_UTIL_H_

// Helpers for end-to-end tests: run the built client as a child process and
// talk to it through a loopback server. Everything waits a bounded time; a
// timeout is reported as a test failure (never a hang).

#include <spawn.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testsupport/loopback.h"
#include "testsupport/testsupport.h"

namespace e2e {

inline constexpr std::chrono::seconds kTimeout{60};

// What the client gets as standard input.
struct Input {
  enum class Kind {
    kBytes,
    kPath,
    kClosed,
    kGenerated,
    kHeld,
    kSocketReset,
    kPieces,
    kPipeWriteEnd,
    kListeningSocket
  };
  // What carries Pieces to the client.
  enum class Channel { kPipe, kFifo, kTerminal };
  // These bytes through a pipe, fed by a thread, then end of file.
  static Input Bytes(std::string data) { return {Kind::kBytes, std::move(data)}; }
  // These bytes through a pipe that then stays open, with no end of file,
  // until the client has ended.
  static Input Held(std::string data) { return {Kind::kHeld, std::move(data)}; }
  // These bytes through a TCP connection on loopback that is reset once the
  // client's side has them all, so that the next read fails.
  static Input SocketReset(std::string data) { return {Kind::kSocketReset, std::move(data)}; }
  // The first n bytes of the PatternStream sequence through a pipe, made as
  // they are fed: for inputs too large to hold in memory.
  static Input Generated(std::uint64_t n) { return {Kind::kGenerated, {}, n}; }
  // The file or directory at path, opened read-only.
  static Input Path(std::string path) { return {Kind::kPath, std::move(path)}; }
  // Descriptor 0 closed when the client starts.
  static Input Closed() { return {Kind::kClosed, {}}; }
  // These bytes through a pipe, written only after the pause, then end of file.
  static Input BytesAfter(std::chrono::milliseconds pause, std::string data) {
    return {Kind::kBytes, std::move(data), 0, pause};
  }
  // These pieces through a pipe (or the channel set), one write each, then
  // the end of the input. After each write, afterEach is called with the
  // count written so far and the client's process id, on the feeding
  // thread; the next piece waits for it to return, which it must well
  // within the run's timeout.
  static Input Pieces(std::vector<std::string> pieces,
                      std::function<void(std::uint64_t written, int pid)> afterEach) {
    Input in{Kind::kPieces, {}};
    in.pieces = std::move(pieces);
    in.afterEach = std::move(afterEach);
    return in;
  }
  // The same, for a callback that needs no process id.
  static Input Pieces(std::vector<std::string> pieces,
                      std::function<void(std::uint64_t written)> afterEach) {
    return Pieces(std::move(pieces),
                  [afterEach = std::move(afterEach)](std::uint64_t written, int /*pid*/) {
                    afterEach(written);
                  });
  }
  // The write end of a pipe, whose other end stays open until the client has
  // ended: never readable, and every read fails.
  static Input PipeWriteEnd() { return {Kind::kPipeWriteEnd, {}}; }
  // A listening TCP socket on loopback.
  static Input ListeningSocket() { return {Kind::kListeningSocket, {}}; }

  Kind kind;
  std::string value;
  std::uint64_t size = 0;
  std::chrono::milliseconds pause{};  // before the first byte of a pipe
  bool nonBlocking = false;           // the client's end of a pipe is O_NONBLOCK
  std::vector<std::string> pieces{};
  std::function<void(std::uint64_t written, int pid)> afterEach{};
  // Pieces only: the channel; a FIFO is opened by its name and unlinked
  // before the client starts, and a terminal is one in canonical mode
  // whose controlling side stays open until the client has ended.
  Channel channel = Channel::kPipe;
  // Pieces only: how many of the first pieces are in the channel (a pipe or
  // a FIFO, made large enough) before the client starts.
  std::size_t queued = 0;
  // Pieces through a terminal only: the input ends with a hang-up (the
  // controlling side closed) instead of Ctrl-D.
  bool hangUp = false;
};

// What else RunClient sets up around the client.
struct RunOptions {
  std::chrono::milliseconds timeout = kTimeout;
  bool closeStdout = false;  // descriptor 1 closed when the client starts
  bool closeStderr = false;  // descriptor 2 closed when the client starts
  // Descriptor 1 or 2 opened for writing on this file ("/dev/full", say)
  // instead of the pipe that RunResult::out or err comes from.
  std::string stdoutPath{};
  std::string stderrPath{};
  // Called on a thread of its own with the client's process id once it has
  // started; joined before the client is reaped, so the id names the client
  // throughout. It must return well within the timeout.
  std::function<void(int pid)> whileRunning{};
  // Standard output and standard error are pipes in packet mode (O_DIRECT):
  // each read takes what one write of the client put in, and every read is
  // listed in RunResult::reads.
  bool packetPipes = false;
  // With packetPipes: standard output holds one packet at a time, so that
  // the client's write of a line cannot end before the test has read the
  // line before it.
  bool oneLineStdout = false;
  // Standard error is a pipe filled to the brim before the client starts,
  // and nothing reads either output until whileRunning has returned, so
  // that a write to standard error waits until then. RunResult::err holds
  // what the client wrote, without the filling.
  bool stderrFull = false;
  // A command that ends by running the client, given before the client's
  // path and arguments ("prlimit", "--as=N", say). Looked up in PATH.
  std::vector<std::string> launcher{};
};

// posix_spawn's file actions, destroyed however the scope is left.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// One read from the client's standard output (fd 1) or error (fd 2).
struct OutputRead {
  int fd = 0;
  std::chrono::steady_clock::time_point before;  // taken just before the read
  std::string text;
};

struct RunResult {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  int status = -1;  // exit status, -1 unless the client exited
  int signal = 0;   // terminating signal, 0 unless the client was killed
  bool timedOut = false;
  std::vector<OutputRead> reads;  // with RunOptions::packetPipes only

  // "status 0, stderr \"...\"" and the like, for failure messages.
  std::string Summary() const;
};

// Runs the built client (CLIENT_PATH) with args after the program name and
// waits for it to end. On timeout the client is killed with SIGKILL and the
// test fails. The client starts with the default action for every signal and
// no signal blocked, whatever the test process has set.
RunResult RunClient(const std::vector<std::string>& args, const Input& in,
                    std::chrono::milliseconds timeout = kTimeout);
RunResult RunClient(const std::vector<std::string>& args, const Input& in, const RunOptions& opts);

// How a SinkServer treats its one connection.
struct SinkOptions {
  // Sent right after accepting (after greetingDelay), before anything is
  // read, waiting for room as a blocking write would.
  std::string greeting{};
  std::chrono::milliseconds greetingDelay{};  // a pause after accepting, before anything else
  bool closeAtOnce = false;                   // close after the greeting, reading nothing
  std::optional<std::size_t> resetAfter{};    // read this many bytes, then reset
  bool neverRead = false;                     // hold the connection unread until stopped
  int rcvbuf = 0;                             // SO_RCVBUF when > 0; small slows the sender
  std::size_t readSize = 65536;               // largest single receive
  bool digestOnly = false;                    // count and digest what arrives, keep no data
  std::size_t readRate = 0;                   // bytes per second taken in at most; 0: no limit
  std::string heartbeat{};                    // sent every heartbeatEvery while reading
  std::chrono::milliseconds heartbeatEvery{500};
  bool talk = false;  // sends without pause while reading, as room allows
  bool echo = false;  // sends back every piece it reads before reading on
  // Once this many bytes have arrived, sends burstSize bytes before reading on.
  std::optional<std::size_t> burstAfter{};
  std::size_t burstSize = 8 << 20;
  std::chrono::milliseconds sessionTimeout = kTimeout;  // the session ends by then at the latest
  bool halfClose = false;  // ends its own stream after the greeting, and goes on
  // Once the client's stream has ended, the session waits for Stop() and
  // then sends these bytes before it ends (SinkResult::farewellErrno).
  std::string farewell{};
};

struct SinkResult {
  bool accepted = false;
  int peerPort = 0;          // the client's local port
  std::string data;          // every byte received, in order (none kept when digestOnly)
  std::uint64_t count = 0;   // bytes received
  std::uint64_t digest = 0;  // Digest of the bytes received, when digestOnly
  // How reading ended: 0 at an orderly end of stream, the errno of a failed
  // receive (ECONNRESET: the client reset the connection), ETIMEDOUT at the
  // deadline, -1 when the options stopped reading first.
  int endErrno = -1;
  // How the send of SinkOptions::farewell ended: 0 when the kernel took it,
  // else its errno; -1 when it was not tried.
  int farewellErrno = -1;
};

// A TCP server on 127.0.0.1 with a kernel-chosen port that accepts one
// connection on its own thread and treats it as the options say. The
// session ends at the options' sessionTimeout at the latest.
class SinkServer {
 public:
  explicit SinkServer(SinkOptions opts = {});
  ~SinkServer();  // stops the session and joins the thread
  SinkServer(const SinkServer&) = delete;
  SinkServer& operator=(const SinkServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  // Bytes received so far; safe from any thread while the session runs.
  std::uint64_t Received() const { return received_.load(); }
  // Whether the client's stream has ended in order; safe from any thread.
  bool ClientEnded() const { return clientEnded_.load(); }

  // Waits (bounded) for the session to end and returns what it saw. Call
  // once. A session still running at the timeout is stopped and fails the test.
  SinkResult Wait(std::chrono::milliseconds timeout = kTimeout);

  // Ends the session once nothing is left to take in: a connection waiting
  // to be accepted is still served, and what has arrived is still read. For
  // a client that may have ended without connecting.
  void Stop() const;

 private:
  SinkResult serve(SinkOptions opts);

  testsupport::loopbackListener listener_;
  int stopFd_ = -1;  // an eventfd: readable once the session must end
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::future<SinkResult> result_;
  std::atomic<bool> clientEnded_{false};
};

// The demo's last lines, after the received-chunk lines of a complete input.
inline constexpr std::string_view kDemoReleaseLines =
    "destroyed buffers; waiting for GC demo...\n"
    "GC demo finished\n";

// The demo's standard output split into its received-chunk lines and what
// follows them.
struct DemoOutput {
  std::string bytes;  // every chunk's bytes, in order
  int lines = 0;      // received-chunk lines
  std::string tail;   // everything from the first line that is no chunk line on
  // The first chunk line that does not show 1 to 16 bytes, or whose quoted
  // part is not the quoting of exactly the bytes its hex part shows, and what
  // is wrong with it; empty when every chunk line is sound.
  std::string fault;
};
DemoOutput ParseDemoOutput(const std::string& out);

// The command line that forwards standard input to server in plain TCP.
std::vector<std::string> ClientArgs(const SinkServer& server);

// Whether err is the one line the client prints when the server it was
// writing to (as the client's local port clientPort) went away: a reset or a
// broken pipe, depending on how far the kernel got.
bool IsGoneServerWriteError(const std::string& err, int clientPort, const SinkServer& server);

// The call that thread tid (by default the first) of process pid is blocked
// in, as /proc shows it: its number and its six arguments. nullopt while the
// thread runs, or once it is gone.
struct BlockedCall {
  long number = -1;
  std::uint64_t args[6] = {};
};
std::optional<BlockedCall> BlockedIn(int pid, int tid = 0);

// Waits until child process pid has ended, at most for timeout; whether it
// did. A child already reaped (by the thread that runs it) has ended too.
bool AwaitExit(int pid, std::chrono::milliseconds timeout);

// A port on 127.0.0.1 that nothing listens on: bound, noted and released.
std::uint16_t UnusedPort();

using testsupport::Patterned;

// A long sequence of the same kind as Patterned, made piece by piece and fast
// enough for gigabytes.
class PatternStream {
 public:
  void Fill(char* p, std::size_t n);

 private:
  std::uint64_t state_ = 0x9e3779b97f4a7c15u;
  std::uint64_t word_ = 0;
  int left_ = 0;  // bytes of word_ not handed out yet
};

// An order-sensitive 64-bit digest of a byte sequence, fed in pieces of any
// size: equal sequences give equal values however they were cut.
class Digest {
 public:
  void Update(const char* p, std::size_t n);
  std::uint64_t Value() const;

 private:
  std::uint64_t h_ = 0xcbf29ce484222325u;
  std::uint64_t word_ = 0;
  int have_ = 0;  // bytes collected in word_
};

}  // namespace e2e

#endif  // CLIENT_E2E_UTIL_H_
