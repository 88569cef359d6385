#ifndef OSERROR_OSERROR_H_
#define OSERROR_OSERROR_H_

#include <string>

namespace oserror {

// The operating system's fixed text for errnum, starting lower-case as it
// reads inside a message ("connection refused", "is a directory"), or
// "errno N" where the number has no text. Independent of the locale.
std::string Text(int errnum);

}  // namespace oserror

#endif  // OSERROR_OSERROR_H_
