/*
 * Hands a script the sending end of a subscription's stop channel: createDisposable wraps the
 * handle in an object, and disposeSubscription later reads it back from `this` to send the stop.
 * initDisposableClass has to run first, because it fills the registry entry that createDisposable
 * relies on.
 */
#include "blocking/disposable.h"

#include "addon/class_definition.h"
#include "addon/class_registry.h"

namespace pairlink {

Result<napi_value> createDisposable(napi_env env, std::unique_ptr<SubscriptionHandle> handle) {
  auto object = constructMessageRecvDisposable(env);
  if (!object) return object;
  // A collected handle drops the sender, which is not a stop: the
  // subscription keeps delivering.
  PAIRLINK_TRY(wrapThis(env, *object, std::move(handle),
                        "Failed to wrap native object of class `MessageRecvDisposable`"));
  return object;
}

napi_value disposeSubscription(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto read, readThisCall<SubscriptionHandle>(env, info, 0));
    SubscriptionHandle& subscription = *read.record;
    if (!subscription.disposed) {
      // The flag is set only after a successful send, so a failed dispose() can be called again,
      // while one after a success returns undefined without touching the channel.
      if (auto sent = subscription.stop.send(); !sent) {
        return fail(StatusKind::GenericFailure,
                    "Failed to stop msg channle: " + std::string(sent.error()));
      }
      subscription.disposed = true;
    }
    return undefinedResult(env);
  });
}

namespace {

constexpr std::array<napi_property_descriptor, 1> kDisposableMembers = {{
    method("dispose", disposeSubscription, kMemberAttributes),
}};

napi_value refuseConstruction(napi_env env, napi_callback_info) {
  // Returning without a pending exception lets the native construction go through; a script's own
  // `new` falls through to the throw.
  if (constructingFromNative) return nullptr;
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

}  // namespace

void initDisposableClass(napi_env env, napi_value exports, ClassRegistry& registry) {
  defineClass(env, exports, "MessageRecvDisposable", refuseConstruction, kDisposableMembers,
              &registry.messageRecvDisposable);
}

}  // namespace pairlink
