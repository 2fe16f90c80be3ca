/*
 * Carries the two socket timeouts between a JavaScript object and SocketOptions in both
 * directions, keeping a missing timeout distinct from zero.
 */
#include "addon/socket_options_reader.h"

#include "addon/convert.h"

namespace pairlink {

Result<SocketOptions> readSocketOptions(napi_env env, napi_value value) {
  SocketOptions options;
  // recvTimeout is read first, so its error is the one returned when both fields are bad.
  PAIRLINK_ASSIGN_OR_RETURN(auto recv, readOptionalInt32Field(env, value, "recvTimeout"));
  PAIRLINK_ASSIGN_OR_RETURN(auto send, readOptionalInt32Field(env, value, "sendTimeout"));
  options.recvTimeout = recv;
  options.sendTimeout = send;
  return options;
}

Result<SocketOptions> readOptionalSocketOptions(napi_env env, napi_value value) {
  PAIRLINK_ASSIGN_OR_RETURN(auto absent, isAbsent(env, value));
  if (absent) return SocketOptions{};
  return readSocketOptions(env, value);
}

Result<napi_value> socketOptionsToJs(napi_env env, const SocketOptions& options) {
  auto object = objectResult(env);
  if (!object) return object;
  // Presence is tested, not value: a timeout of 0 is still written, while an absent one adds no
  // property.
  if (options.recvTimeout) {
    PAIRLINK_TRY(setInt32Field(env, *object, "recvTimeout", *options.recvTimeout));
  }
  if (options.sendTimeout) {
    PAIRLINK_TRY(setInt32Field(env, *object, "sendTimeout", *options.sendTimeout));
  }
  return object;
}

}  // namespace pairlink
