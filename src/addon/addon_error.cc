#include "addon/addon_error.h"

#include <cstring>
#include <vector>

namespace pairlink {

AddonError fromJsException(napi_env env, napi_value exception) {
  napi_ref raw = nullptr;
  const napi_status referenced = napi_create_reference(env, exception, 1, &raw);
  if (referenced != napi_ok) {
    return fromStatus(kindOfStatus(referenced), "Create Error reference failed");
  }

  // The reason is only informative: the held exception is what gets thrown.
  std::string reason;
  napi_value asString = nullptr;
  std::size_t length = 0;
  const napi_status coerced = napi_coerce_to_string(env, exception, &asString);
  bool pending = false;
  if (coerced != napi_ok && napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    // A Symbol (or a throwing toString) cannot become the reason; the held
    // exception still goes out, so the new one must not stay pending.
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  if (coerced == napi_ok &&
      napi_get_value_string_utf8(env, asString, nullptr, 0, &length) == napi_ok) {
    std::vector<char> buffer(length + 1);
    std::size_t written = 0;
    if (napi_get_value_string_utf8(env, asString, buffer.data(), buffer.size(), &written) ==
        napi_ok) {
      reason.assign(buffer.data(), strnlen(buffer.data(), written));
    }
  }
  return AddonError(StatusKind::GenericFailure, std::move(reason), raw);
}

napi_value toJsValue(napi_env env, AddonError error) {
  napi_value value = nullptr;
  if (error.maybe_raw != nullptr) {
    napi_get_reference_value(env, error.maybe_raw, &value);
    napi_delete_reference(env, error.maybe_raw);
    error.maybe_raw = nullptr;
    return value;
  }
  const std::string_view name = statusKindName(error.status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_create_string_utf8(env, name.data(), name.size(), &code);
  napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message);
  napi_create_error(env, code, message, &value);
  if (error.nng && value != nullptr) {
    const std::string_view nngCode = nngName(*error.nng);
    napi_value number = nullptr;
    napi_value name = nullptr;
    napi_create_uint32(env, codeOf(*error.nng), &number);
    napi_create_string_utf8(env, nngCode.data(), nngCode.size(), &name);
    napi_set_named_property(env, value, "errno", number);
    napi_set_named_property(env, value, "nngCode", name);
  }
  return value;
}

void raise(napi_env env, AddonError error) {
  // The exception that made a call report a pending exception stays the one
  // the script sees.
  if (error.status == StatusKind::PendingException) return;
  napi_throw(env, toJsValue(env, std::move(error)));
}

void raiseUncaught(napi_env env) {
  napi_value exception = nullptr;
  napi_get_and_clear_last_exception(env, &exception);
  napi_fatal_exception(env, exception);
}

}  // namespace pairlink
