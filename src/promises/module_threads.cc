#include "promises/module_threads.h"

#include <memory>
#include <system_error>
#include <thread>

namespace pairlink {

Result<void> ModuleThreads::start(std::function<void()> body) {
  {
    const std::lock_guard guard(lock_);
    ++running_;
  }
  // std::thread reports a failure to start by throwing; nothing may throw
  // across the Node-API boundary.
  try {
    std::thread([this, body = std::move(body)] {
      body();
      leave();
    }).detach();
  } catch (const std::system_error& error) {
    leave();
    return fail(StatusKind::GenericFailure,
                std::string("Failed to start a thread: ") + error.what());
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
  auto done = std::make_shared<Done>();
  auto task = std::make_shared<std::function<void()>>(std::move(body));
  try {
    std::thread([done, task] {
      (*task)();
      const std::lock_guard guard(done->lock);
      done->done = true;
      done->signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    (*task)();
    return true;
  }
  std::unique_lock guard(done->lock);
  return done->signal.wait_for(guard, limit, [&] { return done->done; });
}

void ModuleThreads::leave() {
  const std::lock_guard guard(lock_);
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace pairlink
