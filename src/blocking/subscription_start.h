// Socket.recvMessage: starts a subscription on a socket of its own.
#pragma once

#include <node_api.h>

namespace pairlink {

napi_value recvMessage(napi_env env, napi_callback_info info);

}  // namespace pairlink
