// Construction, options, connecting and closing of a Socket.
#include "socket/socket_members.h"

#include "addon/convert.h"
#include "socket/socket_handle.h"

#include <memory>

namespace pairlink {

namespace {

// Receives the pointer that constructSocket() let go of after a successful wrap, so the handle is
// deleted here and nowhere else.
void finalizeSocketHandle(napi_env, void* data, void*) {
  // Dropping the handle releases its share; the last share closes the socket.
  delete static_cast<SocketHandle*>(data);
}

}  // namespace

// Until the wrap succeeds, locals own the new socket, so any early return closes it on the way
// out.
napi_value constructSocket(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto call = readCallInfo(env, info, 1);
    if (!call) return std::unexpected(std::move(call.error()));
    auto options = readOptionalSocketOptions(env, call->args[0]);
    if (!options) return std::unexpected(std::move(options.error()));
    auto core = openPairSocket(*options);
    if (!core) return std::unexpected(std::move(core.error()));

    // Tag before wrapping so a failure leaves nothing on the object to undo;
    // the handle's share then closes the new socket.
    auto handle = std::make_unique<SocketHandle>(*options, std::move(*core), false);
    if (auto tagged = tagObject(env, call->self, NativeClass::Socket); !tagged) {
      // The status of the tagging error is passed on, but its text is replaced by the same one a
      // failed wrap gives.
      return fail(tagged.error().status, "Failed to initialize class `constructor`");
    }
    // The handle is lent with get(), not released: if the wrap fails no finalizer is registered,
    // and the unique_ptr must still free it.
    const napi_status wrapped =
        napi_wrap(env, call->self, handle.get(), finalizeSocketHandle, nullptr, nullptr);
    if (wrapped != napi_ok) {
      return fail(kindOfStatus(wrapped), "Failed to initialize class `constructor`");
    }
    // The finalizer owns the handle from here; keeping it in the unique_ptr as well would delete
    // it twice.
    handle.release();
    return call->self;
  });
}

napi_value getSocketOptions(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto socket = readSocketCall(env, info, 0);
    if (!socket) return std::unexpected(std::move(socket.error()));
    // Answers from the stored record and does not ask NNG which timeouts are in force.
    return socketOptionsToJs(env, socket->handle->options);
  });
}

napi_value setSocketOptions(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto socket = readSocketCall(env, info, 1, 1);
    if (!socket) return std::unexpected(std::move(socket.error()));
    // Parsed completely before anything is stored, so options that cannot be read leave the
    // previous ones in place.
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
    // The handle keeps its core after closing, so members called later still find a valid pointer
    // and get their error from NNG rather than dereferencing null.
    socket->handle->core->close();
    socket->handle->connected = false;
    return undefinedResult(env);
  });
}

napi_value connectSocket(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto socket = readSocketCall(env, info, 1);
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto url = readText(env, socket->call.args[0]);
    if (!url) return std::unexpected(std::move(url.error()));

    // Blocks the JavaScript thread until the first connection attempt has succeeded or failed.
    auto dialed = socket->handle->core->dial(*url);
    // Set before the error check so that a failed dial also counts: after one success and one
    // failure the flag is false.
    socket->handle->connected = dialed.has_value();
    if (!dialed) {
      // A URL with an embedded NUL ends up here as well, refused by dial() before NNG sees it.
      return failNng("Connect " + *url + " failed: ", dialed.error());
    }
    return undefinedResult(env);
  });
}

// Reports the flag left by the last connectSocket() or closeSocket(); a peer that goes away does
// not turn it false by itself.
napi_value isSocketConnected(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto socket = readSocketCall(env, info, 0);
    if (!socket) return std::unexpected(std::move(socket.error()));
    return booleanResult(env, socket->handle->connected);
  });
}

}  // namespace pairlink
