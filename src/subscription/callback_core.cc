#include "subscription/callback_core.h"

#include <mutex>

namespace pairlink {

CallbackCore::~CallbackCore() {
  if (function_ == nullptr || threadReleased_) return;
  const std::shared_lock guard(lock_);
  if (!aborted_) napi_release_threadsafe_function(function_, napi_tsfn_release);
}

CallbackCore::Delivery CallbackCore::deliver(void* item) {
  // Held across the call, which never blocks, so the finalizer cannot run in
  // the middle of it; a blocking call here could wait on the very thread
  // that waits for this lock.
  const std::shared_lock guard(lock_);
  if (aborted_) return Delivery::Gone;
  const napi_status status = napi_call_threadsafe_function(function_, item, napi_tsfn_nonblocking);
  if (status == napi_ok) return Delivery::Queued;
  if (status == napi_closing) {
    // Node-API has already counted this thread out; releasing again could be
    // refused or touch a function that is being torn down.
    threadReleased_ = true;
    return Delivery::Gone;
  }
  return Delivery::Dropped;
}

bool CallbackCore::aborted() const {
  const std::shared_lock guard(lock_);
  return aborted_ || threadReleased_;
}

void CallbackCore::markAborted() {
  const std::unique_lock guard(lock_);
  aborted_ = true;
}

void finalizeCallbackCore(napi_env, void* data, void*) {
  auto* weak = static_cast<std::weak_ptr<CallbackCore>*>(data);
  if (std::shared_ptr<CallbackCore> core = weak->lock()) core->markAborted();
  delete weak;
}

}  // namespace pairlink
