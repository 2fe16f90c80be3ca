// Member callbacks of the native AsyncSocket class, the core that the
// pairlink/promises Socket drives. Every operation member returns a promise
// and reports every failure, argument errors included, as its rejection.
#pragma once

#include <node_api.h>

namespace pairlink {

napi_value constructAsyncSocket(napi_env env, napi_callback_info info);
napi_value asyncConnect(napi_env env, napi_callback_info info);
napi_value asyncListen(napi_env env, napi_callback_info info);
napi_value asyncSend(napi_env env, napi_callback_info info);
napi_value asyncReceive(napi_env env, napi_callback_info info);
napi_value asyncRequest(napi_env env, napi_callback_info info);
napi_value asyncNext(napi_env env, napi_callback_info info);
napi_value asyncClose(napi_env env, napi_callback_info info);
napi_value asyncConnected(napi_env env, napi_callback_info info);
napi_value asyncCancel(napi_env env, napi_callback_info info);
// The options as given, `tls` without its `key`.
napi_value asyncOptions(napi_env env, napi_callback_info info);

// Defines AsyncSocket on `exports`.
void initAsyncSocketClass(napi_env env, napi_value exports);

}  // namespace pairlink
