// Threads of the module's own, for the steps NNG offers no asynchronous form
// of (the first dial's result, a listener's start, closing a socket), so that
// neither the JavaScript thread nor libuv's pool waits on them.
#pragma once

#include "addon/addon_error.h"

#include <chrono>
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

  // Blocks until every thread started so far has finished its body, or
  // `limit` has passed; false in the second case.
  bool waitForAll(std::chrono::milliseconds limit);

  // Runs `body` on a detached thread of its own (not counted here) and
  // waits for it at most `limit`; false when it is still running then, or
  // could not start (it then ran here).
  static bool runBounded(std::function<void()> body, std::chrono::milliseconds limit);

 private:
  void leave();

  std::mutex lock_;
  std::condition_variable idle_;
  unsigned running_ = 0;
};

}  // namespace pairlink
