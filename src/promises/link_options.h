// The options of the non-blocking Socket beyond the timeouts and `tls`:
// the protocol, the receive bound and budget, the redial back-off and the
// TCP and IPC settings. Read once, strictly, when the Socket is constructed.
#pragma once

#include "addon/addon_error.h"
#include "core/socket_core.h"
#include "core/socket_options.h"

#include <node_api.h>

#include <cstdint>
#include <optional>

namespace pairlink {

// Each field as the script gave it; absent ones leave NNG's default.
struct LinkOptions {
  std::optional<PairProtocol> protocol;
  std::optional<std::uint64_t> recvMaxSize;
  std::optional<std::uint64_t> recvBufferSize;
  std::optional<std::int32_t> reconnectMinTime;
  std::optional<std::int32_t> reconnectMaxTime;
  std::optional<bool> tcpKeepAlive;
  std::optional<bool> tcpNoDelay;
  std::optional<std::int32_t> ipcPermissions;

  PairSocketSettings socketSettings() const;
  // The bytes the socket reads ahead of its receives.
  std::size_t readAheadBytes() const;
};

// The timeouts, converted as the blocking Socket converts them; a value
// that is not a number is refused with a message naming the option.
Result<SocketOptions> readTimeoutOptions(napi_env env, napi_value options);

// Refuses any field of `options` that is not an option of the non-blocking
// Socket, and any of the fields above of the wrong type or range. undefined
// and null (for the whole record or a field) mean absent.
Result<LinkOptions> readLinkOptions(napi_env env, napi_value options);

// Adds the given fields to the `options` getter's object.
Result<void> addLinkOptionsToJs(napi_env env, napi_value object, const LinkOptions& options);

// The back-off applies to every dialer of the socket, the first dial of a
// retrying connect and every redial after a lost link alike.
int applyReconnectTimes(nng_socket socket, const LinkOptions& options);

}  // namespace pairlink
