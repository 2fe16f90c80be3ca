// The definition of the two classes, the per-environment references to
// their constructors, and native construction of MessageRecvDisposable.
#pragma once

#include "addon/addon_error.h"

#include <node_api.h>

#include <span>
#include <string_view>

namespace pairlink {

// Lives in the environment's instance data: one per main thread or worker.
struct ClassRegistry {
  napi_ref socket = nullptr;
  napi_ref messageRecvDisposable = nullptr;
};

// Defines class `name` with `members` in table order, leaving the members
// where napi_define_class would (see class_registry.cc), sets it on
// `exports` and keeps a reference to it in `slot`. A failure raises and
// loading goes on, so the script sees the first one when require() returns.
void defineClass(napi_env env, napi_value exports, std::string_view name, napi_callback constructor,
                 std::span<const napi_property_descriptor> members, napi_ref* slot);

// Hands the registry to the environment, which deletes it when it ends.
void keepClassRegistry(napi_env env, ClassRegistry* registry);

// The constructor of MessageRecvDisposable: only the module may construct one.
napi_value refuseConstruction(napi_env env, napi_callback_info info);

// Creates an unwrapped MessageRecvDisposable through its refusing constructor.
Result<napi_value> constructMessageRecvDisposable(napi_env env);

}  // namespace pairlink
