// Reading the timeouts of `new Socket` and `recvMessage` from JavaScript.
#pragma once

#include "addon/addon_error.h"
#include "core/socket_options.h"

#include <node_api.h>

namespace pairlink {

Result<SocketOptions> readSocketOptions(napi_env env, napi_value value);

// undefined and null give both fields absent.
Result<SocketOptions> readOptionalSocketOptions(napi_env env, napi_value value);

Result<napi_value> socketOptionsToJs(napi_env env, const SocketOptions& options);

}  // namespace pairlink
