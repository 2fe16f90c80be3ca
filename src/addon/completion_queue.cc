#include "addon/completion_queue.h"

#include <mutex>
#include <string_view>

namespace pairlink {

namespace {

constexpr std::string_view kResourceName = "pairlink.promises";

}  // namespace

Result<std::shared_ptr<CompletionQueue>> CompletionQueue::create(
    napi_env env, napi_threadsafe_function_call_js deliver) {
  auto queue = std::make_shared<CompletionQueue>();
  napi_value name = nullptr;
  PAIRLINK_TRY(
      check(napi_create_string_utf8(env, kResourceName.data(), kResourceName.size(), &name)));
  // The finalizer holds a share of its own, so it can mark the queue gone
  // even after the socket record has let go of it.
  auto share = std::make_unique<std::shared_ptr<CompletionQueue>>(queue);
  napi_threadsafe_function function = nullptr;
  PAIRLINK_TRY(check(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, share.get(),
                                                     finalize, nullptr, deliver, &function)));
  share.release();
  queue->function_ = function;
  PAIRLINK_TRY(check(napi_unref_threadsafe_function(env, function)));
  return queue;
}

bool CompletionQueue::post(void* item) {
  // Held across the call, which never blocks (the queue is unbounded), so
  // the finalizer cannot free the function in the middle of it.
  const std::shared_lock guard(lock_);
  if (gone_ || released_) return false;
  return napi_call_threadsafe_function(function_, item, napi_tsfn_nonblocking) == napi_ok;
}

void CompletionQueue::release() {
  const std::unique_lock guard(lock_);
  if (gone_ || released_) return;
  released_ = true;
  napi_release_threadsafe_function(function_, napi_tsfn_release);
}

void CompletionQueue::holdLoop(napi_env env, bool hold) {
  const std::shared_lock guard(lock_);
  if (gone_ || released_) return;
  if (hold) {
    napi_ref_threadsafe_function(env, function_);
  } else {
    napi_unref_threadsafe_function(env, function_);
  }
}

void CompletionQueue::finalize(napi_env, void* data, void*) {
  const std::unique_ptr<std::shared_ptr<CompletionQueue>> share(
      static_cast<std::shared_ptr<CompletionQueue>*>(data));
  const std::unique_lock guard((*share)->lock_);
  (*share)->gone_ = true;
}

}  // namespace pairlink
