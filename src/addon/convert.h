// Conversions between JavaScript values and native values. Every member
// callback reads `this`, its arguments and produces its result through these.
#pragma once

#include "addon/addon_error.h"

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pairlink {

constexpr std::size_t kMaxArgumentSlots = 3;

struct CallInfo {
  napi_value self = nullptr;
  std::array<napi_value, kMaxArgumentSlots> args{};
  std::size_t argc = 0;
};

Result<CallInfo> readCallInfo(napi_env env, napi_callback_info info, std::size_t slots,
                              std::optional<std::size_t> required = std::nullopt);

// The classes whose objects wrap a native record. Each wrapped object
// carries the type tag of its class, so one class's record is never taken
// for another's (or for another addon's). AsyncSocket is the native core of
// the pairlink/promises Socket and reports itself as `Socket`.
enum class NativeClass : std::uint8_t { Socket, MessageRecvDisposable, AsyncSocket };

// Wraps `record` into `object`, then tags the object with its class: an
// object that is already wrapped (by this module or another addon) is
// refused before it carries a tag. On failure the object holds nothing of
// this module and the record is still the caller's.
Result<void> wrapRecord(napi_env env, napi_value object, NativeClass cls, void* record,
                        napi_finalize finalize, std::string_view failure);
Result<void*> unwrapRecord(napi_env env, napi_value self, NativeClass cls);

// Hands `record` to `object` for good; its finalizer deletes it.
template <typename Record>
Result<void> wrapThis(napi_env env, napi_value object, std::unique_ptr<Record> record,
                      std::string_view failure) {
  const napi_finalize finalize = [](napi_env, void* data, void*) {
    delete static_cast<Record*>(data);
  };
  PAIRLINK_TRY(wrapRecord(env, object, Record::kClass, record.get(), finalize, failure));
  record.release();
  return {};
}

template <typename Record>
Result<Record*> unwrapThis(napi_env env, napi_value self) {
  PAIRLINK_ASSIGN_OR_RETURN(auto native, unwrapRecord(env, self, Record::kClass));
  return static_cast<Record*>(native);
}

// The first two steps of every instance member, in this order: `this` with
// its argument slots, then the record it wraps.
template <typename Record>
struct ThisCall {
  CallInfo call;
  Record* record;
};

template <typename Record>
Result<ThisCall<Record>> readThisCall(napi_env env, napi_callback_info info, std::size_t slots,
                                      std::optional<std::size_t> required = std::nullopt) {
  PAIRLINK_ASSIGN_OR_RETURN(auto call, readCallInfo(env, info, slots, required));
  PAIRLINK_ASSIGN_OR_RETURN(auto record, unwrapThis<Record>(env, call.self));
  return ThisCall<Record>{call, record};
}

Result<std::string> readText(napi_env env, napi_value value);
Result<std::string> describeJsValue(napi_env env, napi_value value);

// True for undefined and null: an optional record argument left out.
Result<bool> isAbsent(napi_env env, napi_value value);

Result<std::optional<std::int32_t>> readOptionalInt32Field(napi_env env, napi_value record,
                                                           const char* name);

// A Buffer argument (any TypedArray or DataView) read in place. The bytes
// stay valid for the whole member call: the argument itself keeps the
// Buffer alive, so no reference is taken.
struct BufferView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

Result<BufferView> readBuffer(napi_env env, napi_value value);

Result<napi_value> undefinedResult(napi_env env);
Result<napi_value> booleanResult(napi_env env, bool value);
Result<napi_value> objectResult(napi_env env);
Result<void> setInt32Field(napi_env env, napi_value object, const char* name, std::int32_t value);

// One copy of `size` bytes into memory that V8 owns: for a small body a view
// on the environment's shared slab (BufferPool), whose `.buffer` is larger
// than the body; above that, a Buffer of its own.
Result<napi_value> createJsBuffer(napi_env env, const void* bytes, std::size_t size);

Result<napi_valuetype> typeOfValue(napi_env env, napi_value value);

// A named property; a throwing getter leaves its exception pending.
Result<napi_value> readField(napi_env env, napi_value record, const char* name);

// The own enumerable string keys of `object`, in property order.
Result<std::vector<std::string>> readOwnKeys(napi_env env, napi_value object);

Result<void> setField(napi_env env, napi_value object, const char* name, napi_value value);
Result<void> setTextField(napi_env env, napi_value object, const char* name, std::string_view text);

// Runs a member's body and turns its failure into a pending exception.
template <typename Body>
napi_value runMember(napi_env env, Body&& body) {
  Result<napi_value> result = body();
  if (result) return *result;
  raise(env, std::move(result.error()));
  return nullptr;
}

}  // namespace pairlink
