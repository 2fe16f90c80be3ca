#include "addon/checked_receivers.h"

namespace pairlink {

void* CheckedReceivers::find(napi_env env, napi_value self, NativeClass cls) const {
  const Slot& slot = slots_[static_cast<std::size_t>(cls)];
  if (slot.object == nullptr) return nullptr;
  // Any failure here only sends the caller down the full check.
  napi_value held = nullptr;
  if (napi_get_reference_value(env, slot.object, &held) != napi_ok || held == nullptr) {
    return nullptr;
  }
  bool same = false;
  if (napi_strict_equals(env, self, held, &same) != napi_ok || !same) return nullptr;
  return slot.record;
}

void CheckedReceivers::remember(napi_env env, napi_value self, NativeClass cls, void* record) {
  Slot& slot = slots_[static_cast<std::size_t>(cls)];
  napi_ref fresh = nullptr;
  // Without a reference the next call checks in full again, which is all a
  // failure here costs.
  if (napi_create_reference(env, self, 0, &fresh) != napi_ok) return;
  if (slot.object != nullptr) napi_delete_reference(env, slot.object);
  slot = {fresh, record};
}

void CheckedReceivers::release(napi_env env) {
  // Teardown: nothing could report a failed delete.
  for (Slot& slot : slots_) {
    if (slot.object != nullptr) napi_delete_reference(env, slot.object);
    slot = {};
  }
}

}  // namespace pairlink
