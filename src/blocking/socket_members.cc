// Construction, options, connecting and closing of a Socket.
#include "blocking/socket_members.h"

#include "addon/class_definition.h"
#include "addon/convert.h"
#include "blocking/socket_handle.h"
#include "blocking/subscription_start.h"
#include "core/operation_prefixes.h"

#include <memory>

namespace pairlink {

napi_value constructSocket(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto call, readCallInfo(env, info, 1));
    // Options are read before the socket is opened, so unreadable ones fail the constructor with
    // nothing to close.
    PAIRLINK_ASSIGN_OR_RETURN(auto options, readOptionalSocketOptions(env, call.args[0]));
    PAIRLINK_ASSIGN_OR_RETURN(auto core, openPairSocket(options));

    // On failure the handle's share closes the new socket; once wrapped, the
    // finalizer drops it and the last share closes the socket.
    PAIRLINK_TRY(wrapThis(env, call.self,
                          std::make_unique<SocketHandle>(options, std::move(core), false),
                          "Failed to initialize class `constructor`"));
    return call.self;
  });
}

napi_value getSocketOptions(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto socket, readSocketCall(env, info, 0));
    return socketOptionsToJs(env, socket.handle->options);
  });
}

napi_value setSocketOptions(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto socket, readSocketCall(env, info, 1, 1));
    // The stored options are replaced whole, and only after the argument was read successfully; a
    // failed read leaves the earlier ones for the getter.
    PAIRLINK_ASSIGN_OR_RETURN(auto options, readSocketOptions(env, socket.call.args[0]));
    // Only stored: the socket keeps the timeouts it was opened with.
    socket.handle->options = options;
    return undefinedResult(env);
  });
}

napi_value closeSocket(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto socket, readSocketCall(env, info, 0));
    // The handle keeps its share of the core after the close, so `this` still wraps a valid record
    // and later member calls find a core to ask. Resetting the spare frees the kept reply now
    // instead of when the object is collected.
    socket.handle->core->close();
    socket.handle->connected = false;
    socket.handle->spare.reset();
    return undefinedResult(env);
  });
}

napi_value connectSocket(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto socket, readSocketCall(env, info, 1));
    PAIRLINK_ASSIGN_OR_RETURN(auto url, readText(env, socket.call.args[0]));

    auto dialed = socket.handle->core->dial(url);
    // Set before the error branch, so a failure is recorded too: after one successful dial and
    // then a refused one, `connected` reads false.
    socket.handle->connected = dialed.has_value();
    if (!dialed) {
      return failNng(endpointFailed("Connect", url), dialed.error());
    }
    return undefinedResult(env);
  });
}

napi_value isSocketConnected(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto socket, readSocketCall(env, info, 0));
    // Answers from the flag that connectSocket and closeSocket maintain, without asking NNG. A
    // link lost after a successful dial therefore does not show here.
    return booleanResult(env, socket.handle->connected);
  });
}

namespace {

// `options` is an accessor, so its method slot is null and the getter and setter slots are filled.
// `recvMessage` is static: it sits on the constructor and opens a socket of its own, so it needs
// no SocketHandle. The array size must follow the number of entries, since a missing one would be
// passed on as a zeroed descriptor.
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
