#ifndef TESTSUPPORT_BLOCKED_H_
#define TESTSUPPORT_BLOCKED_H_

// Where a thread is blocked, as the kernel shows it in /proc. A check that
// something must not happen within a window proves first that the thread
// under test is waiting where it should: on a busy machine it may not have
// run at all within the window, and then the window tests nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace testsupport {

// How long one look for a thread to come to wait may last: far beyond what
// a loaded machine or a sanitizer makes of it, yet short next to a hang.
inline constexpr std::chrono::seconds kBlockedLimit{10};

// The call a thread is blocked in: its number and its six arguments.
struct blockedCall {
  long number = -1;
  std::uint64_t args[6] = {};
};

// The call that thread tid (by default the first) of process pid is blocked
// in, as /proc shows it. nullopt while the thread runs or is runnable, or
// once it is gone; a thread blocked outside any call shows number -1.
std::optional<blockedCall> BlockedIn(int pid, int tid = 0);

// The calling thread's id, for BlockedIn from another thread.
int ThisThreadId();

// Waits until thread tid of process pid is seen blocked in the same call at
// three looks in a row, and fits accepts it: waiting there, not passing by
// (a call of the thread's start, or of an emulator translating its code).
// The call, or nullopt if limit passed first.
std::optional<blockedCall> AwaitBlocked(int pid, int tid,
                                        const std::function<bool(const blockedCall&)>& fits = {},
                                        std::chrono::milliseconds limit = kBlockedLimit);
// The same for a thread of this process that stores its own id in tid as
// it starts (0 until then), within the same limit.
std::optional<blockedCall> AwaitBlocked(const std::atomic<int>& tid,
                                        const std::function<bool(const blockedCall&)>& fits = {},
                                        std::chrono::milliseconds limit = kBlockedLimit);

// The waits a thread of a test may be asleep in.
enum class waitKind {
  kCondition,  // a condition variable's (or a contended mutex's)
  kReadiness,  // poll or ppoll
};

// Whether call is a wait of kind k. The numbers are learnt once, from
// threads of this process asleep in each wait: under a user-mode emulator
// /proc shows the host's numbers, not those of <sys/syscall.h>.
bool IsWait(const blockedCall& call, waitKind k);

// Waits, as AwaitBlocked does, until thread tid of this process is asleep
// in a wait of kind k; whether it came to that within kBlockedLimit.
bool AwaitAsleep(int tid, waitKind k);
bool AwaitAsleep(const std::atomic<int>& tid, waitKind k);

}  // namespace testsupport

#endif  // TESTSUPPORT_BLOCKED_H_
