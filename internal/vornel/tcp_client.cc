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
  tcpDialResult dialed = dialTCP(addr);
  if (dialed.err) return {nullptr, dialed.err};
  auto input = std::make_shared<stdioRWC>();
  growInputPipe(input->Reader);
  // Built in steps: clang's analyzer takes the braced return of a fresh
  // unique_ptr for a leak.
  ForwarderResult built;
  built.forwarder = std::make_unique<PipelineForwarder>(std::move(input), std::move(dialed.conn));
  return built;
}

Error RunTCPClient(const std::string& targetIPv4, std::uint16_t port, const EncryptionMode& enc) {
  const std::string addr = addrtext::JoinHostPort(targetIPv4, std::to_string(port));
  if (enc.text != kEncryptionNone) {
    return Error::New("unsupported encryption mode: " + enc.text);
  }

  ForwarderResult built = NewPlainTCPForwarder(addr);
  if (built.err) return built.err;
  PipelineForwarder& forwarder = *built.forwarder;
  forwarder.OnBindSystemIO(NewSystemIOBinder(forwarder.listener));
  Cleanup closeForwarder([&forwarder] { forwarder.Close(); });

  // A failed copy was reported by Do, and the client did start, so it
  // succeeded; unless nobody could be told, which must not pass for success.
  return forwarder.Do();
}

}  // namespace vornel
