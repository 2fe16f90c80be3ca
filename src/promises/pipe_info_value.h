// The JavaScript form of a link's record, for the connect, disconnect and
// drop events.
#pragma once

#include "addon/addon_error.h"
#include "core/pipe_info.h"

#include <node_api.h>

namespace pairlink {

// JavaScript thread: { id, transport, remoteAddress, remotePort?,
// localAddress, localPort?, remotePid?, reason?, peerProtocol? }.
Result<napi_value> pipeInfoToJs(napi_env env, const PipeInfo& info);

}  // namespace pairlink
