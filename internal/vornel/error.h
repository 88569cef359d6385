#ifndef VORNEL_ERROR_H_
#define VORNEL_ERROR_H_

#include <cstddef>
#include <memory>
#include <string>

namespace vornel {

// Error is either absent (success) or a shared, immutable message. Copies
// share the message object, and == compares that identity, never the text:
// the end-of-stream and closed-pipe errors are single shared objects that
// callers test for with ==. Success costs nothing (a null pointer).
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error, distinct from every other error, even one with equal text.
  static Error New(std::string message);

  bool IsError() const { return message_ != nullptr; }
  explicit operator bool() const { return IsError(); }

  // The message text; empty for success.
  const std::string& Message() const;

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  explicit Error(std::shared_ptr<const std::string> m) : message_(std::move(m)) {}
  std::shared_ptr<const std::string> message_;
};

// The end of a stream's data; message "EOF".
const Error& EndOfStream();
// A write to (or read from) a stream that was closed; message
// "io: read/write on closed pipe".
const Error& ClosedPipe();
// The kernel will not move these bytes without a copy (a call the kernel,
// a filter or an emulator refuses); never shown to the user: the copying
// route takes over and tells of a real failure in its own words.
const Error& KernelRefused();

// Error for a failed system call: prefix + ": " + the OS text of errnum,
// e.g. ErrnoError("read /dev/stdin", EISDIR) -> "read /dev/stdin: is a directory".
Error ErrnoError(const std::string& prefix, int errnum);

// Result of Read and Write: the byte count and the error beside it.
struct [[nodiscard]] IOResult {
  std::size_t n = 0;
  Error err;
};

}  // namespace vornel

#endif  // VORNEL_ERROR_H_
