// The failure record of every native operation and its way into JavaScript.
#pragma once

#include "addon/status_kind.h"

#include <node_api.h>

#include <expected>
#include <string>
#include <string_view>

namespace pairlink {

// Consumed exactly once, by raise() or toJsValue(). `maybe_raw` holds a
// JavaScript exception that must reach the script as the same object.
struct AddonError {
  StatusKind status = StatusKind::GenericFailure;
  std::string reason;
  napi_ref maybe_raw = nullptr;

  AddonError(StatusKind kind, std::string text, napi_ref raw = nullptr)
      : status(kind), reason(std::move(text)), maybe_raw(raw) {}
  AddonError(AddonError&& other) noexcept
      : status(other.status), reason(std::move(other.reason)), maybe_raw(other.maybe_raw) {
    other.maybe_raw = nullptr;
  }
  AddonError& operator=(AddonError&& other) noexcept {
    status = other.status;
    reason = std::move(other.reason);
    maybe_raw = other.maybe_raw;
    other.maybe_raw = nullptr;
    return *this;
  }
  AddonError(const AddonError&) = delete;
  AddonError& operator=(const AddonError&) = delete;
};

template <typename T>
using Result = std::expected<T, AddonError>;

AddonError fromStatus(StatusKind kind, std::string_view reason);
AddonError fromJsException(napi_env env, napi_value exception);

// Shorthand for `return fail(...)` inside functions returning Result<T>.
inline std::unexpected<AddonError> fail(StatusKind kind, std::string_view reason) {
  return std::unexpected(fromStatus(kind, reason));
}

// The one helper every Node-API status goes through: a failed call becomes
// the record of its own kind with the step's fixed reason.
inline Result<void> check(napi_status status, std::string_view reason = {}) {
  if (status == napi_ok) return {};
  return fail(kindOfStatus(status), reason);
}

napi_value toJsValue(napi_env env, AddonError error);
void raise(napi_env env, AddonError error);

}  // namespace pairlink

// Ends the enclosing function with the failure of `expr`, a Result of any
// type, the way absl's RETURN_IF_ERROR does.
#define PAIRLINK_TRY(expr)                                      \
  do {                                                          \
    if (auto pairlink_try_ = (expr); !pairlink_try_) {          \
      return std::unexpected(std::move(pairlink_try_.error())); \
    }                                                           \
  } while (0)
