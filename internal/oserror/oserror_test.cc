/*
 * Compares oserror::Text with fixed strings for errno values that have a text, for numbers that
 * have none, and under several locales. The wanted strings are the wording of glibc with the first
 * letter lowered, so they hold only where that library supplies the text.
 */
#include "oserror/oserror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <string>

namespace {

struct TextCase {
  int errnum;
  const char* want;
};

TEST(OsErrorTest, TextOfCommonNumbers) {
  constexpr TextCase kCases[] = {
      {ECONNREFUSED, "connection refused"},
      {EPIPE, "broken pipe"},
      {EISDIR, "is a directory"},
      {EIO, "input/output error"},
      {ECONNRESET, "connection reset by peer"},
      {ETIMEDOUT, "connection timed out"},
      {ENETUNREACH, "network is unreachable"},
      {EHOSTUNREACH, "no route to host"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {EBADF, "bad file descriptor"},
      {ENOENT, "no such file or directory"},
      {EAGAIN, "resource temporarily unavailable"},
      {EINTR, "interrupted system call"},
      // Only the first letter is lowered; later capitals stay.
      {EREMOTEIO, "remote I/O error"},
      {ENOTNAM, "not a XENIX named type file"},
      // An opening acronym keeps its capitals.
      {EDOTDOT, "RFS specific error"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(oserror::Text(c.errnum), c.want);
  }
}

// INT_MIN and INT_MAX show that extreme numbers get the fallback text too, sign included.
TEST(OsErrorTest, NumbersWithoutText) {
  constexpr TextCase kCases[] = {
      {0, "errno 0"},
      {-1, "errno -1"},
      {INT_MIN, "errno -2147483648"},
      {INT_MAX, "errno 2147483647"},
      // Gaps in the table and numbers past its end.
      {41, "errno 41"},
      {58, "errno 58"},
      {4095, "errno 4095"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(oserror::Text(c.errnum), c.want);
  }
}

TEST(OsErrorTest, IndependentOfLocale) {
  // Whatever locales the machine has, the text must not follow them.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string that the first one returned.
  std::string saved = old != nullptr ? old : "C";
  // The empty name selects the locale of the environment. Locales that are not installed are
  // skipped, so the test passes without them.
  for (const char* name : {"", "C.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(oserror::Text(ECONNREFUSED), "connection refused");
    EXPECT_EQ(oserror::Text(12345), "errno 12345");
  }
  // The locale belongs to the whole process, so later tests would otherwise inherit the last one
  // set.
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
