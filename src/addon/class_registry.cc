/*
 * Builds MessageRecvDisposable objects from native code, through the constructor reference that
 * the environment's instance data holds until the finalizer here deletes it. A thread-local flag
 * is raised just around napi_new_instance, which runs the constructor synchronously on this
 * thread.
 */
#include "addon/class_registry.h"

namespace pairlink {

thread_local bool constructingFromNative = false;

void deleteClassRegistry(napi_env env, void* data, void*) {
  auto* registry = static_cast<ClassRegistry*>(data);
  napi_delete_reference(env, registry->messageRecvDisposable);
  delete registry;
}

Result<napi_value> constructMessageRecvDisposable(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || data == nullptr ||
      static_cast<ClassRegistry*>(data)->messageRecvDisposable == nullptr) {
    return fail(StatusKind::InvalidArg,
                "Failed to get constructor of class `MessageRecvDisposable` while converting the "
                "native result into a JavaScript value");
  }
  napi_value constructor = nullptr;
  PAIRLINK_TRY(
      check(napi_get_reference_value(env, static_cast<ClassRegistry*>(data)->messageRecvDisposable,
                                     &constructor),
            "Failed to get constructor reference of class `MessageRecvDisposable`"));
  napi_value object = nullptr;
  constructingFromNative = true;
  const napi_status created = napi_new_instance(env, constructor, 0, nullptr, &object);
  // Lowered before the status is checked: the early return on failure would otherwise leave it set
  // for later constructor calls on this thread.
  constructingFromNative = false;
  PAIRLINK_TRY(check(created, "Failed to construct class `MessageRecvDisposable`"));
  return object;
}

}  // namespace pairlink
