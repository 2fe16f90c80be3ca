// The kind of a Node-API status: the core's kinds are numbered like them.
#pragma once

#include "core/status_kind.h"

#include <node_api_types.h>

#include <cstdint>

namespace pairlink {

inline StatusKind kindOfStatus(napi_status status) {
  return kindOfStatusCode(static_cast<std::int32_t>(status));
}

}  // namespace pairlink
