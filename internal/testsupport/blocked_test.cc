#include "testsupport/blocked.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testsupport/testsupport.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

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

  {
    std::atomic<int> tid{0};
    std::thread t([&] {
      tid = ThisThreadId();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return woken; });
    });
    EXPECT_TRUE(AwaitAsleep(tid, waitKind::kCondition));
    const std::optional<blockedCall> call = AwaitBlocked(tid);
    EXPECT_TRUE(call && !IsWait(*call, waitKind::kReadiness));
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
    t.join();
  }
  {
    std::atomic<int> tid{0};
    std::thread t([&] {
      tid = ThisThreadId();
      pollfd p{readEnd.get(), POLLIN, 0};
      (void)::poll(&p, 1, -1);
    });
    EXPECT_TRUE(AwaitAsleep(tid, waitKind::kReadiness));
    const std::optional<blockedCall> call = AwaitBlocked(tid);
    EXPECT_TRUE(call && !IsWait(*call, waitKind::kCondition));
    EXPECT_EQ(::write(writeEnd.get(), "x", 1), 1);
    t.join();
  }
  {
    std::atomic<int> tid{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
      tid = ThisThreadId();
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
    // Whatever the machine's load, a thread that makes no call is never
    // seen blocked in one, running or waiting for a core: a few looks give
    // the same answer as many.
    for (const auto deadline = std::chrono::steady_clock::now() + kBlockedLimit;
         tid == 0 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(tid, 0) << "the thread never started";
    for (int look = 0; look < 30 && tid != 0; ++look) {
      std::this_thread::sleep_for(1ms);
      EXPECT_FALSE(BlockedIn(::getpid(), tid)) << "look " << look;
    }
    stop = true;
    t.join();
  }
}

}  // namespace
}  // namespace testsupport
