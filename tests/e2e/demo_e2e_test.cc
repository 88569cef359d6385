// The built client in demo mode: what it prints for its standard input, how
// it ends, and that it checks no target or acknowledgement first.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_util.h"

namespace {

constexpr std::string_view kReleaseLines = e2e::kDemoReleaseLines;

// 40 bytes in one write: text, NUL, ff, a no-break space, two- and
// three-byte characters, quote and backslash. However the bytes are grouped,
// every line must show its own bytes both ways, and the lines together the
// whole input, then the end and release lines.
TEST(DemoE2ETest, BinaryInputIsShownInChunksOfAtMost16Bytes) {
  // One literal, its length given for the NUL: gcc 12 at -O1 takes a chain
  // of string concatenations for an overflow (-Warray-bounds).
  constexpr char kBytes[] =
      "hi\n\0\xff\xc2\xa0"
      "caf\xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c \"q\\\" \x7f\t0123456789abc";
  const std::string input(kBytes, sizeof kBytes - 1);
  ASSERT_EQ(input.size(), 40u);
  const e2e::RunResult r = e2e::RunClient({"--demo-pipeline"}, e2e::Input::Bytes(input));
  EXPECT_EQ(r.status, 0) << r.Summary();
  EXPECT_EQ(r.err, "");
  const e2e::DemoOutput got = e2e::ParseDemoOutput(r.out);
  EXPECT_EQ(got.fault, "");
  EXPECT_GE(got.lines, 3);
  EXPECT_TRUE(got.bytes == input) << "bytes lost, duplicated or reordered";
  EXPECT_EQ(got.tail, "forwarder recv EOF\n" + std::string(kReleaseLines));
}

// Far more than the 4096-byte queue, so the copy waits for the printer
// many times over.
TEST(DemoE2ETest, LargeInputArrivesWhole) {
  const std::string input = e2e::Patterned(1 << 20);
  const e2e::RunResult r = e2e::RunClient({"--demo-pipeline"}, e2e::Input::Bytes(input));
  EXPECT_EQ(r.status, 0) << r.Summary();
  EXPECT_EQ(r.err, "");
  const e2e::DemoOutput got = e2e::ParseDemoOutput(r.out);
  EXPECT_EQ(got.fault, "");
  EXPECT_EQ(got.bytes.size(), input.size());
  EXPECT_TRUE(got.bytes == input) << "bytes lost, duplicated or reordered";
  EXPECT_EQ(got.tail, "forwarder recv EOF\n" + std::string(kReleaseLines));
}

// With empty input the demo prints only the end and the release lines, the
// release lines at least two seconds apart. It is meant to run before and
// instead of any target or encryption check, so a bad target and a missing
// --enc must not stop it. Counted from the read of the first release line,
// the pause could come out short by however late that read was. With room
// for one line in standard output, the client's write of the first release
// line cannot end before the read that took the line before it, so counting
// from that read never gives less than the client paused.
TEST(DemoE2ETest, ReleaseLinesAreTwoSecondsApart) {
  const e2e::RunResult r =
      e2e::RunClient({"--target-ipv4", "300.1.2.3", "--demo-pipeline"}, e2e::Input::Bytes(""),
                     e2e::RunOptions{.packetPipes = true, .oneLineStdout = true});
  EXPECT_EQ(r.status, 0) << r.Summary();
  EXPECT_EQ(r.out, "forwarder recv EOF\n" + std::string(kReleaseLines));
  EXPECT_EQ(r.err, "");
  std::vector<e2e::OutputRead> out;
  std::copy_if(r.reads.begin(), r.reads.end(), std::back_inserter(out),
               [](const e2e::OutputRead& rd) { return rd.fd == 1; });
  const auto lineAt = [&out](std::string_view start) {
    return std::find_if(out.begin(), out.end(),
                        [start](const e2e::OutputRead& rd) { return rd.text.starts_with(start); });
  };
  const auto announced = lineAt("destroyed buffers; waiting for GC demo...");
  const auto finished = lineAt("GC demo finished");
  ASSERT_NE(announced, out.end());
  ASSERT_NE(announced, out.begin());
  ASSERT_NE(finished, out.end());
  const auto paused = finished->before - std::prev(announced)->before;
  EXPECT_GE(paused, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(paused).count() << " ms";
}

// Each line reaches its stream in one write, so that lines stay whole when
// the demo shares a stream with another writer (2>&1). Through pipes in
// packet mode every read is one write, and it must be exactly one line. The
// runs are independent, so they run side by side.
TEST(DemoE2ETest, EachLineIsOneWrite) {
  const struct {
    const char* name;
    e2e::Input in;
    const char* err;
    const char* out;  // the whole of standard output, when it is known
  } kCases[] = {
      {"binary input", e2e::Input::Bytes(e2e::Patterned(100)), "", nullptr},
      {"a directory as input", e2e::Input::Path("/"),
       "copy pipeline: read /dev/stdin: is a directory\n", "forwarder recv EOF\n"},
  };
  std::vector<std::future<e2e::RunResult>> runs;
  for (const auto& c : kCases) {
    runs.push_back(std::async(std::launch::async, [&c] {
      return e2e::RunClient({"--demo-pipeline"}, c.in, e2e::RunOptions{.packetPipes = true});
    }));
  }
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.name);
    const e2e::RunResult r = runs[i].get();
    EXPECT_EQ(r.status, 0) << r.Summary();
    EXPECT_EQ(r.err, c.err);
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out + std::string(kReleaseLines));
    } else {
      EXPECT_TRUE(r.out.ends_with(kReleaseLines)) << r.out;
    }
    EXPECT_GE(r.reads.size(), 4u);
    for (const e2e::OutputRead& rd : r.reads) {
      EXPECT_EQ(rd.text.find('\n'), rd.text.size() - 1)
          << "fd " << rd.fd << " read \"" << rd.text << "\"";
    }
  }
}

// Standard output is a pipe nobody reads: the first line written must end
// the process with the broken-pipe signal (the runner always reads the
// client's output, so this case spawns the client itself).
// Whether the client starts with the broken-pipe signal at its default or
// inherits it ignored or blocked, a standard output whose reader is gone ends
// it by that signal instead of letting it print into nothing.
TEST(DemoE2ETest, StdoutWithoutReaderEndsByBrokenPipe) {
  // An ignored signal stays ignored across exec unless reset for the child.
  ::signal(SIGPIPE, SIG_IGN);
  const struct {
    const char* name;
    bool inheritIgnored;
    bool inheritBlocked;
  } kCases[] = {
      {"SIGPIPE at its default", false, false},
      {"SIGPIPE inherited ignored", true, false},
      {"SIGPIPE inherited blocked", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0) << std::strerror(errno);
    ::close(out[0]);

    e2e::SpawnFileActions actions;
    posix_spawn_file_actions_t* const fa = actions.get();
    // Endless input: only the signal can end the run before the deadline.
    posix_spawn_file_actions_addopen(fa, 0, "/dev/zero", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(fa, out[1], 1);
    posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t reset;
    sigset_t blocked;
    sigfillset(&reset);
    if (c.inheritIgnored) sigdelset(&reset, SIGPIPE);
    sigemptyset(&blocked);
    if (c.inheritBlocked) sigaddset(&blocked, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &reset);
    posix_spawnattr_setsigmask(&attr, &blocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string prog = CLIENT_PATH;
    std::string flag = "--demo-pipeline";
    char* argv[] = {prog.data(), flag.data(), nullptr};
    pid_t pid = -1;
    const int spawnErr = ::posix_spawn(&pid, CLIENT_PATH, fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ASSERT_EQ(spawnErr, 0) << std::strerror(spawnErr);

    const bool ended = e2e::AwaitExit(pid, std::chrono::seconds(30));
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ended) << "still running after 30 s";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  }
}

// Standard output that fails other than by a broken pipe (a full disk) loses
// every line; the demo still goes through to its end, taking in all of its
// input as fast as it comes and pausing as ever, and then says so: one line
// and status 1. When standard error cannot take that line either, the status
// alone tells.
TEST(DemoE2ETest, LostStandardOutputIsStatusOne) {
  const struct {
    const char* name;
    const char* stderrPath;
    const char* err;
  } kCases[] = {
      {"standard output full", "", "client: write /dev/stdout: no space left on device\n"},
      {"standard error full too", "/dev/full", ""},
  };
  // Many times a pipe's room: a client that stopped taking input would leave
  // the writer waiting.
  const std::vector<std::string> pieces(16, e2e::Patterned(64 << 10));
  struct outcome {
    e2e::RunResult r;
    std::uint64_t fed = 0;
    std::chrono::steady_clock::duration took{};
  };
  // The runs are independent, so they run side by side.
  std::vector<std::future<outcome>> runs;
  for (const auto& c : kCases) {
    runs.push_back(std::async(std::launch::async, [&c, &pieces] {
      std::atomic<std::uint64_t> fed{0};
      const auto start = std::chrono::steady_clock::now();
      e2e::RunResult r = e2e::RunClient(
          {"--demo-pipeline"}, e2e::Input::Pieces(pieces, [&fed](std::uint64_t n) { fed = n; }),
          e2e::RunOptions{.stdoutPath = "/dev/full", .stderrPath = c.stderrPath});
      return outcome{std::move(r), fed.load(), std::chrono::steady_clock::now() - start};
    }));
  }
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    const outcome o = runs[i].get();
    EXPECT_EQ(o.r.status, 1) << o.r.Summary();
    EXPECT_EQ(o.r.err, kCases[i].err);
    EXPECT_EQ(o.fed, pieces.size() * pieces[0].size()) << "input not all taken";
    EXPECT_GE(o.took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(o.took).count() << " ms";
  }
}

// A file at its size limit is not a lost line but the file-size signal, as
// with any other program: the first line ends the process.
TEST(DemoE2ETest, StdoutAtFileSizeLimitEndsBySignal) {
  std::string path = ::testing::TempDir() + "demo-fsize-XXXXXX";
  const testsupport::ownedFd file(::mkstemp(path.data()));
  ASSERT_GE(file.get(), 0) << std::strerror(errno);
  const e2e::RunResult r = e2e::RunClient(
      {"--demo-pipeline"}, e2e::Input::Bytes("hi\n"),
      e2e::RunOptions{.stdoutPath = path, .launcher = {"prlimit", "--fsize=0", "--"}});
  ::unlink(path.c_str());
  EXPECT_EQ(r.signal, SIGXFSZ) << r.Summary();
}

}  // namespace
