#include "vornel/error.h"

#include <exception>
#include <new>
#include <system_error>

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
  static const Error kEOF = Error::New("EOF");
  return kEOF;
}

const Error& ClosedPipe() {
  static const Error kClosedPipe = Error::New("io: read/write on closed pipe");
  return kClosedPipe;
}

const Error& OutOfMemory() {
  static const Error kOutOfMemory = Error::New("cannot allocate memory");
  return kOutOfMemory;
}

Error ErrorFromException(const std::exception_ptr& fault) {
  try {
    try {
      std::rethrow_exception(fault);
    } catch (const std::bad_alloc&) {
      return OutOfMemory();
    } catch (const std::system_error& e) {
      const std::error_category& c = e.code().category();
      if (c == std::system_category() || c == std::generic_category()) {
        return Error::New(oserror::Text(e.code().value()));
      }
      return Error::New(e.what());
    } catch (const std::exception& e) {
      return Error::New(e.what());
    } catch (...) {
      return Error::New("unknown fault");
    }
  } catch (const std::bad_alloc&) {
    // The fault's message could not be made.
    return OutOfMemory();
  }
}

Error ErrnoError(const std::string& prefix, int errnum) {
  return Error::New(prefix + ": " + oserror::Text(errnum));
}

}  // namespace vornel
