// The quoting helper on arbitrary bytes: the literal it writes is valid UTF-8
// made of printable characters only, undoing its escapes gives back exactly
// the bytes it was given, and it is the literal the reference reading of the
// quoting rules writes. The first two hold for single code points too.

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/testsupport.h"
#include "textsyntax/textsyntax.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view in, std::string_view out) {
  std::fprintf(stderr, "quote_fuzz: %s\n  input %zu bytes, output: %.*s\n", what, in.size(),
               static_cast<int>(out.size()), out.data());
  std::abort();
}

void appendUTF8(std::string& out, char32_t r) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

using testsupport::IsPrintable;

// Every character of s is valid UTF-8 (checked by the library's own decoder,
// not the one under test) and printable.
bool validPrintable(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t r = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
    if (n <= 0 || r < 0 || !IsPrintable(static_cast<char32_t>(r))) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::optional<std::uint32_t> hexDigits(std::string_view s, std::size_t& i, int count) {
  if (s.size() - i < static_cast<std::size_t>(count)) return std::nullopt;
  std::uint32_t v = 0;
  for (int k = 0; k < count; ++k) {
    char c = s[i++];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;  // escapes use lower-case digits only
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Reads a literal delimited by quote and undoes its escapes. nullopt when the
// literal is malformed: missing delimiters, an unescaped delimiter inside,
// an unknown escape, a \u or \U escape naming a character that does not need
// one, or anything after the closing delimiter. When isRune, a \u or \U
// escape may name a value that is no code point; its value goes to rune.
// The output offsets of bytes written as \x escapes go to hexBytes.
std::optional<std::string> unquote(std::string_view q, char quote, bool isRune, char32_t& rune,
                                   std::vector<std::size_t>* hexBytes = nullptr) {
  if (q.size() < 2 || q.front() != quote || q.back() != quote) return std::nullopt;
  const std::string_view body = q.substr(1, q.size() - 2);
  std::string out;
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i++];
    if (c == quote) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i == body.size()) return std::nullopt;
    char e = body[i++];
    constexpr std::string_view kLetters = "abfnrtv\\";
    constexpr std::string_view kMeanings = "\a\b\f\n\r\t\v\\";
    if (std::size_t k = kLetters.find(e); k != std::string_view::npos) {
      out.push_back(kMeanings[k]);
      continue;
    }
    switch (e) {
      case 'x': {
        std::optional<std::uint32_t> v = hexDigits(body, i, 2);
        if (!v) return std::nullopt;
        if (hexBytes != nullptr) hexBytes->push_back(out.size());
        out.push_back(static_cast<char>(*v));
        break;
      }
      case 'u':
      case 'U': {
        std::optional<std::uint32_t> v = hexDigits(body, i, e == 'u' ? 4 : 8);
        if (!v) return std::nullopt;
        // The short form is used whenever it suffices.
        if (e == 'U' && *v <= 0xffff) return std::nullopt;
        // Characters below 0x80 have letter or \x escapes, and printable ones
        // stand as themselves.
        if (*v < 0x80) return std::nullopt;
        if (utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(*v))) {
          if (IsPrintable(*v)) return std::nullopt;
          appendUTF8(out, *v);
        } else {
          if (!isRune) return std::nullopt;
          rune = *v;
          out += "<invalid>";
        }
        break;
      }
      default:
        if (e != quote) return std::nullopt;
        out.push_back(e);
        break;
    }
  }
  return out;
}

void checkQuote(std::string_view in) {
  std::string q = textsyntax::Quote(in);
  if (!validPrintable(q)) fail("output is not printable UTF-8", in, q);
  char32_t unused = 0;
  std::vector<std::size_t> hexBytes;
  std::optional<std::string> back = unquote(q, '"', false, unused, &hexBytes);
  if (!back) fail("output is no well-formed literal", in, q);
  if (*back != in) fail("decoding the output does not give the input back", in, q);
  if (q != testsupport::ReferenceQuote(in)) fail("output differs from the reference", in, q);
  // \x is for controls without a letter escape, for DEL, and for bytes that
  // begin no valid sequence; a valid character is never split into bytes.
  for (std::size_t at : hexBytes) {
    const auto b = static_cast<unsigned char>(in[at]);
    if (b < 0x80) {
      if ((b >= 0x20 && b != 0x7f) || (b >= '\a' && b <= '\r')) {
        fail("an ASCII byte got a \\x escape it does not need", in, q);
      }
      continue;
    }
    utf8proc_int32_t r = 0;
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(in.data()) + at,
                         static_cast<utf8proc_ssize_t>(in.size() - at), &r) > 0) {
      fail("a valid character was written as \\x escapes", in, q);
    }
  }

  // Appending leaves what was there alone.
  std::string appended = "prefix";
  textsyntax::AppendQuoted(appended, in);
  if (appended != "prefix" + q) fail("AppendQuoted differs from Quote", in, appended);
}

void checkQuoteRune(char32_t r) {
  std::string q = textsyntax::QuoteRune(r);
  const std::string_view none;
  if (!validPrintable(q)) fail("rune output is not printable UTF-8", none, q);
  char32_t named = 0;
  std::optional<std::string> back = unquote(q, '\'', true, named);
  if (!back) fail("rune output is no well-formed literal", none, q);
  if (utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(r))) {
    std::string want;
    if (r < 0x80) {
      want.push_back(static_cast<char>(r));
    } else {
      appendUTF8(want, r);
    }
    if (*back != want) fail("decoding the rune output does not give the rune back", none, q);
  } else if (*back != "<invalid>" || named != r) {
    fail("the escape of a value that is no code point does not name it", none, q);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkQuote(in);
  if (size >= 4) {
    std::uint32_t r = 0;
    std::memcpy(&r, data, 4);
    checkQuoteRune(r);
    // Small values are where the interesting boundaries lie.
    checkQuoteRune(r & 0x1fffff);
  }
  return 0;
}
