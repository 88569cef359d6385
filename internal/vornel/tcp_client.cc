#include "vornel/tcp_client.h"

#include <string>
#include <utility>

#include "addrtext/addrtext.h"
#include "vornel/cleanup.h"
#include "vornel/stdio_rwc.h"
#include "vornel/tcp_conn.h"

namespace vornel {

EncryptionModeResult ParseEncryptionMode(std::string_view s) {
  if (s == kEncryptionNone) return {EncryptionMode{std::string(kEncryptionNone)}, {}};
  return {EncryptionMode{}, Error::New(std::string(kNoEncryptionMessage))};
}

ForwarderResult NewPlainTCPForwarder(const std::string& addr) {
  ForwarderResult result;
  // A connection dropped by a failure on the way is reset by its destructor.
  result.err = CatchFaults([&]() -> Error {
    tcpDialResult dialed = dialTCP(addr);
    if (dialed.err) return dialed.err;
    auto input = std::make_shared<stdioRWC>();
    growInputPipe(input->Reader);
    result.forwarder =
        std::make_unique<PipelineForwarder>(std::move(input), std::move(dialed.conn));
    return {};
  });
  return result;
}

namespace {

Error runTCPClient(const std::string& targetIPv4, std::uint16_t port, const EncryptionMode& enc) {
  const std::string addr = addrtext::JoinHostPort(targetIPv4, std::to_string(port));
  if (enc.text != kEncryptionNone) {
    return Error::New("unsupported encryption mode: " + enc.text);
  }

  ForwarderResult built = NewPlainTCPForwarder(addr);
  if (built.err) return built.err;
  PipelineForwarder& forwarder = *built.forwarder;
  auto* conn = dynamic_cast<tcpConn*>(forwarder.listener.get());
  Cleanup closeForwarder([&forwarder] { forwarder.Close(); });

  try {
    forwarder.OnBindSystemIO(NewSystemIOBinder(forwarder.listener));
    forwarder.Do();
  } catch (...) {
    // Before the close above, which would tell the server that what it got
    // was the whole input.
    if (conn != nullptr) conn->Abort();
    throw;
  }
  // A failed copy was reported by Do; the client did start, so it succeeded.
  return {};
}

}  // namespace

Error RunTCPClient(const std::string& targetIPv4, std::uint16_t port, const EncryptionMode& enc) {
  return CatchFaults([&] { return runTCPClient(targetIPv4, port, enc); });
}

}  // namespace vornel
