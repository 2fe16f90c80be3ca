// The failure record on its way into JavaScript: the core's record plus a
// held JavaScript exception.
#pragma once

#include "addon/status_kind.h"
#include "core/failure.h"

#include <node_api.h>

#include <expected>
#include <string>
#include <string_view>

namespace pairlink {

// Consumed exactly once, by raise() or toJsValue(). `maybe_raw` holds a
// JavaScript exception that must reach the script as the same object.
struct AddonError : Failure {
  napi_ref maybe_raw = nullptr;

  // Every core failure is one without a held exception.
  AddonError(Failure failure) : Failure(std::move(failure)) {}
  AddonError(StatusKind kind, std::string text, napi_ref raw = nullptr)
      : Failure{kind, std::move(text), std::nullopt}, maybe_raw(raw) {}
  AddonError(AddonError&& other) noexcept
      : Failure(std::move(static_cast<Failure&>(other))), maybe_raw(other.maybe_raw) {
    other.maybe_raw = nullptr;
  }
  AddonError& operator=(AddonError&& other) noexcept {
    static_cast<Failure&>(*this) = std::move(static_cast<Failure&>(other));
    maybe_raw = other.maybe_raw;
    other.maybe_raw = nullptr;
    return *this;
  }
  AddonError(const AddonError&) = delete;
  AddonError& operator=(const AddonError&) = delete;
};

template <typename T>
using Result = std::expected<T, AddonError>;

AddonError fromJsException(napi_env env, napi_value exception);

// The one helper every Node-API status goes through: a failed call becomes
// the record of its own kind with the step's fixed reason.
//
// The rule for a status left unchecked: only where nothing could report it.
// That is teardown (finalizers, cleanup hooks, the delivery of an item whose
// environment is going, undoing a construction that already failed) and
// the making of the error that is itself being reported (toJsValue, raise,
// a rejection): there the first failure is the one the script sees, and a
// failed step leaves a value null, which every caller tolerates. Every
// other call is to go through check(); the settling and emitting steps of
// both deliveries still leave some unchecked (a failed resolve there has
// nobody to tell either), and are the next to bring under it.
inline Result<void> check(napi_status status, std::string_view reason = {}) {
  if (status == napi_ok) return {};
  return fail(kindOfStatus(status), reason);
}

napi_value toJsValue(napi_env env, AddonError error);
void raise(napi_env env, AddonError error);

// A JavaScript call from a delivery threw: its pending exception becomes an
// uncaught one, as a throwing event listener's does.
void raiseUncaught(napi_env env);

}  // namespace pairlink
