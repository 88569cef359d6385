// The target check on arbitrary text, against the C library's address
// parsers: a text without a colon is accepted exactly when the IPv4 parser
// accepts it (which also refuses leading zeros), with the same address; an
// IPv6 form is accepted only when the IPv6 parser accepts it too and its
// value is IPv4-mapped, the accepted address being the embedded one; and
// every IPv4-mapped text the IPv6 parser accepts is accepted.

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "addrtext/addrtext.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "target_fuzz: %s\n  text (%zu bytes): \"%.*s\"\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<addrtext::IPv4> got = addrtext::ParseTarget(text);

  // The C parsers stop at a NUL, which no address text holds.
  const bool hasNul = text.find('\0') != std::string_view::npos;
  const std::string cText(text);

  if (text.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> want{};
    const bool cAccepts = !hasNul && inet_pton(AF_INET, cText.c_str(), want.data()) == 1;
    if (got.has_value() != cAccepts) {
      fail(cAccepts ? "IPv4 text refused that the C library accepts"
                    : "IPv4 text accepted that the C library refuses",
           text);
    }
    if (got && *got != want) fail("IPv4 text read as another address", text);
    return 0;
  }

  const bool hasZone = text.find('%') != std::string_view::npos;
  std::array<std::uint8_t, 16> a{};
  const bool cAccepts = !hasNul && inet_pton(AF_INET6, cText.c_str(), a.data()) == 1;
  const bool mapped = std::memcmp(a.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
  if (!got) {
    // The C parser takes no zone, so the two agree in both directions.
    if (cAccepts && mapped && !hasZone) fail("refused an IPv4-mapped IPv6 text", text);
    return 0;
  }
  if (hasZone) fail("accepted a text holding a zone mark", text);
  if (!cAccepts) fail("accepted a text with a colon that is no IPv6 address", text);
  if (!mapped) fail("accepted an IPv6 address that is not IPv4-mapped", text);
  if (std::memcmp(a.data() + 12, got->data(), 4) != 0) {
    fail("IPv4-mapped text read as another address", text);
  }
  return 0;
}
