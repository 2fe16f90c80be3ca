// The shared owner of a subscription's thread-safe function.
#pragma once

#include "core/function_gate.h"

#include <node_api.h>

#include <memory>

namespace pairlink {

// Held by the receive thread. The lock and the aborted flag live in a
// FunctionGate that the finalizer holds a share of too, so the release here
// and the finalizer always agree, whichever runs last.
class SubscriptionCallback {
 public:
  explicit SubscriptionCallback(std::shared_ptr<FunctionGate> gate) : gate_(std::move(gate)) {}
  ~SubscriptionCallback();
  SubscriptionCallback(const SubscriptionCallback&) = delete;
  SubscriptionCallback& operator=(const SubscriptionCallback&) = delete;

  void setFunction(napi_threadsafe_function function) { function_ = function; }
  const std::shared_ptr<FunctionGate>& gate() const { return gate_; }

  // Receive thread. Queued hands the item to Node-API; otherwise it stays
  // with the caller. Full means the one slot is taken: wait for the
  // JavaScript thread and try again. Gone means the function was torn down
  // or Node-API no longer counts this thread (it answered napi_closing).
  enum class Delivery { Queued, Full, Gone };
  Delivery deliver(void* item);

  // True once nothing may be delivered any more; the receive loop then ends.
  bool aborted() const;

 private:
  std::shared_ptr<FunctionGate> gate_;
  napi_threadsafe_function function_ = nullptr;
  bool threadReleased_ = false;  // touched by the receive thread only
};

// The finalize callback of the thread-safe function; `data` is a heap-held
// std::shared_ptr<FunctionGate>.
void finalizeSubscriptionCallback(napi_env env, void* data, void* hint);

}  // namespace pairlink
