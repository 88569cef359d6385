#ifndef VORNEL_TCP_CLIENT_H_
#define VORNEL_TCP_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vornel/error.h"
#include "vornel/forwarder.h"

namespace vornel {

// The transport encryption mode the user acknowledged. The only valid mode is
// kEncryptionNone: plain TCP.
struct EncryptionMode {
  std::string text;
  friend bool operator==(const EncryptionMode&, const EncryptionMode&) = default;
};

inline constexpr std::string_view kEncryptionNone = "none";
inline constexpr std::string_view kNoEncryptionMessage =
    "current version has no available transport encryption; pass --enc none "
    "to acknowledge raw TCP";

struct [[nodiscard]] EncryptionModeResult {
  EncryptionMode mode;
  Error err;
};

// Accepts exactly "none" (case-sensitive, untrimmed); every other text gives
// an empty mode and an error with kNoEncryptionMessage.
EncryptionModeResult ParseEncryptionMode(std::string_view s);

struct [[nodiscard]] ForwarderResult {
  std::unique_ptr<PipelineForwarder> forwarder;
  Error err;
};

// Connects over IPv4 to addr ("a.b.c.d:port", or "[v6]:port" for an
// IPv4-mapped address, connected at the embedded IPv4 address) and returns an
// unbound forwarder from standard streams to the connection. No name lookup,
// no time-out. Failure: "dial tcp A:P: <syscall>: <OS text>".
ForwarderResult NewPlainTCPForwarder(const std::string& addr);

// Forwards standard input to targetIPv4:port until input ends and the server
// has acknowledged every byte and the end of the stream; any other end of
// the connection is a reset, so that the server cannot take what it got for
// the whole input. Returns an error when the client cannot start
// (unsupported mode, connection failure). A failed transfer is printed as
// "copy pipeline: ..." and not returned, unless that line could not be
// written: then its error is returned, as nobody has been told.
Error RunTCPClient(const std::string& targetIPv4, std::uint16_t port, const EncryptionMode& enc);

}  // namespace vornel

#endif  // VORNEL_TCP_CLIENT_H_
