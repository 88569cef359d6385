#ifndef TEXTSYNTAX_TEXTSYNTAX_H_
#define TEXTSYNTAX_TEXTSYNTAX_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace textsyntax {

// Appends s as one double-quoted literal: '"' and '\' get a backslash;
// printable characters (Unicode letters, marks, numbers, punctuation,
// symbols, and the ASCII blank) stand as themselves; \a \b \f \n \r \t \v for
// those controls; \xHH for other characters below 0x20, for 0x7f and for each
// byte that does not begin a valid UTF-8 sequence; \uHHHH or \UHHHHHHHH for
// other non-printable characters. Hex digits are lower case.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// r (a code point) between single quotes, escaped by the same rules, with
// '\'' instead of '"' taking the backslash. A value that is no valid code
// point (a surrogate, or above U+10FFFF) is written as a \u or \U escape.
std::string QuoteRune(char32_t r);

enum class NumError { kNone, kSyntax, kRange };

struct Uint16Result {
  std::uint16_t value = 0;
  NumError err = NumError::kNone;
};

// Unsigned integer with base prefixes 0b/0B, 0o/0O, 0x/0X (each only when
// more text follows), a bare leading 0 for octal, otherwise decimal; digits
// 0-9 and a-z in either case; underscores only between digits or right after
// a prefix, the bare 0 included ("0_1" is 1); at most 65535. Characters are
// examined left to right and the first non-digit (kSyntax) or overflow
// (kRange) decides; underscore placement is checked last. value is 0 on
// error.
[[nodiscard]] Uint16Result ParseUint16(std::string_view s);

struct BoolResult {
  bool value = false;
  NumError err = NumError::kNone;
};

// 1 t T true TRUE True / 0 f F false FALSE False; anything else is kSyntax.
[[nodiscard]] BoolResult ParseBool(std::string_view s);

}  // namespace textsyntax

#endif  // TEXTSYNTAX_TEXTSYNTAX_H_
