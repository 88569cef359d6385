/*
 * Builds errors as shared immutable strings, so what tells one error from another is the address
 * of its message object.
 */
#include "vornel/error.h"

#include "oserror/oserror.h"

namespace vornel {

Error Error::New(std::string message) {
  return Error(std::make_shared<const std::string>(std::move(message)));
}

const std::string& Error::Message() const {
  static const std::string kNone;
  return message_ ? *message_ : kNone;
}

const Error& EndOfStream() {
  // Built once, on the first call, and never replaced, so every copy handed out compares equal to
  // it.
  static const Error kEOF = Error::New("EOF");
  return kEOF;
}

const Error& ClosedPipe() {
  static const Error kClosedPipe = Error::New("io: read/write on closed pipe");
  return kClosedPipe;
}

const Error& KernelRefused() {
  static const Error kRefused = Error::New("kernel route refused");
  return kRefused;
}

Error ErrnoError(const std::string& prefix, int errnum) {
  return Error::New(prefix + ": " + oserror::Text(errnum));
}

}  // namespace vornel
