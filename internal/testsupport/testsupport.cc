#include "testsupport/testsupport.h"

#include <unistd.h>

#include <cstdint>

namespace testsupport {

void ownedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string Patterned(std::size_t n) {
  // xorshift32: its state comes back only after 2^32 - 1 steps.
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n" + std::string(kUsageOptions);
}

}  // namespace testsupport
