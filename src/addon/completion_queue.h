// The one way back to the JavaScript thread of a socket: a thread-safe
// function whose items are completions, posted from NNG's threads and from
// the module's own threads.
#pragma once

#include "addon/addon_error.h"

#include <node_api.h>

#include <memory>
#include <shared_mutex>

namespace pairlink {

// Shared by the socket record and the function's finalizer, so either side
// can always reach the lock and the `gone` flag, whichever ends first.
class CompletionQueue {
 public:
  CompletionQueue() = default;
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // JavaScript thread. The function starts unreferenced: an idle socket does
  // not keep the event loop alive.
  static Result<std::shared_ptr<CompletionQueue>> create(napi_env env,
                                                         napi_threadsafe_function_call_js deliver);

  // Any thread; never blocks. False once the function is gone or released:
  // the item then stays with the caller.
  bool post(void* item);

  // Any thread, once: lets Node-API finalize the function after the items
  // already posted have been delivered.
  void release();

  // JavaScript thread: whether the function holds the event loop open.
  void holdLoop(napi_env env, bool hold);

 private:
  static void finalize(napi_env env, void* data, void* hint);

  std::shared_mutex lock_;
  napi_threadsafe_function function_ = nullptr;
  bool gone_ = false;      // finalized by Node-API (environment teardown)
  bool released_ = false;  // our one thread count handed back
};

}  // namespace pairlink
