#include "addon/socket_options_reader.h"

#include "addon/convert.h"

namespace pairlink {

Result<SocketOptions> readSocketOptions(napi_env env, napi_value value) {
  SocketOptions options;
  auto recv = readOptionalInt32Field(env, value, "recvTimeout");
  if (!recv) return std::unexpected(std::move(recv.error()));
  auto send = readOptionalInt32Field(env, value, "sendTimeout");
  if (!send) return std::unexpected(std::move(send.error()));
  options.recvTimeout = *recv;
  options.sendTimeout = *send;
  return options;
}

Result<SocketOptions> readOptionalSocketOptions(napi_env env, napi_value value) {
  auto absent = isAbsent(env, value);
  if (!absent) return std::unexpected(std::move(absent.error()));
  if (*absent) return SocketOptions{};
  return readSocketOptions(env, value);
}

Result<napi_value> socketOptionsToJs(napi_env env, const SocketOptions& options) {
  auto object = objectResult(env);
  if (!object) return object;
  if (options.recvTimeout) {
    PAIRLINK_TRY(setInt32Field(env, *object, "recvTimeout", *options.recvTimeout));
  }
  if (options.sendTimeout) {
    PAIRLINK_TRY(setInt32Field(env, *object, "sendTimeout", *options.sendTimeout));
  }
  return object;
}

}  // namespace pairlink
