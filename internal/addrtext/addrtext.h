#ifndef ADDRTEXT_ADDRTEXT_H_
#define ADDRTEXT_ADDRTEXT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace addrtext {

using IPv4 = std::array<std::uint8_t, 4>;

// The IPv4 address a target text denotes: strict dotted decimal (four fields,
// 0-255, no leading zeros), or an RFC 4291 IPv6 text (no zone) whose value
// lies in ::ffff:0:0/96, giving the embedded address. nullopt for anything
// else. Looks at the text alone.
[[nodiscard]] std::optional<IPv4> ParseTarget(std::string_view text);

// "a.b.c.d".
std::string FormatIPv4(const IPv4& a);

// host + ":" + port, or "[" host "]:" port when host holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port", undoing JoinHostPort; nullopt when
// the text has neither form: no port separator, a colon in an unbracketed
// host, anything between "]" and the separator, or a stray bracket.
[[nodiscard]] std::optional<HostPort> SplitHostPort(std::string_view addr);

}  // namespace addrtext

#endif  // ADDRTEXT_ADDRTEXT_H_
