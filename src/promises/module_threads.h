// Threads of the module's own, for the steps NNG offers no asynchronous form
// of (the first dial's result, a listener's start, closing a socket), so that
// neither the JavaScript thread nor libuv's pool waits on them.
#pragma once

#include "addon/addon_error.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace pairlink {

// Counts the threads of one socket, so teardown can wait for them.
class ModuleThreads {
 public:
  ModuleThreads() = default;
  ModuleThreads(const ModuleThreads&) = delete;
  ModuleThreads& operator=(const ModuleThreads&) = delete;

  // Runs `body` on a new detached thread, counted until `body` returns. The
  // caller keeps whatever `body` uses alive past that point.
  Result<void> start(std::function<void()> body);

  // Blocks until every thread started so far has finished its body.
  void waitForAll();

 private:
  void leave();

  std::mutex lock_;
  std::condition_variable idle_;
  unsigned running_ = 0;
};

}  // namespace pairlink
