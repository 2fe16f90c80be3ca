// Construction, options, connecting and closing of a Socket.
#include "blocking/socket_members.h"

#include "addon/class_definition.h"
#include "addon/convert.h"
#include "blocking/socket_handle.h"
#include "blocking/subscription_start.h"

#include <memory>

namespace pairlink {

napi_value constructSocket(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto call = readCallInfo(env, info, 1);
    if (!call) return std::unexpected(std::move(call.error()));
    auto options = readOptionalSocketOptions(env, call->args[0]);
    if (!options) return std::unexpected(std::move(options.error()));
    auto core = openPairSocket(*options);
    if (!core) return std::unexpected(std::move(core.error()));

    // On failure the handle's share closes the new socket; once wrapped, the
    // finalizer drops it and the last share closes the socket.
    PAIRLINK_TRY(wrapThis(env, call->self,
                          std::make_unique<SocketHandle>(*options, std::move(*core), false),
                          "Failed to initialize class `constructor`"));
    return call->self;
  });
}

napi_value getSocketOptions(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto socket = readSocketCall(env, info, 0);
    if (!socket) return std::unexpected(std::move(socket.error()));
    return socketOptionsToJs(env, socket->handle->options);
  });
}

napi_value setSocketOptions(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto socket = readSocketCall(env, info, 1, 1);
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto options = readSocketOptions(env, socket->call.args[0]);
    if (!options) return std::unexpected(std::move(options.error()));
    // Only stored: the socket keeps the timeouts it was opened with.
    socket->handle->options = *options;
    return undefinedResult(env);
  });
}

napi_value closeSocket(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto socket = readSocketCall(env, info, 0);
    if (!socket) return std::unexpected(std::move(socket.error()));
    socket->handle->core->close();
    socket->handle->connected = false;
    socket->handle->spare.reset();
    return undefinedResult(env);
  });
}

napi_value connectSocket(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto socket = readSocketCall(env, info, 1);
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto url = readText(env, socket->call.args[0]);
    if (!url) return std::unexpected(std::move(url.error()));

    auto dialed = socket->handle->core->dial(*url);
    socket->handle->connected = dialed.has_value();
    if (!dialed) {
      return failNng("Connect " + *url + " failed: ", dialed.error());
    }
    return undefinedResult(env);
  });
}

napi_value isSocketConnected(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto socket = readSocketCall(env, info, 0);
    if (!socket) return std::unexpected(std::move(socket.error()));
    return booleanResult(env, socket->handle->connected);
  });
}

namespace {

constexpr std::array<napi_property_descriptor, 6> kSocketMembers = {{
    {"options", nullptr, nullptr, getSocketOptions, setSocketOptions, nullptr, kMemberAttributes,
     nullptr},
    method("close", closeSocket, kMemberAttributes),
    method("connect", connectSocket, kMemberAttributes),
    method("connected", isSocketConnected, kMemberAttributes),
    method("recvMessage", recvMessage, napi_static),
    method("send", sendRequest, kMemberAttributes),
}};

}  // namespace

void initSocketClass(napi_env env, napi_value exports) {
  defineClass(env, exports, "Socket", constructSocket, kSocketMembers);
}

}  // namespace pairlink
