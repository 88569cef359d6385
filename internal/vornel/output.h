#ifndef VORNEL_OUTPUT_H_
#define VORNEL_OUTPUT_H_

#include <string_view>

namespace vornel {

// Writes text to fd completely, in one write call unless the kernel takes it
// in parts, retrying interrupted writes. Callers format a whole line (or
// message) first so that lines never interleave.
//
// A reader that has gone (EPIPE) ends the process with the broken-pipe signal
// (EndByBrokenPipe); any other failure is ignored, because a diagnostic that
// cannot be shown has nowhere else to go.
void Print(int fd, std::string_view text);

// Ends the process with the broken-pipe signal, as a write to a standard
// stream whose reader has gone must. The kernel's own signal normally did so
// already; this also covers a process that inherited the signal ignored or
// blocked, which would otherwise go on writing into nothing.
void EndByBrokenPipe();

// Waits without a time-out until fd is ready for events (POLLIN, POLLOUT).
// The standard streams may come non-blocking from whoever shares them with
// us; their reads and writes wait here instead of failing with EAGAIN.
// Returns false when the wait itself failed.
bool waitReady(int fd, short events);

}  // namespace vornel

#endif  // VORNEL_OUTPUT_H_
