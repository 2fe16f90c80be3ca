// The shared owner of a subscription's thread-safe function.
#pragma once

#include <node_api.h>

#include <memory>
#include <shared_mutex>

namespace pairlink {

// Strong shares are held by the receive thread; the thread-safe function's
// finalizer holds a weak one. Once `aborted` is set (the environment tore
// the function down) nobody may touch the handle again, so every use of the
// handle happens under the read lock and the finalizer takes the write lock.
class CallbackCore {
 public:
  CallbackCore() = default;
  ~CallbackCore();
  CallbackCore(const CallbackCore&) = delete;
  CallbackCore& operator=(const CallbackCore&) = delete;

  void setFunction(napi_threadsafe_function function) { function_ = function; }

  // Receive thread. Queued hands the item to Node-API; otherwise it stays
  // with the caller, who frees it. Gone means the function was torn down or
  // Node-API no longer counts this thread (it answered napi_closing).
  enum class Delivery { Queued, Dropped, Gone };
  Delivery deliver(void* item);

  // True once nothing may be delivered any more; the receive loop then ends.
  bool aborted() const;

  // JavaScript thread, from the thread-safe function's finalizer.
  void markAborted();

 private:
  mutable std::shared_mutex lock_;
  napi_threadsafe_function function_ = nullptr;
  bool aborted_ = false;
  bool threadReleased_ = false;  // touched by the receive thread only
};

// The finalize callback of the thread-safe function; `data` is a heap-held
// std::weak_ptr<CallbackCore>.
void finalizeCallbackCore(napi_env env, void* data, void* hint);

}  // namespace pairlink
