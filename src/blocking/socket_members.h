// Member callbacks of the JavaScript class Socket.
#pragma once

#include <node_api.h>

namespace pairlink {

napi_value constructSocket(napi_env env, napi_callback_info info);
napi_value getSocketOptions(napi_env env, napi_callback_info info);
napi_value setSocketOptions(napi_env env, napi_callback_info info);
napi_value closeSocket(napi_env env, napi_callback_info info);
napi_value connectSocket(napi_env env, napi_callback_info info);
napi_value isSocketConnected(napi_env env, napi_callback_info info);
napi_value sendRequest(napi_env env, napi_callback_info info);

// Defines Socket, with its static recvMessage, on `exports`.
void initSocketClass(napi_env env, napi_value exports);

}  // namespace pairlink
