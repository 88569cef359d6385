#include "vornel/limited_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace vornel {
namespace {

TEST(LimitedBufferTest, KeepsNewestBytes) {
  struct Case {
    std::ptrdiff_t max;
    std::vector<std::string> writes;
    std::string want;
  };
  const Case cases[] = {
      {4, {"ab", "cde"}, "bcde"},
      {4, {"abcdef"}, "cdef"},
      {4, {"ab", "cd"}, "abcd"},
      {4, {"abcd", "e"}, "bcde"},
      {4, {"abcd"}, "abcd"},
      {4, {"abc", "", "d"}, "abcd"},
      {4, {"abcd", "ef", "gh", "i"}, "fghi"},
      {4, {"abcd", "efg", "hij"}, "ghij"},
      {4, {"ab", "cdef", "g"}, "defg"},
      {1, {"abc", "d"}, "d"},
      {0, {"abc"}, ""},
      {-1, {"abc"}, ""},
  };
  for (const Case& c : cases) {
    std::string label = "max=" + std::to_string(c.max);
    for (const auto& w : c.writes) label += " [" + w + "]";
    SCOPED_TRACE(label);
    limitedBuffer b(c.max);
    for (const auto& w : c.writes) {
      IOResult r = b.Write(w);
      EXPECT_EQ(r.n, w.size());
      EXPECT_FALSE(r.err);
    }
    EXPECT_EQ(b.Contents(), c.want);
  }
}

// Runs 2000 random steps on a buffer of each of a few capacities, checking
// it against the plain rule after each: the content is the last
// min(total, max) bytes of all the steps added, which each puts in w.
template <typename Step>
void checkAgainstTheRule(std::mt19937::result_type seed, Step step) {
  std::mt19937 rng(seed);
  for (std::ptrdiff_t max : {1, 7, 64, 1000}) {
    SCOPED_TRACE("max=" + std::to_string(max));
    limitedBuffer b(max);
    const auto cap = static_cast<std::size_t>(max);
    std::string all;
    for (int i = 0; i < 2000; ++i) {
      std::string w;
      step(rng, b, cap, w);
      if (testing::Test::HasFatalFailure()) return;
      all += w;
      const std::size_t keep = std::min(all.size(), cap);
      ASSERT_EQ(b.Contents(), all.substr(all.size() - keep)) << "after step " << i;
    }
  }
}

TEST(LimitedBufferTest, RandomWritesMatchTheRule) {
  checkAgainstTheRule(
      12345, [](std::mt19937& rng, limitedBuffer& b, std::size_t max, std::string& w) {
        // Mostly short writes, some around and above the capacity.
        const std::size_t len = rng() % 4 == 0 ? rng() % (2 * max + 2) : rng() % (max / 3 + 2);
        w.resize(len);
        for (char& ch : w) ch = static_cast<char>(rng());
        ASSERT_EQ(b.Write(w).n, len);
      });
}

// Lent room, filled in place and partly committed, mixed with plain writes:
// the content follows the same rule, and whatever lands in the room beyond
// what is committed never shows.
TEST(LimitedBufferTest, LentRoomMatchesTheRule) {
  checkAgainstTheRule(54321,
                      [](std::mt19937& rng, limitedBuffer& b, std::size_t max, std::string& w) {
                        if (rng() % 3 == 0) {
                          w.resize(rng() % (max + 2));
                          for (char& ch : w) ch = static_cast<char>(rng());
                          ASSERT_EQ(b.Write(w).n, w.size());
                          return;
                        }
                        const std::size_t want = 1 + rng() % (2 * max);
                        std::span<char> room = b.AppendSpace(want);
                        ASSERT_GE(room.size(), 1u);
                        ASSERT_LE(room.size(), want);
                        std::fill(room.begin(), room.end(), '#');
                        w.resize(rng() % (room.size() + 1));
                        for (char& ch : w) ch = static_cast<char>('a' + rng() % 26);
                        std::copy(w.begin(), w.end(), room.begin());
                        b.CommitAppend(w.size());
                      });
}

// The storage is allocated once and then reused in place: every room lent,
// over many chunks that wrap the ring again and again, lies inside the one
// allocation that the first room starts.
TEST(LimitedBufferTest, LentRoomStaysInOneAllocation) {
  constexpr std::size_t kMax = 4096;
  constexpr std::size_t kChunk = 1000;
  limitedBuffer b(kMax);
  const std::span<char> first = b.AppendSpace(kChunk);
  ASSERT_EQ(first.size(), kChunk);
  // Addresses as numbers: a room in another allocation may not be compared
  // as a pointer.
  const auto start = reinterpret_cast<std::uintptr_t>(first.data());
  b.CommitAppend(kChunk);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    const std::span<char> room = b.AppendSpace(kChunk);
    ASSERT_FALSE(room.empty());
    const auto at = reinterpret_cast<std::uintptr_t>(room.data());
    ASSERT_GE(at, start);
    ASSERT_LE(at + room.size(), start + kMax + kChunk);
    b.CommitAppend(room.size());
  }
}

TEST(LimitedBufferTest, NoRoomWithoutCapacity) {
  for (std::ptrdiff_t max : {0, -1}) {
    limitedBuffer b(max);
    EXPECT_TRUE(b.AppendSpace(16).empty());
    b.CommitAppend(0);
    EXPECT_EQ(b.Len(), 0u);
  }
}

TEST(LimitedBufferTest, FactoryGivesEmptyBufferOfCapacity) {
  auto b = newLimitedBuffer(1 << 20);
  EXPECT_EQ(b->max, 1 << 20);
  EXPECT_EQ(b->Len(), 0u);
}

}  // namespace
}  // namespace vornel
