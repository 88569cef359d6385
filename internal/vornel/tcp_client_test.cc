#include "vornel/tcp_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>

#include "testsupport/loopback.h"
#include "vornel/tcp_conn.h"

namespace vornel {
namespace {

using namespace testsupport;

TEST(ParseEncryptionModeTest, AcceptsExactlyNone) {
  const EncryptionModeResult ok = ParseEncryptionMode("none");
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.mode.text, "none");

  constexpr const char* kRejected[] = {"None", "NONE", " none", "none ", "", "tls", "none\n"};
  for (const char* s : kRejected) {
    SCOPED_TRACE(std::string("mode \"") + s + "\"");
    const EncryptionModeResult r = ParseEncryptionMode(s);
    EXPECT_EQ(r.mode.text, "");
    EXPECT_EQ(r.err.Message(), testsupport::kEncRefusal);
  }
}

TEST(RunTCPClientTest, UnsupportedModeOpensNothing) {
  loopbackListener server;
  const Error err =
      RunTCPClient("127.0.0.1", static_cast<std::uint16_t>(server.Port()), EncryptionMode{"x"});
  EXPECT_EQ(err.Message(), "unsupported encryption mode: x");
  EXPECT_FALSE(server.HasPending());
}

TEST(NewPlainTCPForwarderTest, RefusedConnectionMessage) {
  loopbackListener gone;
  const int port = gone.Port();
  gone.Close();
  ForwarderResult r = NewPlainTCPForwarder("127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r.forwarder, nullptr);
  EXPECT_EQ(r.err.Message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(NewPlainTCPForwarderTest, ConnectsToTheDottedOrMappedAddress) {
  loopbackListener server;
  const std::string port = std::to_string(server.Port());
  for (const std::string& addr : {"127.0.0.1:" + port, "[::ffff:127.0.0.1]:" + port}) {
    SCOPED_TRACE(addr);
    ForwarderResult r = NewPlainTCPForwarder(addr);
    ASSERT_FALSE(r.err) << r.err.Message();
    accepted peer = server.Accept();

    auto conn = std::dynamic_pointer_cast<tcpConn>(r.forwarder->listener);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->RemoteAddr(), "127.0.0.1:" + port);
    EXPECT_EQ(conn->LocalAddr(), "127.0.0.1:" + std::to_string(peer.peerPort));

    // Unbound: running moves nothing, and a stream that never ran is no
    // complete one, so the close resets.
    EXPECT_FALSE(r.forwarder->Do());
    r.forwarder->Close();
    received got = readAll(peer.fd.get());
    EXPECT_EQ(got.data, "");
    EXPECT_EQ(got.endErrno, ECONNRESET);
  }
}

// A file holding content, already unlinked, read from its start.
int fileWith(const std::string& content) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  EXPECT_EQ(std::fflush(f), 0);
  EXPECT_EQ(::lseek(::fileno(f), 0, SEEK_SET), 0);
  const int fd = ::dup(::fileno(f));
  std::fclose(f);
  return fd;
}

TEST(RunTCPClientTest, ForwardsStandardInputToMappedTarget) {
  loopbackListener server;
  // More than the binder's 1 MiB capture, so the capture's wrap-around runs.
  const std::string input = testsupport::Patterned(3 << 20);
  std::future<received> got;
  Error err;
  {
    redirected in(0, fileWith(input));
    ASSERT_TRUE(in.Ok());
    // The server must read while the client writes, so it runs on a thread
    // that accepts first.
    got = std::async(std::launch::async, [&server] {
      accepted peer = server.Accept();
      return readAll(peer.fd.get());
    });
    err = RunTCPClient("::ffff:127.0.0.1", static_cast<std::uint16_t>(server.Port()),
                       EncryptionMode{"none"});
  }
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(got.wait_for(kDeadline + std::chrono::seconds(5)), std::future_status::ready);
  received r = got.get();
  EXPECT_EQ(r.endErrno, 0);
  EXPECT_TRUE(r.data == input) << "received " << r.data.size() << " of " << input.size();
}

// A failed transfer whose line cannot be written to standard error (a full
// disk) has been told to nobody: it must not pass for success.
TEST(RunTCPClientTest, UnreportedCopyFailureIsReturned) {
  loopbackListener server;
  Error err;
  {
    redirected in(0, ::open("/", O_RDONLY | O_CLOEXEC));
    redirected out(2, ::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(in.Ok() && out.Ok());
    err = RunTCPClient("127.0.0.1", static_cast<std::uint16_t>(server.Port()),
                       EncryptionMode{"none"});
  }
  EXPECT_EQ(err.Message(), "read /dev/stdin: is a directory");
  accepted peer = server.Accept();
  EXPECT_EQ(readAll(peer.fd.get()).endErrno, ECONNRESET) << "a failed copy ended in order";
}

}  // namespace
}  // namespace vornel
