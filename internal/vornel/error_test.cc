/*
 * Checks that errors compare by message object and not by text, that success is empty, and how a
 * failed system call is worded.
 */
#include "vornel/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vornel {
namespace {

TEST(ErrorTest, SuccessIsAbsent) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  // Equal because both hold a null pointer.
  EXPECT_EQ(ok, Error());
}

TEST(ErrorTest, SharedErrorsCompareByIdentityNotText) {
  EXPECT_EQ(EndOfStream().Message(), "EOF");
  EXPECT_EQ(ClosedPipe().Message(), "io: read/write on closed pipe");

  // A copy on purpose: copies share the identity of what they copy.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  Error copy = EndOfStream();
  EXPECT_EQ(copy, EndOfStream());
  // New allocates a fresh message object, so equal text does not make an error the end of the
  // stream.
  EXPECT_NE(Error::New("EOF"), EndOfStream());
  EXPECT_NE(Error::New("io: read/write on closed pipe"), ClosedPipe());
  EXPECT_NE(EndOfStream(), ClosedPipe());
}

TEST(ErrorTest, ErrnoErrorJoinsPrefixAndOsText) {
  EXPECT_EQ(ErrnoError("read /dev/stdin", EISDIR).Message(), "read /dev/stdin: is a directory");
}

}  // namespace
}  // namespace vornel
