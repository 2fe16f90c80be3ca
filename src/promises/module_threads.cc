/*
 * Runs blocking work on detached threads, either counted or under a time limit. start() raises the
 * count before the thread exists, so a quick body cannot take it below zero; leave() lowers it,
 * and waitForAll() sleeps until it is zero.
 */
#include "promises/module_threads.h"

#include "core/detached_thread.h"

#include <memory>

namespace pairlink {

Result<void> ModuleThreads::start(std::function<void()> body) {
  {
    const std::lock_guard guard(lock_);
    ++running_;
  }
  auto started = startDetached([this, body = std::move(body)] {
    body();
    leave();
  });
  if (!started) {
    leave();
    return fail(StatusKind::GenericFailure, "Failed to start a thread: " + started.error());
  }
  return {};
}

bool ModuleThreads::waitForAll(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return idle_.wait_for(guard, limit, [this] { return running_ == 0; });
}

bool ModuleThreads::runBounded(std::function<void()> body, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex lock;
    std::condition_variable signal;
    bool done = false;
  };
  // Shared with the thread, which may still be running after this call has timed out.
  auto done = std::make_shared<Done>();
  auto task = std::make_shared<std::function<void()>>(std::move(body));
  auto started = startDetached([done, task] {
    (*task)();
    const std::lock_guard guard(done->lock);
    done->done = true;
    done->signal.notify_all();
  });
  if (!started) {
    (*task)();
    return true;
  }
  std::unique_lock guard(done->lock);
  return done->signal.wait_for(guard, limit, [&] { return done->done; });
}

void ModuleThreads::leave() {
  const std::lock_guard guard(lock_);
  // Notifying under the lock keeps a waiter from returning before notify_all() is done.
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace pairlink
