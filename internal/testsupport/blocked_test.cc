#include "testsupport/blocked.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "testsupport/testsupport.h"

namespace testsupport {
namespace {

// A thread that runs body, for as long as body runs; its id is known once
// the constructor has returned.
class testThread {
 public:
  explicit testThread(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          tid_ = ThisThreadId();
          body();
        }) {
    while (tid_ == 0) std::this_thread::yield();
  }
  testThread(const testThread&) = delete;
  testThread& operator=(const testThread&) = delete;
  ~testThread() { thread_.join(); }

  int Tid() const { return tid_; }

 private:
  std::atomic<int> tid_{0};
  std::thread thread_;
};

// Each wait is told from the other; a thread that runs without waiting is
// never taken for a sleeper, however long it is watched.
TEST(AwaitAsleepTest, SeesEachWaitAsItsKindAndNoSpinner) {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const ownedFd readEnd(fds[0]);
  const ownedFd writeEnd(fds[1]);
  std::atomic<bool> stop{false};

  {
    testThread t([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return woken; });
    });
    EXPECT_TRUE(AwaitAsleep(t.Tid(), waitKind::kCondition));
    const std::optional<blockedCall> call = AwaitBlocked(::getpid(), t.Tid());
    ASSERT_TRUE(call);
    EXPECT_FALSE(IsWait(*call, waitKind::kReadiness));
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
  {
    testThread t([&] {
      pollfd p{readEnd.get(), POLLIN, 0};
      (void)::poll(&p, 1, -1);
    });
    EXPECT_TRUE(AwaitAsleep(t.Tid(), waitKind::kReadiness));
    const std::optional<blockedCall> call = AwaitBlocked(::getpid(), t.Tid());
    ASSERT_TRUE(call);
    EXPECT_FALSE(IsWait(*call, waitKind::kCondition));
    ASSERT_EQ(::write(writeEnd.get(), "x", 1), 1);
  }
  {
    testThread t([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
    // Whatever the machine's load, a thread that makes no call is never
    // seen blocked in one: a short look gives the same answer as a long one.
    EXPECT_FALSE(AwaitBlocked(::getpid(), t.Tid(), {}, std::chrono::milliseconds(300)));
    stop = true;
  }
}

}  // namespace
}  // namespace testsupport
