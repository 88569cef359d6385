#include "vornel/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <new>
#include <stdexcept>
#include <system_error>

namespace vornel {
namespace {

TEST(ErrorTest, SuccessIsAbsent) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_EQ(ok, Error());
}

TEST(ErrorTest, SharedErrorsCompareByIdentityNotText) {
  EXPECT_EQ(EndOfStream().Message(), "EOF");
  EXPECT_EQ(ClosedPipe().Message(), "io: read/write on closed pipe");

  // A copy on purpose: copies share the identity of what they copy.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  Error copy = EndOfStream();
  EXPECT_EQ(copy, EndOfStream());
  EXPECT_NE(Error::New("EOF"), EndOfStream());
  EXPECT_NE(Error::New("io: read/write on closed pipe"), ClosedPipe());
  EXPECT_NE(EndOfStream(), ClosedPipe());
}

TEST(ErrorTest, ErrnoErrorJoinsPrefixAndOsText) {
  EXPECT_EQ(ErrnoError("read /dev/stdin", EISDIR).Message(), "read /dev/stdin: is a directory");
}

// Faults become the errors the entry functions return: a failed allocation
// the shared OutOfMemory(), a system error its OS text.
TEST(ErrorTest, FaultsBecomeErrorValues) {
  EXPECT_EQ(OutOfMemory().Message(), "cannot allocate memory");
  EXPECT_EQ(ErrorFromException(std::make_exception_ptr(std::bad_alloc())), OutOfMemory());
  struct {
    std::exception_ptr fault;
    std::string message;
  } const kCases[] = {
      {std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category())),
       "resource temporarily unavailable"},
      {std::make_exception_ptr(std::system_error(ENOMEM, std::system_category(), "thread")),
       "cannot allocate memory"},
      {std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)),
       std::future_error(std::future_errc::broken_promise).what()},
      {std::make_exception_ptr(std::runtime_error("odd state")), "odd state"},
      {std::make_exception_ptr(42), "unknown fault"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ErrorFromException(c.fault).Message(), c.message);
  }

  EXPECT_EQ(CatchFaults([]() -> Error { throw std::bad_alloc(); }), OutOfMemory());
  Error returned = Error::New("returned");
  EXPECT_EQ(CatchFaults([&] { return returned; }), returned);
}

}  // namespace
}  // namespace vornel
