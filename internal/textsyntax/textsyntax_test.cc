/*
 * Checks the quoting and parsing functions of textsyntax in two ways. Tables pin the exact output
 * or error for chosen inputs, mostly at the edges where a rule changes. Two sweeps then run Quote
 * over far more inputs than a table could hold and compare it with ReferenceQuote, a separate
 * implementation of the same rules. The tests share no mutable state, so they can run in any
 * order.
 */
#include "textsyntax/textsyntax.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <string>
#include <string_view>

#include "testsupport/testsupport.h"

namespace {

using textsyntax::NumError;

// Views carry their own length, so an input may hold NUL bytes, and the tables can be constexpr.
struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(QuoteTest, Escapes) {
  using namespace std::string_view_literals;
  // The sv suffix takes the length from the literal; converting from a plain pointer would end
  // "\x00\x01\x1b\x1f\x7f" before its first byte. Raw literals spell escapes as the output shows
  // them, while a result holding real UTF-8 bytes needs an ordinary literal. As an example of
  // resuming, in ed a0 80 the lead ed allows a second byte only up to 9f, so ed is escaped alone;
  // a0 and 80 then fail as lead bytes, which gives three \x escapes.
  constexpr QuoteCase kCases[] = {
      {""sv, R"("")"sv},
      {"hello, world ~!"sv, R"("hello, world ~!")"sv},
      {R"("'\)"sv, R"("\"'\\")"sv},
      {"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
      {"\x00\x01\x1b\x1f\x7f"sv, R"("\x00\x01\x1b\x1f\x7f")"sv},
      {"hi\n"sv, R"("hi\n")"sv},
      // Printable non-ASCII stands as itself: letters, marks, numbers,
      // punctuation, symbols, also beyond U+FFFF.
      {"\xc3\xa9"sv, "\"\xc3\xa9\""sv},                  // e acute
      {"e\xcc\x81"sv, "\"e\xcc\x81\""sv},                // combining acute
      {"\xc2\xa1\xc2\xb2"sv, "\"\xc2\xa1\xc2\xb2\""sv},  // inverted !, superscript 2
      {"\xe0\xa0\x80"sv, "\"\xe0\xa0\x80\""sv},          // U+0800, a letter
      {"\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},          // U+FFFD, a symbol
      {"\xf0\x90\x80\x80"sv, "\"\xf0\x90\x80\x80\""sv},  // U+10000, a letter
      {"\xf0\x9f\x98\x80"sv, "\"\xf0\x9f\x98\x80\""sv},  // emoji
      // Non-printable characters.
      {"\xc2\xa0"sv, R"("\u00a0")"sv},                // no-break space
      {"\xc2\xad"sv, R"("\u00ad")"sv},                // soft hyphen
      {"\xc2\x80\xc2\x9f"sv, R"("\u0080\u009f")"sv},  // C1 controls
      {"\xe2\x80\xa8"sv, R"("\u2028")"sv},            // line separator
      {"\xe3\x80\x80"sv, R"("\u3000")"sv},            // ideographic space
      {"\xef\xbb\xbf"sv, R"("\ufeff")"sv},            // byte order mark
      {"\xcd\xb8"sv, R"("\u0378")"sv},                // unassigned
      {"\xed\x9f\xbf"sv, R"("\ud7ff")"sv},            // unassigned, last before surrogates
      {"\xee\x80\x80"sv, R"("\ue000")"sv},            // private use
      {"\xf3\xa0\x80\x81"sv, R"("\U000e0001")"sv},    // language tag
      {"\xf4\x8f\xbf\xbf"sv, R"("\U0010ffff")"sv},    // highest code point
      // Bytes that begin no valid sequence: each is escaped and decoding
      // resumes at the next byte.
      {"\xff"sv, R"("\xff")"sv},
      {"\x80"sv, R"("\x80")"sv},
      {"\xc0\x80"sv, R"("\xc0\x80")"sv},                  // overlong NUL
      {"\xc1\xbf"sv, R"("\xc1\xbf")"sv},                  // overlong
      {"\xe0\x9f\xbf"sv, R"("\xe0\x9f\xbf")"sv},          // overlong
      {"\xf0\x8f\xbf\xbf"sv, R"("\xf0\x8f\xbf\xbf")"sv},  // overlong
      {"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},          // surrogate
      {"\xed\xbf\xbf"sv, R"("\xed\xbf\xbf")"sv},          // surrogate
      {"\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},  // above U+10FFFF
      {"\xf5\x80\x80\x80"sv, R"("\xf5\x80\x80\x80")"sv},
      {"\xf8\x88\x80\x80\x80"sv, R"("\xf8\x88\x80\x80\x80")"sv},  // 5-byte form
      {"\xc3"sv, R"("\xc3")"sv},                                  // truncated at end
      {"\xe2\x82"sv, R"("\xe2\x82")"sv},
      {"\xf0\x9f\x98"sv, R"("\xf0\x9f\x98")"sv},
      {"\xc3z"sv, R"("\xc3z")"sv},
      {"\xe2\x82\"\xc3\xa9"sv, "\"\\xe2\\x82\\\"\xc3\xa9\""sv},
      {"\xa9\xc3\xa9\xc3"sv, "\"\\xa9\xc3\xa9\\xc3\""sv},
      // A character split across two chunks shows as escaped bytes in both.
      {"ab\xc3"sv, R"("ab\xc3")"sv},
      {"\xa9xy"sv, R"("\xa9xy")"sv},
  };
  for (const QuoteCase& c : kCases) {
    // The trace shows the input in quoted form, so control and stray bytes stay readable in a
    // failure message.
    SCOPED_TRACE(textsyntax::Quote(c.in));
    EXPECT_EQ(textsyntax::Quote(c.in), c.want);
  }
}

TEST(QuoteTest, AppendsToExistingText) {
  std::string out = "recv: ";
  textsyntax::AppendQuoted(out, "a\n");
  out += " | ";
  // The explicit length keeps the leading NUL; without it the view would be empty and the second
  // literal would be just two quotes.
  textsyntax::AppendQuoted(out, std::string_view("\0\xff", 2));
  EXPECT_EQ(out, R"(recv: "a\n" | "\x00\xff")");
}

using testsupport::ReferenceQuote;

// The UTF-8 form of r by the library's encoder, so that the input does not depend on textsyntax's
// own. Four bytes hold the longest form; nothing terminates the buffer, hence the returned length:
// U+00E9 gives c3 a9 and n = 2. REQUIRES: r is a code point up to U+10FFFF and no surrogate.
std::string encode(char32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  return {reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)};
}

TEST(QuoteTest, AgreesWithLibraryOnEveryCodePoint) {
  for (char32_t r = 0; r <= 0x10ffff; ++r) {
    // Surrogates have no valid UTF-8 form, so the loop jumps from U+D7FF to U+E000. That leaves
    // 1,114,112 - 2,048 = 1,112,064 code points to compare.
    if (r == 0xd800) r = 0xe000;
    std::string in = encode(r);
    std::string got = textsyntax::Quote(in);
    // Both sides take character categories from utf8proc, so this compares decoding,
    // classification and escaping, not the library's data.
    std::string want = ReferenceQuote(in);
    if (got != want) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(r) << ": " << got << " vs "
                    << want;
      // One mismatch is enough; a fault in a whole category would otherwise report thousands.
      return;
    }
  }
}

TEST(QuoteTest, AgreesWithLibraryOnBoundaryByteSequences) {
  // Every sequence of one to four bytes drawn from the values where decoding
  // rules change: ASCII, quote and backslash, continuation-range limits and
  // each class of lead byte.
  constexpr unsigned char kBytes[] = {0x00, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90,
                                      0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
                                      0xe1, 0xed, 0xee, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  // The current path of a depth-first walk, shared by all levels of the recursion. With 24 byte
  // values the walk makes 24 + 576 + 13,824 + 331,776 = 346,200 comparisons.
  std::string in;
  // Extends in by one byte in every way, checking each result once.
  auto extend = [&](auto& self) -> bool {
    for (unsigned char b : kBytes) {
      in.push_back(static_cast<char>(b));
      std::string got = textsyntax::Quote(in);
      std::string want = ReferenceQuote(in);
      if (got != want) {
        ADD_FAILURE() << got << " vs " << want;
        return false;
      }
      // Recursing while b is still in place checks each prefix before its extensions. A false
      // return skips the pop_back and leaves in as it was, which does no harm because every outer
      // level stops too.
      if (in.size() < 4 && !self(self)) return false;
      in.pop_back();
    }
    return true;
  };
  // A lambda cannot name itself in its own body, so it is passed in. The result can be dropped,
  // since a mismatch has already been recorded.
  extend(extend);
}

TEST(QuoteRuneTest, Escapes) {
  struct Case {
    char32_t r;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {U'a', "'a'"},
      {U' ', "' '"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {0, R"('\x00')"},
      {U'\n', R"('\n')"},
      {U'\t', R"('\t')"},
      {0x1f, R"('\x1f')"},
      {0x7f, R"('\x7f')"},
      {0x80, R"('\u0080')"},
      {0xa0, R"('\u00a0')"},
      {0xad, R"('\u00ad')"},
      {0xe9, "'\xc3\xa9'"},
      {0xff, "'\xc3\xbf'"},
      {0x20ac, "'\xe2\x82\xac'"},
      {0x1f600, "'\xf0\x9f\x98\x80'"},
      {0xe0001, R"('\U000e0001')"},
      {0xd800, R"('\ud800')"},
      {0x110000, R"('\U00110000')"},
      {0xffffffff, R"('\Uffffffff')"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.r));
    EXPECT_EQ(textsyntax::QuoteRune(c.r), c.want);
  }
}

TEST(ParseUint16Test, Accepted) {
  struct Case {
    std::string_view in;
    std::uint16_t want;
  };
  // 0x24E3 is 2*4096 + 4*256 + 14*16 + 3 = 9443. Long runs of zeros pass because the limit applies
  // to the value, not to the number of digits. In "00_1" the first 0 is the prefix and the second
  // a digit that the underscore may follow.
  constexpr Case kCases[] = {
      {"0", 0},
      {"9443", 9443},
      {"65535", 65535},
      {"00", 0},
      {"010", 8},
      {"0177777", 65535},
      {"0x24E3", 9443},
      {"0X1f", 31},
      {"0xffff", 65535},
      {"0b1", 1},
      {"0B101", 5},
      {"0o17", 15},
      {"0O7", 7},
      {"0o0", 0},
      {"1_000", 1000},
      {"6_5_5_3_5", 65535},
      {"0x_24E3", 9443},
      {"0b_1", 1},
      {"0_1", 1},
      {"0_17", 15},
      {"00_1", 1},
      {"0x0000ffff", 65535},
      {"000000000000000000001", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    textsyntax::Uint16Result r = textsyntax::ParseUint16(c.in);
    // The error needs its own check: for inputs such as "0" the wanted value equals the one
    // returned on failure.
    EXPECT_EQ(r.err, NumError::kNone);
    EXPECT_EQ(r.value, c.want);
  }
}

TEST(ParseUint16Test, Rejected) {
  struct Case {
    std::string_view in;
    NumError want;
  };
  // The order of discovery decides the error: "70000x" passes 65535 at its fifth digit, before the
  // x is seen, while "x70000" fails at once. 18446744073709551617 is 2^64 + 1, which would wrap to
  // 1 in 64-bit arithmetic; parsing stops at 184467 instead.
  constexpr Case kCases[] = {
      {"", NumError::kSyntax},
      {"+80", NumError::kSyntax},
      {"-1", NumError::kSyntax},
      {" 80", NumError::kSyntax},
      {"80 ", NumError::kSyntax},
      {"abc", NumError::kSyntax},
      {"08", NumError::kSyntax},
      {"0x", NumError::kSyntax},
      {"0X", NumError::kSyntax},
      {"0b", NumError::kSyntax},
      {"0o", NumError::kSyntax},
      {"0b2", NumError::kSyntax},
      {"0o8", NumError::kSyntax},
      {"0xg", NumError::kSyntax},
      {"12a", NumError::kSyntax},
      {"1.0", NumError::kSyntax},
      {"1__0", NumError::kSyntax},
      {"_1", NumError::kSyntax},
      {"1_", NumError::kSyntax},
      {"_", NumError::kSyntax},
      {"0_", NumError::kSyntax},
      {"0x_", NumError::kSyntax},
      {"0x__1", NumError::kSyntax},
      {"0_x1", NumError::kSyntax},
      {"x70000", NumError::kSyntax},
      {"\xef\xbc\x91", NumError::kSyntax},  // fullwidth digit one
      {"65536", NumError::kRange},
      {"70000x", NumError::kRange},
      {"_70000", NumError::kRange},  // overflow is found before placement
      {"70000_", NumError::kRange},
      {"0x10000", NumError::kRange},
      {"0200000", NumError::kRange},
      {"0b10000000000000000", NumError::kRange},
      {"99999999999999999999999", NumError::kRange},
      {"18446744073709551617", NumError::kRange},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    textsyntax::Uint16Result r = textsyntax::ParseUint16(c.in);
    EXPECT_EQ(r.err, c.want);
    // No partly accumulated number may come back with an error, not even the 12 read before the a
    // in "12a".
    EXPECT_EQ(r.value, 0);
  }
}

TEST(ParseBoolTest, Table) {
  struct Case {
    std::string_view in;
    bool value;
    NumError err;
  };
  // Matching is exact, with no trimming or case folding. "00" is refused here although ParseUint16
  // reads it as 0.
  constexpr Case kCases[] = {
      {"1", true, NumError::kNone},       {"t", true, NumError::kNone},
      {"T", true, NumError::kNone},       {"true", true, NumError::kNone},
      {"TRUE", true, NumError::kNone},    {"True", true, NumError::kNone},
      {"0", false, NumError::kNone},      {"f", false, NumError::kNone},
      {"F", false, NumError::kNone},      {"false", false, NumError::kNone},
      {"FALSE", false, NumError::kNone},  {"False", false, NumError::kNone},
      {"", false, NumError::kSyntax},     {"yes", false, NumError::kSyntax},
      {"tRUE", false, NumError::kSyntax}, {"true ", false, NumError::kSyntax},
      {"2", false, NumError::kSyntax},    {"00", false, NumError::kSyntax},
      {"fals", false, NumError::kSyntax},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    textsyntax::BoolResult r = textsyntax::ParseBool(c.in);
    // "0" and "" both give false, so only err tells a parsed false from a refusal.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.value, c.value);
  }
}

}  // namespace
