#include "core/thread_wait.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace pairlink {
namespace {

// Lines as x86-64 and other Linux kernels print them; the futex number is
// the build's own, so the table holds on every architecture.
TEST(ThreadWait, ToldFromTheSyscallLine) {
  const std::string futex = std::to_string(SYS_futex);
  const struct {
    std::string line;
    ThreadWait expected;
  } cases[] = {
      // glibc's condition variables: FUTEX_WAIT_BITSET, private, either clock
      {futex + " 0x7ffd97003468 0x189 0x0 0x0 0x0 0xffffffff 0x7ff4d141cd90 0x7ff4d14a3f16\n",
       ThreadWait::ConditionWait},
      {futex + " 0x55d0c0a0 0x89 0x0 0x0 0x0 0xffffffff 0x7ff4d141cd90 0x7ff4d14a3f16",
       ThreadWait::ConditionWait},
      {futex + " 0x55d0c0a0 0x9 0x0 0x0 0x0 0xffffffff 0x7f 0x7f", ThreadWait::ConditionWait},
      // a mutex: FUTEX_WAIT; a wake-up: FUTEX_WAKE
      {futex + " 0x7ffd97003410 0x80 0x2 0x0 0x0 0x0 0x7ff4d0c1be88 0x7ff4d14a412b",
       ThreadWait::Other},
      {futex + " 0x7ffd97003410 0x81 0x1 0x0 0x0 0x0 0x7ff4d0c1be88 0x7ff4d14a412b",
       ThreadWait::Other},
      {"running", ThreadWait::Other},
      {"-1 0x7ffd97003410 0x7ff4d14a412b", ThreadWait::Other},
      {"7 0x7ffd97003410 0x1 0xffffffff 0x0 0x0 0x0 0x7ff4d0c1be88 0x7ff4d14a412b",
       ThreadWait::Other},
      {"", ThreadWait::Unknown},
      {"futex 0x1 0x189", ThreadWait::Unknown},
      {futex + " 0x1", ThreadWait::Unknown},
      {futex + " 0x1 0xzz", ThreadWait::Unknown},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(threadWaitFromSyscallLine(each.line), each.expected) << each.line;
  }
}

// Polls until `thread` is asleep in a condition variable, for up to 5 s.
bool seenInConditionWait(pid_t thread) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (threadWaitOf(thread) == ThreadWait::ConditionWait) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ThreadWait, ALiveThreadInAConditionWaitAndOneWaitingForAMutex) {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::atomic<pid_t> waiter{0};
  std::thread waiting([&] {
    waiter = currentThreadId();
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return done; });
  });
  while (waiter == 0) std::this_thread::yield();
  EXPECT_TRUE(seenInConditionWait(waiter));

  // Blocked on a mutex the whole time: never taken for a condition wait.
  std::mutex held;
  held.lock();
  std::atomic<pid_t> locker{0};
  std::thread locking([&] {
    locker = currentThreadId();
    const std::lock_guard guard(held);
  });
  while (locker == 0) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    EXPECT_NE(threadWaitOf(locker), ThreadWait::ConditionWait);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  held.unlock();
  locking.join();

  {
    const std::lock_guard guard(lock);
    done = true;
  }
  changed.notify_all();
  waiting.join();
  // Gone: the kernel may list a joined thread for a moment longer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threadWaitOf(waiter) != ThreadWait::Unknown && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(threadWaitOf(waiter), ThreadWait::Unknown);
}

}  // namespace
}  // namespace pairlink
