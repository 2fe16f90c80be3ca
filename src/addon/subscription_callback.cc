#include "addon/subscription_callback.h"

namespace pairlink {

SubscriptionCallback::~SubscriptionCallback() {
  if (function_ == nullptr || threadReleased_) return;
  gate_->useUnlessAborted(
      [&] { return napi_release_threadsafe_function(function_, napi_tsfn_release); });
}

SubscriptionCallback::Delivery SubscriptionCallback::deliver(void* item) {
  // Held across the call, which never blocks, so the finalizer cannot run in
  // the middle of it; a blocking call here could wait on the very thread
  // that waits for this lock.
  const auto status = gate_->useUnlessAborted(
      [&] { return napi_call_threadsafe_function(function_, item, napi_tsfn_nonblocking); });
  if (!status) return Delivery::Gone;
  if (*status == napi_ok) return Delivery::Queued;
  if (*status == napi_queue_full) return Delivery::Full;
  // napi_closing (or napi_invalid_arg once no thread is counted): Node-API
  // has already counted this thread out; releasing again could be refused or
  // touch a function that is being torn down.
  threadReleased_ = true;
  return Delivery::Gone;
}

bool SubscriptionCallback::aborted() const { return threadReleased_ || gate_->aborted(); }

void finalizeSubscriptionCallback(napi_env, void* data, void*) {
  const std::unique_ptr<std::shared_ptr<FunctionGate>> gate(
      static_cast<std::shared_ptr<FunctionGate>*>(data));
  (*gate)->markAborted();
}

}  // namespace pairlink
