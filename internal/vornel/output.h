#ifndef VORNEL_OUTPUT_H_
#define VORNEL_OUTPUT_H_

#include <string_view>

namespace vornel {

// Writes text to fd completely, in one write call unless the kernel takes it
// in parts. Callers format a whole line (or message) first so that lines
// never interleave. Allocates nothing.
//
// A reader that has gone (EPIPE) ends the process with the broken-pipe
// signal (EndByBrokenPipe). Any other failure returns false: a diagnostic
// that cannot be shown has nowhere else to go, and only the caller knows
// whether that matters.
[[nodiscard]] bool Print(int fd, std::string_view text);

// Print for a caller that reports the failure itself: 0 when all of text was
// written, otherwise the error number of the write that failed.
[[nodiscard]] int PrintOrErrno(int fd, std::string_view text);

// Ends the process with the broken-pipe signal, as a write to a standard
// stream whose reader has gone must. The kernel's own signal normally did so
// already; this also covers a process that inherited the signal ignored or
// blocked, which would otherwise go on writing into nothing.
void EndByBrokenPipe();

}  // namespace vornel

#endif  // VORNEL_OUTPUT_H_
