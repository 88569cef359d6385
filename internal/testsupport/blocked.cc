/*
 * Finds out where a thread sleeps by reading its system call from /proc, and waits until it has
 * settled there. BlockedIn takes one look, and AwaitBlocked repeats it until the same call shows
 * three times in a row. IsWait compares a call with numbers learnt by putting threads of this
 * process to sleep in known waits; AwaitAsleep joins the two. The learning itself uses
 * AwaitBlocked without a filter, since a filter built on IsWait would need the numbers still being
 * learnt.
 */
#include "testsupport/blocked.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The call numbers that one way of waiting shows, each learnt from a thread
// put to sleep in it; empty where a thread never came to sleep.
struct learntWaits {
  std::vector<long> condition;
  std::vector<long> readiness;
};

// The number of the call a thread of this process shows while it is asleep
// in sleep, which returns once wake has been called.
std::optional<long> learnCall(const std::function<void()>& sleep,
                              const std::function<void()>& wake) {
  // Stays 0 until the new thread has stored its id, which is what AwaitBlocked waits for first.
  std::atomic<int> tid{0};
  std::thread t([&] {
    tid = ThisThreadId();
    sleep();
  });
  const std::optional<blockedCall> call = AwaitBlocked(tid);
  // Called even if the thread was never seen asleep; without it the join could wait forever.
  wake();
  t.join();
  if (!call) return std::nullopt;
  return call->number;
}

learntWaits learnWaits() {
  learntWaits w;
  {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    const std::optional<long> n = learnCall(
        [&] {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return woken; });
        },
        [&] {
          {
            // Changing woken under the mutex keeps the waiter from testing it, missing the
            // notification and then going to sleep.
            std::lock_guard lock(mu);
            woken = true;
          }
          cv.notify_all();
        });
    if (n) w.condition.push_back(*n);
  }
  int fds[2];
  // Without a pipe readiness stays empty, and IsWait then answers false for that kind.
  if (::pipe(fds) != 0) return w;
  const ownedFd readEnd(fds[0]);
  const ownedFd writeEnd(fds[1]);
  const std::function<void()> waits[] = {
      [&] {
        pollfd p{readEnd.get(), POLLIN, 0};
        (void)::poll(&p, 1, -1);
      },
      [&] {
        pollfd p{readEnd.get(), POLLIN, 0};
        (void)::ppoll(&p, 1, nullptr, nullptr);
      },
  };
  for (const auto& wait : waits) {
    const std::optional<long> n = learnCall(wait, [&] { (void)!::write(writeEnd.get(), "x", 1); });
    // Takes the byte out again, or the next wait would find the pipe readable and return without
    // sleeping.
    char byte = 0;
    (void)!::read(readEnd.get(), &byte, 1);
    if (n) w.readiness.push_back(*n);
  }
  return w;
}

// The static is initialized once, at the first call; other threads that call meanwhile wait for it
// to finish.
const learntWaits& learnt() {
  static const learntWaits w = learnWaits();
  return w;
}

}  // namespace

std::optional<blockedCall> BlockedIn(int pid, int tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid ? tid : pid) +
                  "/syscall");
  blockedCall call;
  // "running" fails the number; a task blocked outside any call shows -1.
  if (!(f >> call.number)) return std::nullopt;
  // The number is decimal but the arguments are hexadecimal. If the line has fewer fields, as with
  // number -1, the remaining arguments stay 0.
  for (std::uint64_t& arg : call.args) f >> std::hex >> arg;
  return call;
}

int ThisThreadId() { return static_cast<int>(::gettid()); }

std::optional<blockedCall> AwaitBlocked(int pid, int tid,
                                        const std::function<bool(const blockedCall&)>& fits,
                                        std::chrono::milliseconds limit) {
  std::optional<blockedCall> seen;
  int same = 0;
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::optional<blockedCall> now = BlockedIn(pid, tid);
    const bool fitting = now && now->number >= 0 && (!fits || fits(*now));
    // Counts fitting looks in a row with the same number; arguments may differ. Calls numbered 7,
    // 7, 9, 9, 9 count 1, 2, 1, 2, 3 and end the wait, while a look that does not fit resets the
    // count to 0.
    same = fitting && seen && seen->number == now->number ? same + 1 : fitting ? 1 : 0;
    seen = now;
    if (same == 3) return seen;
  }
  return std::nullopt;
}

std::optional<blockedCall> AwaitBlocked(const std::atomic<int>& tid,
                                        const std::function<bool(const blockedCall&)>& fits,
                                        std::chrono::milliseconds limit) {
  // One deadline covers both stages: time spent waiting for the id is taken off the time left for
  // the looks.
  const auto deadline = Clock::now() + limit;
  while (tid.load() == 0) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return AwaitBlocked(
      ::getpid(), tid.load(), fits,
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

bool IsWait(const blockedCall& call, waitKind k) {
  const std::vector<long>& numbers =
      k == waitKind::kCondition ? learnt().condition : learnt().readiness;
  return std::find(numbers.begin(), numbers.end(), call.number) != numbers.end();
}

bool AwaitAsleep(int tid, waitKind k) {
  // Learnt before the look starts, so that learning takes none of its time.
  (void)learnt();
  return AwaitBlocked(::getpid(), tid, [k](const blockedCall& call) { return IsWait(call, k); })
      .has_value();
}

bool AwaitAsleep(const std::atomic<int>& tid, waitKind k) {
  (void)learnt();
  return AwaitBlocked(tid, [k](const blockedCall& call) { return IsWait(call, k); }).has_value();
}

}  // namespace testsupport
