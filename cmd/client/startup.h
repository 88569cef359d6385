#ifndef CLIENT_STARTUP_H_
#define CLIENT_STARTUP_H_

// What the process does before anything else: it must hold before the
// command line is even read.

#include "vornel/vornel.h"

namespace client {

// Makes every failed allocation, on any thread, end the process at once
// with the one line "client: cannot allocate memory" and status 1. Nothing
// on that way out allocates or throws, so it works however little memory
// is left; and a connection still open is reset by the kernel's close,
// since only a complete transfer ends in an orderly close. Call first thing
// in main.
void ExitOnAllocationFailure();

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes a standard stream's number. Call before
// anything can open a file, and do not go on after an error: a closed stream
// is then still closed, and its number would go to the next file opened. The
// error reads "standard input is closed and /dev/null cannot be opened: <OS
// text>" (or standard output, standard error).
vornel::Error OpenClosedStandardStreams();

}  // namespace client

#endif  // CLIENT_STARTUP_H_
