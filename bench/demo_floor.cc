// demo_floor: the yardstick of the demo benchmark, and its output checker.
//
//   demo_floor                 < INPUT > OUTPUT
//   demo_floor --check INPUT   < DEMO_OUTPUT
//
// Without options it does the least the demo's printing must do, on one
// thread: it cuts standard input into 16-byte pieces, formats each piece's
// line with the demo's own formatter ("forwarder recv binary: <hex> |
// <quoted>") and writes every line with one write, then the end-of-stream
// line and the two release lines (without the pause between them).
//
// With --check it reads the demo's standard output and verifies it against
// INPUT: every chunk line holds 1 to 16 bytes whose hex and quoted parts agree
// with each other and, all lines together, with INPUT in order; then come the
// end-of-stream line and the two release lines, and nothing else. It prints
// "lines=<chunk lines> bytes=<input bytes>" and exits 0, or names the first
// fault and exits 1.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "textsyntax/textsyntax.h"
#include "vornel/chunk_line.h"

namespace {

constexpr std::size_t kPiece = 16;
constexpr std::string_view kChunkPrefix = "forwarder recv binary: ";
constexpr std::string_view kEndLines =
    "forwarder recv EOF\n"
    "destroyed buffers; waiting for GC demo...\n"
    "GC demo finished\n";

void writeAll(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(1, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("demo_floor: write");
      std::exit(1);
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

int runFloor() {
  static char buf[32768];
  std::size_t have = 0;  // bytes at the front of buf not yet printed
  std::string line;
  line.reserve(256);
  for (;;) {
    const ssize_t n = read(0, buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("demo_floor: read");
      return 1;
    }
    have += static_cast<std::size_t>(n);
    // At the end a short last piece is printed too.
    const std::size_t whole = n == 0 ? have : have - have % kPiece;
    for (std::size_t at = 0; at < whole; at += kPiece) {
      line.clear();
      vornel::appendChunkLine(line, std::string_view(buf + at, std::min(kPiece, whole - at)));
      writeAll(line);
    }
    std::memmove(buf, buf + whole, have - whole);
    have -= whole;
    if (n == 0) break;
  }
  // Line by line, as the demo writes them.
  writeAll("forwarder recv EOF\n");
  writeAll("destroyed buffers; waiting for GC demo...\n");
  writeAll("GC demo finished\n");
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int runCheck(const char* inputPath) {
  std::ifstream in(inputPath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "demo_floor: cannot open %s\n", inputPath);
    return 1;
  }
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::size_t at = 0;  // input bytes matched so far
  long long lines = 0;
  std::string line;
  std::string chunk;
  std::string want;
  std::string rest;
  auto bad = [&](const char* why) {
    std::fprintf(stderr, "demo_floor: chunk line %lld (input offset %zu): %s\n", lines + 1, at,
                 why);
    return 1;
  };
  while (std::getline(std::cin, line)) {
    if (line.rfind(kChunkPrefix, 0) != 0) {
      rest = line + "\n";
      break;
    }
    // Hex pairs separated by blanks, then " | " and the quoted text.
    chunk.clear();
    std::size_t i = kChunkPrefix.size();
    for (;;) {
      if (i + 2 > line.size()) return bad("hex part cut short");
      const int hi = hexValue(line[i]);
      const int lo = hexValue(line[i + 1]);
      if (hi < 0 || lo < 0) return bad("not lower-case hex");
      chunk.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      if (i < line.size() && line[i] == ' ' && i + 1 < line.size() && line[i + 1] != '|') {
        ++i;
        continue;
      }
      break;
    }
    if (chunk.size() > kPiece) return bad("more than 16 bytes");
    if (line.compare(i, 3, " | ") != 0) return bad("no separator after the hex part");
    want = textsyntax::Quote(chunk);
    if (line.compare(i + 3, std::string::npos, want) != 0) return bad("quoted part differs");
    if (input.compare(at, chunk.size(), chunk) != 0) return bad("bytes differ from the input");
    at += chunk.size();
    ++lines;
  }
  while (std::getline(std::cin, line)) rest += line + "\n";
  if (at != input.size()) return bad("output ends before the input");
  if (rest != kEndLines) return bad("closing lines differ");
  std::printf("lines=%lld bytes=%zu\n", lines, input.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return runFloor();
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return runCheck(argv[2]);
  std::fprintf(stderr, "usage: demo_floor [--check INPUT]\n");
  return 2;
}
