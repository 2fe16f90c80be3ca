// Receives into the caller's memory: the `into` option of receive() and
// request(), a Buffer, TypedArray or DataView the message is copied into.
// Runs on the JavaScript thread.
#pragma once

#include "addon/addon_error.h"
#include "core/nng_message.h"

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

namespace pairlink {

// The capacity of a receive without `into`: any message fits.
inline constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();

// The bytes `into` covers now. InvalidArg for anything but a Buffer,
// TypedArray or DataView, and for one whose ArrayBuffer is detached.
Result<std::span<std::uint8_t>> intoMemory(napi_env env, napi_value into);

// What "Message too large" adds when a message of `length` bytes does not
// fit the `capacity` bytes of `into`.
std::string tooLargeDetail(std::size_t length, std::size_t capacity);

// "<prefix>Message too large (<detail>)", NNG's NNG_EMSGSIZE.
AddonError tooLargeError(std::string_view prefix, std::size_t length, std::size_t capacity);

// Copies the message into `into`, read now (the caller may have detached or
// shrunk it since the call: then the error, and nothing is copied), and
// resolves with the number of bytes copied.
Result<napi_value> copyInto(napi_env env, napi_value into, nng_msg* message,
                            std::string_view prefix);

// An `into` as read at call time; `value` is null without one.
struct IntoArgument {
  napi_value value = nullptr;
  std::size_t capacity = kAnyLength;
};

// Reads the `into` argument: undefined or null for none, otherwise as
// intoMemory() takes it.
Result<IntoArgument> readInto(napi_env env, napi_value value);

// The `into` of a pending operation: a strong reference, so its memory
// cannot be collected before the message is copied in. Deleted by
// release() on the JavaScript thread; the destructor calls no Node-API
// function (an operation may end during teardown).
struct IntoTarget {
  IntoTarget() = default;
  ~IntoTarget() = default;
  IntoTarget(const IntoTarget&) = delete;
  IntoTarget& operator=(const IntoTarget&) = delete;

  Result<void> hold(napi_env env, const IntoArgument& argument);
  // Safe without a reference, and more than once.
  void release(napi_env env);

  bool held() const { return ref != nullptr; }

  // copyInto() the referenced value.
  Result<napi_value> copyIn(napi_env env, nng_msg* message, std::string_view prefix) const;

  napi_ref ref = nullptr;
};

}  // namespace pairlink
