// The port syntax on arbitrary text, against a reference reading of the
// rules written independently here: the same value or the same reason for
// every text; anything over 65535 is out of range; and every accepted value,
// written again in the base its text used, reads back as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "textsyntax/textsyntax.h"

namespace {

using textsyntax::NumError;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "port_fuzz: %s\n  text (%zu bytes): \"%.*s\"\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

struct Syntax {
  unsigned base;
  std::string_view prefix;  // as written: "", "0", "0x", "0X", "0b", ...
};

Syntax detect(std::string_view s) {
  if (s.size() >= 3 && s[0] == '0') {
    switch (s[1]) {
      case 'b':
      case 'B':
        return {2, s.substr(0, 2)};
      case 'o':
      case 'O':
        return {8, s.substr(0, 2)};
      case 'x':
      case 'X':
        return {16, s.substr(0, 2)};
      default:
        break;
    }
  }
  if (!s.empty() && s[0] == '0') return {8, s.substr(0, 1)};
  return {10, {}};
}

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The digit groups between underscores must all be non-empty, except the
// first one of a text with a prefix: an underscore may follow the prefix, and
// the text "0" is the prefix alone.
bool underscoresOK(std::string_view body, bool hasPrefix) {
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    std::size_t end = body.find('_', start);
    if (end == std::string_view::npos) end = body.size();
    if (end == start && !(first && hasPrefix)) return false;
    if (end == body.size()) return true;
    start = end + 1;
  }
}

textsyntax::Uint16Result reference(std::string_view s) {
  if (s.empty()) return {0, NumError::kSyntax};
  const Syntax syn = detect(s);
  const std::string_view body = s.substr(syn.prefix.size());
  std::uint32_t value = 0;
  for (char c : body) {
    if (c == '_') continue;
    const int d = digit(c);
    if (d >= static_cast<int>(syn.base)) return {0, NumError::kSyntax};
    value = value * syn.base + static_cast<std::uint32_t>(d);
    if (value > 65535) return {0, NumError::kRange};
  }
  if (!underscoresOK(body, !syn.prefix.empty())) return {0, NumError::kSyntax};
  return {static_cast<std::uint16_t>(value), NumError::kNone};
}

std::string render(std::uint16_t value, const Syntax& syn) {
  std::string digits;
  unsigned v = value;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[v % syn.base]);
    v /= syn.base;
  } while (v != 0);
  return std::string(syn.prefix) + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const textsyntax::Uint16Result got = textsyntax::ParseUint16(text);
  const textsyntax::Uint16Result want = reference(text);

  if (got.err != want.err) {
    fail(want.err == NumError::kRange    ? "a value over 65535 is not reported out of range"
         : want.err == NumError::kSyntax ? "a text of bad syntax is not reported so"
                                         : "a valid text is rejected",
         text);
  }
  if (got.err != NumError::kNone) {
    if (got.value != 0) fail("a rejected text gives a value", text);
    return 0;
  }
  if (got.value != want.value) fail("a text is read as another value", text);

  const std::string again = render(got.value, detect(text));
  const textsyntax::Uint16Result back = textsyntax::ParseUint16(again);
  if (back.err != NumError::kNone || back.value != got.value) {
    fail("the value written again in its base does not read back", again);
  }
  return 0;
}
