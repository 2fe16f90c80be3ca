#include "addon/instance_data.h"

namespace pairlink {

namespace {

// The finalizer of the instance data: drops every reference, then the record.
void deleteInstanceData(napi_env env, void* data, void*) {
  auto* record = static_cast<InstanceData*>(data);
  releaseClassRegistry(env, record->classes);
  record->buffers.release(env);
  record->receivers.release(env);
  delete record;
}

}  // namespace

void setInstanceData(napi_env env, InstanceData* data) {
  if (napi_set_instance_data(env, data, deleteInstanceData, nullptr) != napi_ok) {
    deleteInstanceData(env, data, nullptr);
  }
}

InstanceData* instanceData(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<InstanceData*>(data);
}

}  // namespace pairlink
