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

// One code point of each category the rules call printable, and of each
// kind they do not.
TEST(IsPrintableTest, FollowsTheRulesWords) {
  constexpr char32_t kPrintable[] = {
      U'a',   U'A',    0x01c5,  0x02b0, 0x05d0,                // letters: Ll Lu Lt Lm Lo
      0x0301, 0x0903,  0x20dd,                                 // marks: Mn Mc Me
      U'0',   0x2160,  0x00b2,                                 // numbers: Nd Nl No
      U'_',   U'-',    U'(',    U')',   0x00ab, 0x00bb, U'!',  // punctuation
      U'+',   U'$',    U'^',    0x00a9,                        // symbols: Sm Sc Sk So
      U' ',   0x1f600, 0x10000,                                // the blank; beyond U+FFFF
  };
  constexpr char32_t kNotPrintable[] = {
      U'\t',  0x00a0, 0x3000,  0x2028,   0x2029,  // other spaces and separators
      0x00,   0x7f,   0x85,                       // controls
      0x00ad, 0xfeff, 0xe0001,                    // format characters
      0xe000, 0x0378, 0xd800,  0x110000,          // private use, unassigned, no code point
  };
  for (char32_t r : kPrintable)
    EXPECT_TRUE(IsPrintable(r)) << std::hex << "U+" << static_cast<unsigned>(r);
  for (char32_t r : kNotPrintable)
    EXPECT_FALSE(IsPrintable(r)) << std::hex << "U+" << static_cast<unsigned>(r);
}

TEST(ReferenceQuoteTest, TheRulesExamples) {
  using namespace std::string_view_literals;
  struct {
    std::string_view in;
    std::string_view want;
  } const kCases[] = {
      {"\xc3\xa9"sv, "\"\xc3\xa9\""sv},
      {"\xc2\xa0"sv, R"("\u00a0")"sv},
      {"\x00"sv, R"("\x00")"sv},
      {"\xff"sv, R"("\xff")"sv},
      {R"(a "\)"sv, R"("a \"\\")"sv},
      {"\a\b\f\n\r\t\v\x1b\x7f"sv, R"("\a\b\f\n\r\t\v\x1b\x7f")"sv},
      {"\xf3\xa0\x80\x81"sv, R"("\U000e0001")"sv},
      {"ab\xc3"sv, R"("ab\xc3")"sv},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ReferenceQuote(c.in), c.want);
  }
}

}  // namespace
}  // namespace testsupport
