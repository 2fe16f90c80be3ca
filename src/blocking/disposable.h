// MessageRecvDisposable: the JavaScript handle that stops a subscription.
#pragma once

#include "addon/class_registry.h"
#include "addon/convert.h"
#include "core/stop_channel.h"

#include <node_api.h>

namespace pairlink {

struct SubscriptionHandle {
  static constexpr NativeClass kClass = NativeClass::MessageRecvDisposable;

  explicit SubscriptionHandle(StopSender sender) : stop(std::move(sender)) {}

  StopSender stop;
  bool disposed = false;  // JavaScript thread only
};

// Wraps `handle` into a new MessageRecvDisposable. On failure the handle is
// gone too; the subscription it belongs to runs on.
Result<napi_value> createDisposable(napi_env env, std::unique_ptr<SubscriptionHandle> handle);

napi_value disposeSubscription(napi_env env, napi_callback_info info);

// Defines MessageRecvDisposable, which scripts cannot construct, on
// `exports`; the registry keeps it for createDisposable.
void initDisposableClass(napi_env env, napi_value exports, ClassRegistry& registry);

}  // namespace pairlink
