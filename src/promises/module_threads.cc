#include "promises/module_threads.h"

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

void ModuleThreads::waitForAll() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [this] { return running_ == 0; });
}

void ModuleThreads::leave() {
  const std::lock_guard guard(lock_);
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace pairlink
