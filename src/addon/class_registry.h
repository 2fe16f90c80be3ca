// Per-environment references to the class constructors, and native
// construction of MessageRecvDisposable objects.
#pragma once

#include "addon/addon_error.h"

#include <node_api.h>

namespace pairlink {

// Part of the environment's instance data: one per main thread or worker.
struct ClassRegistry {
  napi_ref messageRecvDisposable = nullptr;
};

// Set only while the module itself runs napi_new_instance for a
// MessageRecvDisposable; per thread, so workers never see each other's flag.
extern thread_local bool constructingFromNative;

// Drops the references; the instance data's finalizer calls it.
void releaseClassRegistry(napi_env env, ClassRegistry& registry);

// Creates an unwrapped MessageRecvDisposable through its refusing constructor.
Result<napi_value> constructMessageRecvDisposable(napi_env env);

}  // namespace pairlink
