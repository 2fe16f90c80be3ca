// The JavaScript form of a link's record, for the connect and disconnect
// events.
#pragma once

#include "addon/addon_error.h"
#include "core/pipe_info.h"

#include <node_api.h>

namespace pairlink {

// JavaScript thread: { id, transport, remoteAddress, remotePort?,
// localAddress, localPort?, remotePid? }.
Result<napi_value> pipeInfoToJs(napi_env env, const PipeInfo& info);

}  // namespace pairlink
