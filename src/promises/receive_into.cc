/*
 * Turns a caller's view into a span of raw bytes and copies a received message into it. The view
 * is measured twice: readInto() takes its capacity at call time, and copyInto() asks intoMemory()
 * again once the message is there, because the script can run in between. For a pending operation
 * IntoTarget keeps the view alive over that wait: hold(), then copyIn(), then release().
 */
#include "promises/receive_into.h"

#include <cstring>

namespace pairlink {

namespace {

// The texts callers match byte for byte.
constexpr std::string_view kNotAView = "The `into` option must be a Buffer, TypedArray or DataView";
constexpr std::string_view kDetached = "The `into` option's ArrayBuffer is detached";

// Node-API gives a typed array's length in elements, so a Float64Array of 3 covers 3 * 8 = 24
// bytes. The one-byte kinds, a Buffer's among them, take the default.
std::size_t elementSize(napi_typedarray_type type) {
  switch (type) {
    case napi_int16_array:
    case napi_uint16_array: return 2;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array: return 4;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array: return 8;
    default: return 1;
  }
}

}  // namespace

Result<std::span<std::uint8_t>> intoMemory(napi_env env, napi_value into) {
  bool typed = false;
  bool view = false;
  PAIRLINK_TRY(check(napi_is_typedarray(env, into, &typed)));
  if (!typed) PAIRLINK_TRY(check(napi_is_dataview(env, into, &view)));
  if (!typed && !view) return fail(StatusKind::InvalidArg, kNotAView);
  void* data = nullptr;
  std::size_t bytes = 0;
  napi_value arrayBuffer = nullptr;
  std::size_t offset = 0;
  if (typed) {
    napi_typedarray_type type = napi_uint8_array;
    std::size_t length = 0;
    PAIRLINK_TRY(
        check(napi_get_typedarray_info(env, into, &type, &length, &data, &arrayBuffer, &offset)));
    bytes = length * elementSize(type);
  } else {
    PAIRLINK_TRY(check(napi_get_dataview_info(env, into, &bytes, &data, &arrayBuffer, &offset)));
  }
  // A detached buffer's view may still report its old length.
  bool detached = false;
  PAIRLINK_TRY(check(napi_is_detached_arraybuffer(env, arrayBuffer, &detached)));
  if (detached) return fail(StatusKind::InvalidArg, kDetached);
  // Keeps the span consistent: a null pointer never comes with a length above zero.
  if (data == nullptr) bytes = 0;
  return std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), bytes);
}

std::string tooLargeDetail(std::size_t length, std::size_t capacity) {
  return std::to_string(length) + " bytes, `into` holds " + std::to_string(capacity);
}

AddonError tooLargeError(std::string_view prefix, std::size_t length, std::size_t capacity) {
  AddonError error = fromMessagingError(prefix, fromCode(NNG_EMSGSIZE));
  error.reason += " (" + tooLargeDetail(length, capacity) + ")";
  return error;
}

Result<IntoArgument> readInto(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  PAIRLINK_TRY(check(napi_typeof(env, value, &type)));
  if (type == napi_undefined || type == napi_null) return IntoArgument{};
  auto memory = intoMemory(env, value);
  if (!memory) return std::unexpected(std::move(memory.error()));
  return IntoArgument{value, memory->size()};
}

Result<void> IntoTarget::hold(napi_env env, const IntoArgument& argument) {
  // Without an `into`, ref stays null and held() answers false.
  if (argument.value == nullptr) return {};
  PAIRLINK_TRY(check(napi_create_reference(env, argument.value, 1, &ref)));
  return {};
}

void IntoTarget::release(napi_env env) {
  if (ref == nullptr) return;
  napi_delete_reference(env, ref);
  // Cleared so that a second call returns early instead of deleting the reference twice.
  ref = nullptr;
}

Result<napi_value> copyInto(napi_env env, napi_value into, nng_msg* message,
                            std::string_view prefix) {
  auto memory = intoMemory(env, into);
  if (!memory) return std::unexpected(std::move(memory.error()));
  const std::size_t length = nng_msg_len(message);
  // Checked before any byte is written: 10 bytes for a view of 8 leave the view unchanged and fail
  // with "10 bytes, `into` holds 8". The message is not freed here on either path.
  if (length > memory->size())
    return std::unexpected(tooLargeError(prefix, length, memory->size()));
  // An empty message may go with null pointers, which memcpy does not allow even for zero bytes.
  if (length > 0) std::memcpy(memory->data(), nng_msg_body(message), length);
  napi_value copied = nullptr;
  PAIRLINK_TRY(check(napi_create_double(env, static_cast<double>(length), &copied)));
  return copied;
}

Result<napi_value> IntoTarget::copyIn(napi_env env, nng_msg* message,
                                      std::string_view prefix) const {
  napi_value into = nullptr;
  PAIRLINK_TRY(check(napi_get_reference_value(env, ref, &into)));
  return copyInto(env, into, message, prefix);
}

}  // namespace pairlink
