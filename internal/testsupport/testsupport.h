#ifndef TESTSUPPORT_TESTSUPPORT_H_
#define TESTSUPPORT_TESTSUPPORT_H_

// What several tests and fuzz targets need alike. The texts and rules here
// are written out from what the user is meant to see, never taken from the
// code under test, so that a fault there cannot hide in its own judge.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

// TESTSUPPORT_SANITIZED is defined in a build under AddressSanitizer or
// ThreadSanitizer, whose runtimes bring their own allocator and reserve far
// more address space and stack than a plain program. gcc and clang say so
// differently.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESTSUPPORT_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TESTSUPPORT_SANITIZED
#endif
#endif

namespace testsupport {

// A descriptor closed when the holder goes, so that a failed assertion leaks
// nothing. -1 holds nothing.
class ownedFd {
 public:
  explicit ownedFd(int fd = -1) : fd_(fd) {}
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ownedFd(ownedFd&& o) noexcept : fd_(o.release()) {}
  ownedFd& operator=(ownedFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~ownedFd() { reset(); }

  int get() const { return fd_; }
  // Closes what is held and holds fd instead.
  void reset(int fd = -1);
  // Hands the descriptor over without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Descriptor target switched to what replacement refers to (replacement
// itself is closed), for the life of the holder; Ok() tells whether the
// switch was made.
class redirected {
 public:
  redirected(int target, int replacement);
  redirected(const redirected&) = delete;
  redirected& operator=(const redirected&) = delete;
  ~redirected();

  bool Ok() const { return ok_; }

 private:
  int target_;
  ownedFd saved_;
  bool ok_;
};

// n bytes in which loss, duplication or reordering of any piece shows: no
// run of 8 bytes comes twice in the first mebibytes.
std::string Patterned(std::size_t n);

// A pseudo-terminal in canonical mode (lines, Ctrl-D for the end of input)
// without echo, so that nothing piles up unread on the controlling side. A
// failure leaves both descriptors -1.
struct terminal {
  ownedFd controller;  // what the user's side writes to; closing it hangs up
  ownedFd device;      // the terminal a program reads
};
terminal OpenTerminal();

// The option lines of the client's usage text, after its heading.
inline constexpr std::string_view kUsageOptions =
    R"(      --demo-pipeline        run local POSIX pipeline demo instead of TCP client
      --enc string           transport encryption acknowledgement; pass none
      --port uint16          target server port (default 9443)
      --target-ipv4 string   target server IPv4 address (default "127.0.0.1")
)";

// The whole usage text for the program name program, as help shows it.
std::string Usage(std::string_view program);

// The refusal of a missing or wrong --enc, without its line feed.
inline constexpr std::string_view kEncRefusal =
    "current version has no available transport encryption; pass --enc none to acknowledge raw "
    "TCP";

// Whether the code point r is printable in the words of the quoting rules: a
// letter, mark, number, punctuation character or symbol, or the ASCII blank;
// no other space. Read off utf8proc's category names by their major class.
bool IsPrintable(char32_t r);

// s as one double-quoted literal by the quoting rules, built on utf8proc's
// decoder and IsPrintable: a second opinion on textsyntax::Quote.
std::string ReferenceQuote(std::string_view s);

}  // namespace testsupport

#endif  // TESTSUPPORT_TESTSUPPORT_H_
