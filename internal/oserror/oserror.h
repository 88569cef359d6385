#ifndef OSERROR_OSERROR_H_
#define OSERROR_OSERROR_H_

#include <string>

namespace oserror {

// The operating system's fixed text for errnum, starting lower-case as it
// reads inside a message ("connection refused", "is a directory"), or
// "errno N" where the number has no text. 0 is not an error and has no text
// either ("errno 0"). Independent of the locale; safe from any thread.
std::string Text(int errnum);

}  // namespace oserror

#endif  // OSERROR_OSERROR_H_
