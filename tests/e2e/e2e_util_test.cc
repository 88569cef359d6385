// The harness's own judgement, where a fault of its own would let a faulty
// client pass: how a server session tells the client's orderly end from a
// reset, and which calls of a traced run strace failed.

#include "e2e_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A server that sends while it reads can take the client's reset in a send
// rather than in a receive; the receive that follows then reports only the
// end of the stream. However the reset is taken, it must end the session as
// a reset, and an orderly end still as an orderly end.
TEST(SinkServerTest, TalkingServerTellsResetFromOrderlyEnd) {
  const struct {
    const char* name;
    bool reset;
    int endErrno;
  } kCases[] = {
      {"shut down in order", false, 0},
      {"reset", true, ECONNRESET},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    e2e::SinkServer server({.talk = true});
    testsupport::ownedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(server.Port());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
        << std::strerror(errno);
    const std::string data = e2e::Patterned(1000);
    ASSERT_EQ(::send(client.get(), data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
    // Once the server has every byte, only the end is left to tell apart.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.Received() < data.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server.Received(), data.size());
    if (c.reset) {
      testsupport::lingerZero(client.get());
      client.reset();
    } else {
      ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0) << std::strerror(errno);
    }
    const e2e::SinkResult got = server.Wait();
    EXPECT_EQ(got.data, data);
    EXPECT_EQ(got.endErrno, c.endErrno) << std::strerror(got.endErrno);
  }
}

// Traces recorded from the demo under strace -f -qqq --seccomp-bpf, as the
// system-call sweep runs it. The first: preadv2 refused and a write failing
// with EINTR at its first occurrence in each thread; the printer's came
// between the halves of another call, so its mark is on the resumed half.
constexpr std::string_view kTwoThreadsTrace =
    R"trace(4020  openat(AT_FDCWD, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = 3
4020  openat(AT_FDCWD, "/lib/x86_64-linux-gnu/libutf8proc.so.2", O_RDONLY|O_CLOEXEC) = 3
4020  read(3, "\177ELF\2\1\1\0\0\0\0\0\0\0\0\0\3\0>\0\1\0\0\0\0\0\0\0\0\0\0\0"..., 832) = 832
4020  openat(AT_FDCWD, "/lib/x86_64-linux-gnu/libstdc++.so.6", O_RDONLY|O_CLOEXEC) = 3
4020  read(3, "\177ELF\2\1\1\3\0\0\0\0\0\0\0\0\3\0>\0\1\0\0\0\0\0\0\0\0\0\0\0"..., 832) = 832
4020  openat(AT_FDCWD, "/lib/x86_64-linux-gnu/libgcc_s.so.1", O_RDONLY|O_CLOEXEC) = 3
4020  read(3, "\177ELF\2\1\1\0\0\0\0\0\0\0\0\0\3\0>\0\1\0\0\0\0\0\0\0\0\0\0\0"..., 832) = 832
4020  openat(AT_FDCWD, "/lib/x86_64-linux-gnu/libc.so.6", O_RDONLY|O_CLOEXEC) = 3
4020  read(3, "\177ELF\2\1\1\3\0\0\0\0\0\0\0\0\3\0>\0\1\0\0\0\20t\2\0\0\0\0\0"..., 832) = 832
4020  openat(AT_FDCWD, "/lib/x86_64-linux-gnu/libm.so.6", O_RDONLY|O_CLOEXEC) = 3
4020  read(3, "\177ELF\2\1\1\3\0\0\0\0\0\0\0\0\3\0>\0\1\0\0\0\0\0\0\0\0\0\0\0"..., 832) = 832
4020  preadv2(0, [{iov_base=0x7efcdef14000, iov_len=32768}], 1, -1, RWF_NOWAIT) = -1 EOPNOTSUPP (Operation not supported) (INJECTED)
4020  openat(AT_FDCWD, "/proc/self/fd/0", O_RDONLY|O_NOCTTY|O_NONBLOCK|O_CLOEXEC) = 3
4020  read(3, "\277\3<\233\370\203\244\213\340\373\270\204o\6\220L\5&\0024\5w\226,\256\204\356\361r+r\250"..., 32768) = 100
4020  read(3, "", 32768)                = 0
4020  futex(0x55662a7c1534, FUTEX_WAKE_PRIVATE, 2147483647) = 0
4021  write(1, "forwarder recv binary: bf 03 3c "..., 131 <unfinished ...>
4020  futex(0x55662a7c15b8, FUTEX_WAKE_PRIVATE, 2147483647) = 0
4021  <... write resumed>)              = -1 EINTR (Interrupted system call) (INJECTED)
4020  futex(0x55662a7c1700, FUTEX_WAIT, 2147483648, NULL <unfinished ...>
4021  write(1, "forwarder recv binary: bf 03 3c "..., 131) = 131
4021  write(1, "forwarder recv binary: 05 26 02 "..., 119) = 119
4021  write(1, "forwarder recv binary: 00 d3 a3 "..., 112) = 112
4021  write(1, "forwarder recv binary: b5 4a 3d "..., 120) = 120
4021  write(1, "forwarder recv binary: 3c 15 41 "..., 111) = 111
4021  write(1, "forwarder recv binary: 85 a2 72 "..., 119) = 119
4021  write(1, "forwarder recv binary: 58 80 2f "..., 47) = 47
4021  write(1, "forwarder recv EOF\n", 19) = 19
4021  futex(0x55662a7c1708, FUTEX_WAKE_PRIVATE, 2147483647) = 0
4021  futex(0x55662a7c1700, FUTEX_WAKE, 2147483647) = 1
4020  <... futex resumed>)              = 0
4020  write(1, "destroyed buffers; waiting for G"..., 42) = -1 EINTR (Interrupted system call) (INJECTED)
4020  write(1, "destroyed buffers; waiting for G"..., 42) = 42
4020  write(1, "GC demo finished\n", 17) = 17
)trace";
// The second: the printer's second write failing with EPIPE, and the
// broken-pipe signal that follows, which ends the process while the main
// thread waits.
constexpr std::string_view kBrokenPipeTrace =
    R"trace(22404 preadv2(0, [{iov_base="hi\n", iov_len=32768}], 1, -1, RWF_NOWAIT) = 3
22404 preadv2(0, [{iov_base="", iov_len=32768}], 1, -1, RWF_NOWAIT) = 0
22404 futex(0x559332cc9534, FUTEX_WAKE_PRIVATE, 2147483647) = 0
22404 futex(0x559332cc95b8, FUTEX_WAKE_PRIVATE, 2147483647) = 0
22404 futex(0x559332cc9700, FUTEX_WAIT, 2147483648, NULL <unfinished ...>
22405 write(1, "forwarder recv binary: 68 69 0a "..., 41) = 41
22405 write(1, "forwarder recv EOF\n", 19) = -1 EPIPE (Broken pipe) (INJECTED)
22405 --- SIGPIPE {si_signo=SIGPIPE, si_code=SI_TKILL, si_pid=22404, si_uid=0} ---
22404 <... futex resumed>)              = ?
22405 +++ killed by SIGPIPE +++
22404 +++ killed by SIGPIPE +++
)trace";

// Each call as "TID NAME(FIRST ARGUMENT)", "*" after an injected one and
// "?" after one that never returned.
std::string callsText(const std::vector<e2e::TracedCall>& calls) {
  std::string s;
  for (const e2e::TracedCall& c : calls) {
    s += std::to_string(c.thread) + " " + c.name + "(" +
         c.args.substr(0, c.args.find_first_of(",)")) + ")" + (c.injected ? "*" : "") +
         (c.returned ? "" : "?") + "\n";
  }
  return s;
}

// The sweep judges a run by the calls this finds injected: one missed
// leaves a failure untested, and one taken for another call, or a half
// taken for a call of its own, shifts every count after it.
TEST(ParseStraceOutputTest, FindsEachCallAndItsInjectedFailure) {
  const struct {
    const char* name;
    std::string_view trace;
    std::string calls;
  } kCases[] = {
      {"two threads", kTwoThreadsTrace,
       "4020 openat(AT_FDCWD)\n4020 openat(AT_FDCWD)\n4020 read(3)\n4020 openat(AT_FDCWD)\n"
       "4020 read(3)\n4020 openat(AT_FDCWD)\n4020 read(3)\n4020 openat(AT_FDCWD)\n4020 read(3)\n"
       "4020 openat(AT_FDCWD)\n4020 read(3)\n4020 preadv2(0)*\n4020 openat(AT_FDCWD)\n"
       "4020 read(3)\n4020 read(3)\n4020 futex(0x55662a7c1534)\n4021 write(1)*\n"
       "4020 futex(0x55662a7c15b8)\n4020 futex(0x55662a7c1700)\n4021 write(1)\n4021 write(1)\n"
       "4021 write(1)\n4021 write(1)\n4021 write(1)\n4021 write(1)\n4021 write(1)\n"
       "4021 write(1)\n4021 futex(0x55662a7c1708)\n4021 futex(0x55662a7c1700)\n"
       "4020 write(1)*\n4020 write(1)\n4020 write(1)\n"},
      {"broken pipe", kBrokenPipeTrace,
       "22404 preadv2(0)\n22404 preadv2(0)\n22404 futex(0x559332cc9534)\n"
       "22404 futex(0x559332cc95b8)\n22404 futex(0x559332cc9700)?\n22405 write(1)\n"
       "22405 write(1)*\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<e2e::TracedCall> calls = e2e::ParseStraceOutput(c.trace);
    EXPECT_EQ(callsText(calls), c.calls);
  }
  // A call in two halves keeps its first half's arguments.
  const std::vector<e2e::TracedCall> calls = e2e::ParseStraceOutput(kTwoThreadsTrace);
  ASSERT_GT(calls.size(), 16u);
  EXPECT_EQ(calls[16].args, "1, \"forwarder recv binary: bf 03 3c \"..., 131 <unfinished ...>");
}

}  // namespace
