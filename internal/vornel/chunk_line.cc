#include "vornel/chunk_line.h"

#include <array>
#include <cstddef>

#include "textsyntax/textsyntax.h"

namespace vornel {
namespace {

// "00 " .. "ff ": each byte's hex digits and the blank that follows them.
constexpr std::size_t kHexEntry = 3;
constexpr std::array<char, 256 * kHexEntry> kHexTable = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 256 * kHexEntry> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    t[kHexEntry * b] = digits[b >> 4];
    t[kHexEntry * b + 1] = digits[b & 15];
    t[kHexEntry * b + 2] = ' ';
  }
  return t;
}();

}  // namespace

void appendChunkLine(std::string& line, std::string_view chunk) {
  line += "forwarder recv binary: ";
  for (char c : chunk) {
    line.append(&kHexTable[kHexEntry * static_cast<unsigned char>(c)], kHexEntry);
  }
  line.pop_back();  // the blank after the last byte
  line += " | ";
  textsyntax::AppendQuoted(line, chunk);
  line += '\n';
}

}  // namespace vornel
