// The native record wrapped inside each JavaScript Socket.
#pragma once

#include "addon/convert.h"
#include "addon/socket_options_reader.h"
#include "core/nng_message.h"
#include "core/socket_core.h"

#include <memory>

namespace pairlink {

struct SocketHandle {
  static constexpr NativeClass kClass = NativeClass::Socket;

  SocketOptions options;             // as given; read only by the getter
  std::shared_ptr<SocketCore> core;  // the only share of this socket
  bool connected = false;            // outcome of the latest dial
  NngMessage spare;                  // the latest reply, reused for the next request
};

// The first two steps of every instance member: `this` with its argument
// slots, then the SocketHandle it wraps.
struct SocketCall {
  CallInfo call;
  SocketHandle* handle;
};

inline Result<SocketCall> readSocketCall(napi_env env, napi_callback_info info, std::size_t slots,
                                         std::optional<std::size_t> required = std::nullopt) {
  PAIRLINK_ASSIGN_OR_RETURN(auto read, readThisCall<SocketHandle>(env, info, slots, required));
  return SocketCall{read.call, read.record};
}

}  // namespace pairlink
