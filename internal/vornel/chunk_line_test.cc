#include "vornel/chunk_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace vornel {
namespace {

// Every byte value, 16 to a line as the printer reads them: each table entry
// of the hex part is checked against the C library's formatting.
TEST(AppendChunkLineTest, EveryByteValueInHex) {
  for (int first = 0; first < 256; first += 16) {
    std::string chunk;
    std::string hex;
    for (int b = first; b < first + 16; ++b) {
      chunk.push_back(static_cast<char>(b));
      char two[8];
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(b));
      if (!hex.empty()) hex += ' ';
      hex += two;
    }
    std::string line;
    appendChunkLine(line, chunk);
    const std::string head = "forwarder recv binary: " + hex + " | \"";
    SCOPED_TRACE(head);
    EXPECT_TRUE(line.starts_with(head)) << line;
    EXPECT_TRUE(line.ends_with("\"\n")) << line;
  }
}

TEST(AppendChunkLineTest, AppendsToWhatTheLineHolds) {
  std::string line = "kept|";
  appendChunkLine(line, "\xc3\xa9\n");
  appendChunkLine(line, std::string_view("\0", 1));
  EXPECT_EQ(line,
            "kept|forwarder recv binary: c3 a9 0a | \"\xc3\xa9\\n\"\n"
            "forwarder recv binary: 00 | \"\\x00\"\n");
}

}  // namespace
}  // namespace vornel
