#include "textsyntax/textsyntax.h"

#include <utf8proc.h>

#include <array>
#include <cstddef>

namespace textsyntax {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// How an ASCII byte is written inside quotes. kPlain bytes stand as
// themselves, so runs of them are copied in one append: this is the common
// case on the demo's hot path. A quote character is kQuote, since which
// quote takes a backslash depends on the literal being written.
enum AsciiKind : unsigned char { kPlain, kQuote, kBackslash, kLetter, kHex };

struct AsciiEntry {
  AsciiKind kind;
  char letter;  // for kLetter: the escape letter, as in \n
};

constexpr std::array<AsciiEntry, 128> makeAsciiTable() {
  std::array<AsciiEntry, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = {(c >= 0x20 && c < 0x7f) ? kPlain : kHex, 0};
  }
  t['"'] = {kQuote, 0};
  t['\''] = {kQuote, 0};
  t['\\'] = {kBackslash, 0};
  t['\a'] = {kLetter, 'a'};
  t['\b'] = {kLetter, 'b'};
  t['\f'] = {kLetter, 'f'};
  t['\n'] = {kLetter, 'n'};
  t['\r'] = {kLetter, 'r'};
  t['\t'] = {kLetter, 't'};
  t['\v'] = {kLetter, 'v'};
  return t;
}

constexpr std::array<AsciiEntry, 128> kAscii = makeAsciiTable();

void appendHexByte(std::string& out, unsigned char b) {
  const char esc[] = {'\\', 'x', kHexDigits[b >> 4], kHexDigits[b & 0xf]};
  out.append(esc, sizeof esc);
}

// REQUIRES: c < 0x80.
void appendAscii(std::string& out, unsigned char c, char quote) {
  const AsciiEntry& e = kAscii[c];
  switch (e.kind) {
    case kPlain:
      out.push_back(static_cast<char>(c));
      return;
    case kQuote:
      if (static_cast<char>(c) == quote) out.push_back('\\');
      out.push_back(static_cast<char>(c));
      return;
    case kBackslash:
      out.append("\\\\", 2);
      return;
    case kLetter:
      out.push_back('\\');
      out.push_back(e.letter);
      return;
    case kHex:
      appendHexByte(out, c);
      return;
  }
}

// \uHHHH, or \UHHHHHHHH above U+FFFF; eight digits hold any 32-bit value.
void appendRuneEscape(std::string& out, char32_t r) {
  int digits = r > 0xffff ? 8 : 4;
  out.push_back('\\');
  out.push_back(digits == 8 ? 'U' : 'u');
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(r >> shift) & 0xf]);
  }
}

bool isValidCodePoint(char32_t r) { return r <= 0x10ffff && !(r >= 0xd800 && r <= 0xdfff); }

// Letters, marks, numbers, punctuation and symbols; of the spaces only the
// ASCII blank. Unassigned, private-use, surrogate, format and control code
// points and every other space are not printable.
bool isPrintable(char32_t r) {
  if (r == ' ') return true;
  if (!isValidCodePoint(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

struct Decoded {
  char32_t rune = 0;
  std::size_t size = 0;  // 0: s does not begin with a valid sequence
};

bool inRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Decodes one multi-byte UTF-8 sequence at the start of s, which begins with
// a byte >= 0x80. Strict: overlong forms, surrogates, values above U+10FFFF
// and truncated sequences are invalid. The second byte's range depends on
// the lead byte; that is where overlongs, surrogates and the upper limit are
// excluded.
Decoded decodeMultiByte(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t size = 0;
  unsigned char lo = 0x80;  // range of the second byte
  unsigned char hi = 0xbf;
  char32_t rune = 0;
  if (inRange(b0, 0xc2, 0xdf)) {
    size = 2;
    rune = b0 & 0x1f;
  } else if (inRange(b0, 0xe0, 0xef)) {
    size = 3;
    rune = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (inRange(b0, 0xf0, 0xf4)) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {};
  }
  if (s.size() < size) return {};
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (!inRange(b1, lo, hi)) return {};
  rune = (rune << 6) | (b1 & 0x3f);
  for (std::size_t i = 2; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!inRange(b, 0x80, 0xbf)) return {};
    rune = (rune << 6) | (b & 0x3f);
  }
  return {rune, size};
}

void appendEncoded(std::string& out, char32_t r) {
  char buf[4];
  std::size_t n = 0;
  if (r < 0x80) {
    buf[0] = static_cast<char>(r);
    n = 1;
  } else if (r < 0x800) {
    buf[0] = static_cast<char>(0xc0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3f));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xe0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    buf[2] = static_cast<char>(0x80 | (r & 0x3f));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xf0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    buf[3] = static_cast<char>(0x80 | (r & 0x3f));
    n = 4;
  }
  out.append(buf, n);
}

unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  return 36;  // above every base
}

// Each underscore must follow a digit or the base prefix and be followed by
// a digit. body is the text after the prefix, whose characters are known to
// be digits or underscores.
bool underscoresPlaced(std::string_view body, bool hasPrefix) {
  bool afterDigit = hasPrefix;  // the prefix counts as a digit here
  bool afterUnderscore = false;
  for (char c : body) {
    if (c == '_') {
      if (!afterDigit) return false;
      afterDigit = false;
      afterUnderscore = true;
    } else {
      afterDigit = true;
      afterUnderscore = false;
    }
  }
  return !afterUnderscore;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t runStart = i;
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80 &&
           kAscii[static_cast<unsigned char>(p[i])].kind == kPlain) {
      ++i;
    }
    out.append(p + runStart, i - runStart);
    if (i == n) break;

    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      appendAscii(out, b, '"');
      ++i;
      continue;
    }
    Decoded d = decodeMultiByte(s.substr(i));
    if (d.size == 0) {
      // Resync at the very next byte, so a character that follows a stray
      // byte is still shown as itself.
      appendHexByte(out, b);
      ++i;
    } else {
      if (isPrintable(d.rune)) {
        out.append(p + i, d.size);
      } else {
        appendRuneEscape(out, d.rune);
      }
      i += d.size;
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  if (r < 0x80) {
    appendAscii(out, static_cast<unsigned char>(r), '\'');
  } else if (isPrintable(r)) {
    appendEncoded(out, r);
  } else {
    // Includes surrogates and values past U+10FFFF, which have no encoding;
    // the escape still names the exact value.
    appendRuneEscape(out, r);
  }
  out.push_back('\'');
  return out;
}

Uint16Result ParseUint16(std::string_view s) {
  if (s.empty()) return {0, NumError::kSyntax};

  unsigned base = 10;
  std::size_t prefixLen = 0;
  if (s[0] == '0') {
    // A lone leading 0 selects octal and is itself the prefix; a letter
    // prefix needs something after it, so a bare "0x" is octal and fails on
    // the letter.
    base = 8;
    prefixLen = 1;
    if (s.size() >= 3) {
      switch (s[1]) {
        case 'b':
        case 'B':
          base = 2;
          prefixLen = 2;
          break;
        case 'o':
        case 'O':
          prefixLen = 2;
          break;
        case 'x':
        case 'X':
          base = 16;
          prefixLen = 2;
          break;
        default:
          break;
      }
    }
  }

  // The first bad character or the first overflow decides the error, in
  // the order they occur; underscore placement is judged afterwards.
  std::string_view body = s.substr(prefixLen);
  std::uint32_t value = 0;
  for (char c : body) {
    if (c == '_') continue;
    unsigned d = digitValue(c);
    if (d >= base) return {0, NumError::kSyntax};
    value = value * base + d;
    if (value > 0xffff) return {0, NumError::kRange};
  }
  if (!underscoresPlaced(body, prefixLen > 0)) {
    return {0, NumError::kSyntax};
  }
  return {static_cast<std::uint16_t>(value), NumError::kNone};
}

BoolResult ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    return {true, NumError::kNone};
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return {false, NumError::kNone};
  }
  return {false, NumError::kSyntax};
}

}  // namespace textsyntax
