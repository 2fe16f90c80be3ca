// The native record wrapped inside each JavaScript Socket.
#pragma once

#include "addon/convert.h"
#include "socket/socket_core.h"
#include "socket/socket_options.h"

#include <memory>

namespace pairlink {

struct SocketHandle {
  static constexpr NativeClass kClass = NativeClass::Socket;

  SocketOptions options;             // as given; read only by the getter
  std::shared_ptr<SocketCore> core;  // the only share of this socket
  bool connected = false;            // outcome of the latest dial
};

}  // namespace pairlink
