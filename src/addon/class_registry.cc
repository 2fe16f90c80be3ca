#include "addon/class_registry.h"

#include "addon/instance_data.h"

namespace pairlink {

thread_local bool constructingFromNative = false;

void releaseClassRegistry(napi_env env, ClassRegistry& registry) {
  // Teardown: nothing could report a failed delete.
  if (registry.messageRecvDisposable != nullptr) {
    napi_delete_reference(env, registry.messageRecvDisposable);
  }
  registry.messageRecvDisposable = nullptr;
}

Result<napi_value> constructMessageRecvDisposable(napi_env env) {
  const InstanceData* data = instanceData(env);
  if (data == nullptr || data->classes.messageRecvDisposable == nullptr) {
    return fail(StatusKind::InvalidArg,
                "Failed to get constructor of class `MessageRecvDisposable` while converting the "
                "native result into a JavaScript value");
  }
  napi_value constructor = nullptr;
  PAIRLINK_TRY(
      check(napi_get_reference_value(env, data->classes.messageRecvDisposable, &constructor),
            "Failed to get constructor reference of class `MessageRecvDisposable`"));
  napi_value object = nullptr;
  constructingFromNative = true;
  const napi_status created = napi_new_instance(env, constructor, 0, nullptr, &object);
  constructingFromNative = false;
  PAIRLINK_TRY(check(created, "Failed to construct class `MessageRecvDisposable`"));
  return object;
}

}  // namespace pairlink
