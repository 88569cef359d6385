// The harness's own judgement, where a fault of its own would let a faulty
// client pass: how a server session tells the client's orderly end from a
// reset.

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
#include <thread>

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

}  // namespace
