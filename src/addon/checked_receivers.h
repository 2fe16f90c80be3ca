// The object each wrapped class's members last found to be its own, held
// weakly with its record: a loop of calls on one socket checks its `this`
// once, then by identity. JavaScript thread only.
#pragma once

#include "addon/convert.h"

#include <node_api.h>

#include <array>

namespace pairlink {

class CheckedReceivers {
 public:
  CheckedReceivers() = default;
  CheckedReceivers(const CheckedReceivers&) = delete;
  CheckedReceivers& operator=(const CheckedReceivers&) = delete;

  // The record of `self` when `self` is the very object last remembered for
  // `cls`, else null. The weak reference is empty once that object is
  // collected, before its finalizer deletes the record, so a remembered
  // record is only handed out while its object lives.
  void* find(napi_env env, napi_value self, NativeClass cls) const;
  // Remembers `self` once unwrapRecord has checked its wrap and its tag.
  void remember(napi_env env, napi_value self, NativeClass cls, void* record);
  // Drops the references; the instance data's finalizer calls it.
  void release(napi_env env);

 private:
  struct Slot {
    napi_ref object = nullptr;  // weak
    void* record = nullptr;
  };
  static constexpr std::size_t kClasses = 3;
  std::array<Slot, kClasses> slots_{};
};

}  // namespace pairlink
