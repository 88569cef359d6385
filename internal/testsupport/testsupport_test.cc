#include "testsupport/testsupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

namespace testsupport {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Moving hands the descriptor on without closing it; only the last holder
// closes it, and release leaves it open.
TEST(OwnedFdTest, ClosesWhatItHoldsOnce) {
  int dropped = -1;
  int released = -1;
  {
    ownedFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ownedFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ownedFd last(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);
    ASSERT_GE(last.get(), 0);
    const int first = a.get();
    const int replaced = b.get();
    b = std::move(a);
    EXPECT_FALSE(isOpen(replaced));
    EXPECT_EQ(b.get(), first);
    ownedFd c(std::move(b));
    released = c.release();
    EXPECT_EQ(released, first);
    dropped = last.get();
  }
  EXPECT_FALSE(isOpen(dropped));
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST(PatternedTest, NoEightByteRunComesTwice) {
  const std::string s = Patterned(1 << 20);
  ASSERT_EQ(s.size(), std::size_t{1} << 20);
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(s.size());
  for (std::size_t i = 0; i + 8 <= s.size(); ++i) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, 8);
    if (!seen.insert(w).second) {
      ADD_FAILURE() << "the 8 bytes at " << i << " came before";
      return;
    }
  }
  EXPECT_EQ(Patterned(5), s.substr(0, 5)) << "a shorter sequence is not a prefix";
}

}  // namespace
}  // namespace testsupport
