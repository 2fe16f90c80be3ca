// What the module keeps per Node-API environment (the main thread and each
// worker), in the environment's instance data: never in a static, which
// worker threads would share.
#pragma once

#include "addon/buffer_pool.h"
#include "addon/checked_receivers.h"
#include "addon/class_registry.h"

#include <node_api.h>

namespace pairlink {

struct InstanceData {
  ClassRegistry classes;
  BufferPool buffers;
  CheckedReceivers receivers;
};

// Hands `data` to the environment as its instance data; when Node-API
// refuses it, the record is deleted again.
void setInstanceData(napi_env env, InstanceData* data);

// The environment's record, or null before the entry set it or after a
// failure to set it: callers then take the path that needs none.
InstanceData* instanceData(napi_env env);

}  // namespace pairlink
