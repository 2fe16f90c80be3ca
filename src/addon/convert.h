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

namespace pairlink {

constexpr std::size_t kMaxArgumentSlots = 3;

struct CallInfo {
  napi_value self = nullptr;
  std::array<napi_value, kMaxArgumentSlots> args{};
  std::size_t argc = 0;
};

Result<CallInfo> readCallInfo(napi_env env, napi_callback_info info, std::size_t slots,
                              std::optional<std::size_t> required = std::nullopt);

// The two classes whose objects wrap a native record. Each wrapped object
// carries the type tag of its class, so one class's record is never taken
// for the other's, nor for another addon's or another copy of this one's.
enum class NativeClass : std::uint8_t { Socket, MessageRecvDisposable };

// Wraps `record` into `object`, then tags it; a tag therefore only ever
// marks an object that wraps this module's record. On failure nothing stays
// on the object and the failing step's status comes with `reason`.
Result<void> wrapRecord(napi_env env, napi_value object, NativeClass cls, void* record,
                        napi_finalize finalize, std::string_view reason);
Result<void*> unwrapRecord(napi_env env, napi_value self, NativeClass cls);

// The object owns the record from here on and deletes it in its finalizer;
// on failure the record is deleted at once.
template <typename Record>
Result<void> wrapThis(napi_env env, napi_value object, std::unique_ptr<Record> record,
                      std::string_view reason) {
  constexpr napi_finalize finalize = [](napi_env, void* data, void*) {
    delete static_cast<Record*>(data);
  };
  PAIRLINK_TRY(wrapRecord(env, object, Record::kClass, record.get(), finalize, reason));
  record.release();
  return {};
}

template <typename Record>
Result<Record*> unwrapThis(napi_env env, napi_value self) {
  auto native = unwrapRecord(env, self, Record::kClass);
  if (!native) return std::unexpected(std::move(native.error()));
  return static_cast<Record*>(*native);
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

// One copy of `size` bytes into memory that V8 owns.
Result<napi_value> createJsBuffer(napi_env env, const void* bytes, std::size_t size);

// Runs a member's body and turns its failure into a pending exception.
template <typename Body>
napi_value runMember(napi_env env, Body&& body) {
  Result<napi_value> result = body();
  if (result) return *result;
  raise(env, std::move(result.error()));
  return nullptr;
}

}  // namespace pairlink
