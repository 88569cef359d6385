#include "addrtext/addrtext.h"

#include <algorithm>
#include <cstddef>

namespace addrtext {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict dotted decimal: four fields of one to three digits, each at most
// 255, none with a leading zero, and nothing else. Leading zeros are refused
// rather than read as decimal because other readers take them as octal, and
// the same text must not name two addresses.
std::optional<IPv4> parseIPv4(std::string_view s) {
  IPv4 a{};
  std::size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(field)] = static_cast<std::uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return a;
}

using IPv6 = std::array<std::uint8_t, 16>;

// The text form of an IPv6 address without a zone: up to eight groups of
// one to four hex digits, at most one "::" standing for one or more zero
// groups, and optionally a dotted IPv4 address as the last 32 bits.
std::optional<IPv6> parseIPv6(std::string_view s) {
  std::array<std::uint16_t, 8> groups{};
  int n = 0;     // groups filled so far
  int gap = -1;  // index where "::" stands, if any
  std::size_t i = 0;

  if (s.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
  }
  while (i < s.size()) {
    if (n == 8) return std::nullopt;

    std::size_t end = s.find(':', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view field = s.substr(i, end - i);

    if (field.find('.') != std::string_view::npos) {
      // An embedded IPv4 address ends the text and fills two groups.
      if (end != s.size() || n > 6) return std::nullopt;
      std::optional<IPv4> v4 = parseIPv4(field);
      if (!v4) return std::nullopt;
      groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      break;
    }

    if (field.empty() || field.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : field) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<unsigned>(h);
    }
    groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>(v);
    i = end;
    if (i == s.size()) break;

    ++i;  // the ':' after the group
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = n;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }

  if (gap < 0) {
    if (n != 8) return std::nullopt;
  } else {
    if (n > 7) return std::nullopt;  // "::" must stand for a zero group
    // The groups after the gap move to the end; the gap becomes zeros.
    std::copy_backward(groups.begin() + gap, groups.begin() + n, groups.end());
    std::fill_n(groups.begin() + gap, 8 - n, std::uint16_t{0});
  }

  IPv6 a{};
  for (std::size_t k = 0; k < 8; ++k) {
    a[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
    a[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xff);
  }
  return a;
}

}  // namespace

std::optional<IPv4> ParseTarget(std::string_view text) {
  std::size_t first = text.find_first_of(".:%");
  if (first == std::string_view::npos) return std::nullopt;
  if (text[first] == '.') return parseIPv4(text);
  if (text[first] == '%') return std::nullopt;

  // A zone names a link, which an IPv4 address cannot be confined to.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  std::optional<IPv6> a = parseIPv6(text);
  if (!a) return std::nullopt;
  for (std::size_t k = 0; k < 10; ++k) {
    if ((*a)[k] != 0) return std::nullopt;
  }
  if ((*a)[10] != 0xff || (*a)[11] != 0xff) return std::nullopt;
  return IPv4{(*a)[12], (*a)[13], (*a)[14], (*a)[15]};
}

std::string FormatIPv4(const IPv4& a) {
  std::string out;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (k > 0) out.push_back('.');
    out += std::to_string(a[k]);
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out.append(host);
    out.append("]:");
  } else {
    out.append(host);
    out.push_back(':');
  }
  out.append(port);
  return out;
}

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    std::size_t close = addr.find(']');
    // The port separator must follow the closing bracket directly.
    if (close == std::string_view::npos || close + 1 != colon) {
      return std::nullopt;
    }
    host = addr.substr(1, close - 1);
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = addr.substr(colon + 1);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace addrtext
