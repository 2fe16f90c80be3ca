// The failure record of every native operation and its way into JavaScript.
#pragma once

#include "addon/messaging_error.h"
#include "addon/status_kind.h"

#include <node_api.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pairlink {

// Consumed exactly once, by raise() or toJsValue(). `maybe_raw` holds a
// JavaScript exception that must reach the script as the same object; `nng`
// is set when the failure came from NNG, so the error also carries NNG's
// number and name.
struct AddonError {
  StatusKind status = StatusKind::GenericFailure;
  std::string reason;
  napi_ref maybe_raw = nullptr;
  std::optional<MessagingError> nng;

  AddonError(StatusKind kind, std::string text, napi_ref raw = nullptr)
      : status(kind), reason(std::move(text)), maybe_raw(raw) {}
  AddonError(AddonError&& other) noexcept
      : status(other.status),
        reason(std::move(other.reason)),
        maybe_raw(other.maybe_raw),
        nng(other.nng) {
    other.maybe_raw = nullptr;
  }
  AddonError& operator=(AddonError&& other) noexcept {
    status = other.status;
    reason = std::move(other.reason);
    maybe_raw = other.maybe_raw;
    nng = other.nng;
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

// A failed NNG operation: "GenericFailure", the step's prefix followed by the
// error's text, and the error itself for `errno` and `nngCode`.
AddonError fromMessagingError(std::string_view prefix, MessagingError error);

// Shorthand for `return fail(...)` inside functions returning Result<T>.
inline std::unexpected<AddonError> fail(StatusKind kind, std::string_view reason) {
  return std::unexpected(fromStatus(kind, reason));
}

inline std::unexpected<AddonError> failNng(std::string_view prefix, MessagingError error) {
  return std::unexpected(fromMessagingError(prefix, error));
}

// The same for a raw NNG result code.
inline std::unexpected<AddonError> failNng(std::string_view prefix, int code) {
  return failNng(prefix, fromCode(static_cast<std::uint32_t>(code)));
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

// `PAIRLINK_ASSIGN_OR_RETURN(auto value, expr);` assigns the value of
// `expr`, a Result (or any std::expected), to its left side, or ends the
// enclosing function with its failure.
#define PAIRLINK_CONCAT_INNER_(a, b) a##b
#define PAIRLINK_CONCAT_(a, b) PAIRLINK_CONCAT_INNER_(a, b)
#define PAIRLINK_ASSIGN_OR_RETURN(lhs, expr) \
  PAIRLINK_ASSIGN_OR_RETURN_IMPL_(PAIRLINK_CONCAT_(pairlink_assign_, __LINE__), lhs, expr)
#define PAIRLINK_ASSIGN_OR_RETURN_IMPL_(name, lhs, expr)      \
  auto name = (expr);                                         \
  if (!name) return std::unexpected(std::move(name.error())); \
  lhs = std::move(*name)
