/*
 * Runs tables of texts through ParseTarget, FormatIPv4, JoinHostPort and SplitHostPort and
 * compares the results with fixed answers or with the platform's inet_pton. ParseTarget is covered
 * from both sides: fixed accept and reject lists pin its rules, then two agreement tests check
 * that it takes and refuses the same texts as the system parsers, one table for texts without a
 * colon and one for IPv6 forms. The host and port tests share one table, read forwards for joining
 * and backwards for splitting. The tests keep no state between them, so they can run in any order.
 */
#include "addrtext/addrtext.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

using addrtext::IPv4;

TEST(ParseTargetTest, Accepted) {
  struct Case {
    std::string_view in;
    IPv4 want;
  };
  const Case kCases[] = {
      {"10.0.0.1", {10, 0, 0, 1}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"127.0.0.1", {127, 0, 0, 1}},
      {"1.20.199.250", {1, 20, 199, 250}},
      {"::ffff:127.0.0.1", {127, 0, 0, 1}},
      {"::ffff:10.0.0.1", {10, 0, 0, 1}},
      {"::FFFF:7f00:1", {127, 0, 0, 1}},
      {"::fFfF:0A00:0001", {10, 0, 0, 1}},
      {"0:0:0:0:0:ffff:7f00:1", {127, 0, 0, 1}},
      {"0000:0000:0000:0000:0000:ffff:c0a8:0101", {192, 168, 1, 1}},
      {"0:0:0:0:0:ffff:1.2.3.4", {1, 2, 3, 4}},
      {"0::ffff:1.2.3.4", {1, 2, 3, 4}},
      {"0:0:0:0::ffff:1.2.3.4", {1, 2, 3, 4}},  // "::" for one group
      {"::0:ffff:1.2.3.4", {1, 2, 3, 4}},
      {"::ffff:0:0", {0, 0, 0, 0}},
      {"::ffff:255.255.255.255", {255, 255, 255, 255}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::optional<IPv4> got = addrtext::ParseTarget(c.in);
    // The fatal form is needed because the next line dereferences got; it also ends the test at
    // the first refused text, so later cases are then not run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseTargetTest, Rejected) {
  constexpr std::string_view kCases[] = {
      // Dotted decimal.
      "",
      "localhost",
      "10",
      "010.0.0.1",
      "10.00.0.1",
      "10.0.0.01",
      "10.0.0",
      "127.1",
      "1.2.3.4.5",
      "10.0.0.1.",
      ".10.0.0.1",
      "10..0.1",
      "10.0.0.1:80",
      " 10.0.0.1",
      "10.0.0.1 ",
      "10.0.0.1\n",
      "256.1.1.1",
      "1.1.1.256",
      "1000.1.1.1",
      "1.2.3.0255",
      "0x1.2.3.4",
      "+1.2.3.4",
      "1.2.3.-4",
      "1.2.3.4%eth0",
      "%1.2.3.4",
      "%",
      "10.0.0.1/8",
      // Not in ::ffff:0:0/96.
      "::",
      "::1",
      "::10.0.0.1",
      "::fffe:1.2.3.4",
      "1::ffff:1.2.3.4",
      "::1:ffff:1.2.3.4",
      "64:ff9b::1.2.3.4",
      "::ffff:0:1.2.3.4",
      // Zones.
      "fe80::1%eth0",
      "::ffff:10.0.0.1%eth0",
      "::ffff:10.0.0.1%",
      // Malformed IPv6 text.
      ":",
      ":::",
      "::::",
      ":::ffff:1.2.3.4",
      ":0:0:0:0:0:ffff:1.2.3.4",
      "::ffff:1.2.3.4:",
      "::ffff:7f00:1:",
      "1::2::3",
      "::ffff::1.2.3.4",
      "1:2:3:4:5:6:7:8:9",
      "0:0:0:0:0:ffff:7f00",
      "0:0:0:0:0:0:ffff:1.2.3.4",
      "0:0:0:0:0:ffff:7f00:1::",
      "::0:0:0:0:0:ffff:7f00:1",
      "0:0:0::0:0:0:ffff:7f00:1",
      "::ffff:1.2.3.4:5",
      "::ffff:1.2.3.4.5",
      "::ffff:1.2.3",
      "::ffff:01.2.3.4",
      "::ffff:1.2.3.256",
      "::ffff:1.2.3.4/96",
      "::0ffff:1.2.3.4",
      "::ffff:07f00:1",
      "::ffff:7f00:g",
      "::ffff: 7f00:1",
      "[::ffff:1.2.3.4]",
      "[::ffff:1.2.3.4]:80",
      "::ffff:1.2.3.4 ",
  };
  for (std::string_view in : kCases) {
    SCOPED_TRACE(in);
    std::optional<IPv4> got = addrtext::ParseTarget(in);
    // The streamed part is evaluated only when the expectation fails, which is exactly when got
    // holds an address, so the dereference never meets an empty optional.
    EXPECT_FALSE(got.has_value()) << addrtext::FormatIPv4(*got);
  }
}

TEST(ParseTargetTest, AgreesWithSystemParserWithoutColon) {
  // The system's strict dotted-decimal reader, not the classic one that
  // takes octal, hex and shortened forms.
  constexpr std::string_view kCases[] = {
      "1.2.3.4",   "0.0.0.0",   "255.255.255.255", "192.168.100.200", "01.2.3.4",   "00.0.0.0",
      "001.2.3.4", "1.2.3.04",  "1.2.3.0255",      "1.2.3",           "127.1",      "1",
      "1.2.3.4.",  "1.2.3.4.5", "1..2.3",          ".1.2.3",          " 1.2.3.4",   "1.2.3.4 ",
      "256.0.0.0", "1.2.3.256", "1234.1.1.1",      "0x1.2.3.4",       "0x7f000001", "2130706433",
      "1e1.2.3.4", "+1.2.3.4",  "-1.2.3.4",        "1.2.3.4%eth0",    "%1.2.3.4",   "localhost",
      "",          "1.2.3.4\t", "1.2.3.4/24",      "999.999.999.999",
  };
  for (std::string_view in : kCases) {
    SCOPED_TRACE(in);
    // inet_pton wants a NUL-terminated string, which a string_view does not promise, hence the
    // copy.
    std::string z(in);
    unsigned char sys[4];
    // Only 1 means success; 0 marks a malformed text. The buffer is left unset before the call, so
    // it may be read only when sysOK is true.
    bool sysOK = inet_pton(AF_INET, z.c_str(), sys) == 1;
    std::optional<IPv4> got = addrtext::ParseTarget(in);
    ASSERT_EQ(got.has_value(), sysOK);
    if (sysOK) {
      // The parentheses around the braced value keep the preprocessor from taking its commas as
      // separators between macro arguments.
      EXPECT_EQ(*got, (IPv4{sys[0], sys[1], sys[2], sys[3]}));
    }
  }
}

TEST(ParseTargetTest, AgreesWithSystemParserOnIPv6Forms) {
  constexpr std::string_view kCases[] = {
      "::ffff:1.2.3.4",
      "::FFFF:7f00:1",
      "0:0:0:0:0:ffff:7f00:1",
      "0:0:0:0::ffff:1.2.3.4",
      "0::ffff:0:0",
      "::",
      "::1",
      "::10.0.0.1",
      "::ffff:1.2.3.4:5",
      ":::",
      "1::2::3",
      "1:2:3:4:5:6:7:8:9",
      "0:0:0:0:0:ffff:7f00:1::",
      "::0:0:0:0:0:ffff:7f00:1",
      "::ffff:01.2.3.4",
      "::0ffff:1.2.3.4",
      ":0:0:0:0:0:ffff:1.2.3.4",
      "::ffff:7f00:1:",
      "::ffff:1.2.3",
      "0:0:0:0:0:0:ffff:1.2.3.4",
      "::ffff:10.0.0.1%eth0",
      "[::ffff:1.2.3.4]",
      "::ffff:1.2.3.4 ",
  };
  for (std::string_view in : kCases) {
    SCOPED_TRACE(in);
    std::string z(in);
    unsigned char sys[16];
    bool sysOK = inet_pton(AF_INET6, z.c_str(), sys) == 1;
    if (sysOK) {
      const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      // Being valid IPv6 is not enough for ParseTarget, so the expectation is narrowed to mapped
      // addresses. "::1" parses here, but its bytes 10 and 11 are 0 instead of 0xff, so sysOK
      // turns false and matches the refusal.
      sysOK = std::equal(sys, sys + 12, kMapped);
    }
    std::optional<IPv4> got = addrtext::ParseTarget(in);
    ASSERT_EQ(got.has_value(), sysOK);
    if (sysOK) {
      EXPECT_EQ(*got, (IPv4{sys[12], sys[13], sys[14], sys[15]}));
    }
  }
}

TEST(FormatIPv4Test, DottedDecimal) {
  EXPECT_EQ(addrtext::FormatIPv4({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(addrtext::FormatIPv4({127, 0, 0, 1}), "127.0.0.1");
  // Fields of three, two and one digits in one address would reveal any padding.
  EXPECT_EQ(addrtext::FormatIPv4({255, 10, 9, 100}), "255.10.9.100");
}

struct HostPortCase {
  std::string_view host;
  std::string_view port;
  std::string_view joined;
};

// Each row must hold in both directions, so hosts are written without brackets. A zone alone would
// not bring brackets; "fe80::1%eth0" gets them for its colons. Empty hosts and empty ports are
// kept as they are, since neither function checks what the parts mean.
constexpr HostPortCase kHostPortCases[] = {
    {"127.0.0.1", "9443", "127.0.0.1:9443"},
    {"10.0.0.1", "0", "10.0.0.1:0"},
    {"::ffff:10.0.0.1", "9443", "[::ffff:10.0.0.1]:9443"},
    {"::1", "80", "[::1]:80"},
    {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
    {"localhost", "65535", "localhost:65535"},
    {"", "80", ":80"},
    {"1.2.3.4", "", "1.2.3.4:"},
};

TEST(HostPortTest, Join) {
  for (const HostPortCase& c : kHostPortCases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(addrtext::JoinHostPort(c.host, c.port), c.joined);
  }
  // Only a colon decides; brackets already present are not looked at.
  EXPECT_EQ(addrtext::JoinHostPort("[::1]", "80"), "[[::1]]:80");
}

TEST(HostPortTest, SplitUndoesJoin) {
  for (const HostPortCase& c : kHostPortCases) {
    SCOPED_TRACE(c.joined);
    std::optional<addrtext::HostPort> got = addrtext::SplitHostPort(c.joined);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(HostPortTest, SplitRejects) {
  // These fail at different checks. In "[::1]80" the last colon lies inside the brackets, not
  // right after them. "::1:80" leaves the host "::1", whose colons need brackets. "[a[]:80" has
  // its separator in the right place but a stray bracket in the host, and "[a]:8]" has one in the
  // port.
  constexpr std::string_view kCases[] = {
      "",      "127.0.0.1", "[::1]",      "[::1]80", "::1:80", "1:2:80", "[::1:80",     "::1]:80",
      "a]:80", "[a]b:80",   "[[::1]]:80", "[a[]:80", "[a]:8]", "[a]:[8", "[::1]:80:90", "x[a]:80",
  };
  for (std::string_view in : kCases) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(addrtext::SplitHostPort(in).has_value());
  }
}

}  // namespace
