/*
 * Helpers shared by tests: owning and redirecting file descriptors, repeatable test data, a
 * pseudo-terminal, and expected texts. ReferenceQuote builds a quoted string with utf8proc, using
 * IsPrintable to decide which characters stay as they are and hexEscape for those without a short
 * escape.
 */
#include "testsupport/testsupport.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

// A negative number means that nothing is held. The old descriptor is closed first, so fd must not
// be the one already held.
void ownedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Takes over replacement and closes it whether or not the redirection worked; afterwards target is
// the descriptor in use. ok_ reads saved_, so saved_ has to be declared before it in the class.
redirected::redirected(int target, int replacement)
    : target_(target),
      saved_(::dup(target)),
      ok_(replacement >= 0 && saved_.get() >= 0 && ::dup2(replacement, target) == target) {
  if (replacement >= 0) ::close(replacement);
}

redirected::~redirected() {
  if (ok_) ::dup2(saved_.get(), target_);
}

std::string Patterned(std::size_t n) {
  // xorshift32: its state comes back only after 2^32 - 1 steps.
  std::string s(n, '\0');
  // Must not be zero, since shifts and xors would then yield zeros forever. The fixed start makes
  // every call return the same bytes for the same n.
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

terminal OpenTerminal() {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  ownedFd controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  std::array<char, 128> name{};
  if (controller.get() < 0 || ::grantpt(controller.get()) != 0 ||
      ::unlockpt(controller.get()) != 0 ||
      ::ptsname_r(controller.get(), name.data(), name.size()) != 0) {
    return terminal{ownedFd(), ownedFd()};
  }
  ownedFd device(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios mode{};
  if (device.get() < 0 || ::tcgetattr(device.get(), &mode) != 0)
    return terminal{ownedFd(), ownedFd()};
  // Input arrives in whole lines, and with echo off the controller does not read back what it
  // typed itself.
  mode.c_lflag |= ICANON;
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (::tcsetattr(device.get(), TCSANOW, &mode) != 0) return terminal{ownedFd(), ownedFd()};
  return {std::move(controller), std::move(device)};
}

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n" + std::string(kUsageOptions);
}

// Of the spaces only U+0020 passes; a no-break space, U+00A0, is class Z and does not.
bool IsPrintable(char32_t r) {
  if (r == U' ') return true;
  const auto c = static_cast<utf8proc_int32_t>(r);
  if (!utf8proc_codepoint_valid(c)) return false;
  // Letter, Mark, Number, Punctuation, Symbol; the spaces are class Z and
  // controls, format characters and unassigned ones class C.
  const char major = utf8proc_category_string(c)[0];
  return std::string_view("LMNPS").find(major) != std::string_view::npos;
}

namespace {

std::string hexEscape(const char* format, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

std::string ReferenceQuote(std::string_view s) {
  // The controls with a letter of their own, and those letters.
  constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "abfnrtv";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                         static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    // Escapes one byte and tries again at the next, so a valid character after a broken sequence
    // survives: bytes c3 28 give \xc3 followed by an opening parenthesis.
    if (n <= 0) {
      out += hexEscape("\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const auto r = static_cast<char32_t>(c);
    const std::size_t control =
        r < 0x80 ? kControls.find(static_cast<char>(r)) : std::string_view::npos;
    // Tested before IsPrintable, which accepts both characters and would let them through without
    // a backslash.
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
    } else if (control != std::string_view::npos) {
      out += '\\';
      out += kLetters[control];
    } else if (r < 0x20 || r == 0x7f) {
      out += hexEscape("\\x%02x", static_cast<unsigned>(r));
    } else if (r <= 0xffff) {
      out += hexEscape("\\u%04x", static_cast<unsigned>(r));
    } else {
      out += hexEscape("\\U%08x", static_cast<unsigned>(r));
    }
    i += static_cast<std::size_t>(n);
  }
  return out + "\"";
}

}  // namespace testsupport
