// Settings a socket applies to every dialer and listener it creates, after
// creating it and before starting it. The one place where per-socket
// endpoint configuration goes.
#pragma once

#include "addon/tls_options_reader.h"
#include "promises/link_options.h"

#include <nng/nng.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace pairlink {

// Fixed when the socket is constructed; read by the module threads that
// create endpoints, so it is never changed afterwards.
struct EndpointConfig {
  std::shared_ptr<const TlsOptions> tls;  // null: the socket was given none
  LinkOptions link;                       // tcpKeepAlive, tcpNoDelay, ipcPermissions
};

// NNG's code, and what about the configuration made it fail ("tls.key does
// not match ..."), which follows NNG's text in the rejection.
struct EndpointFailure {
  std::uint32_t code = 0;
  std::string detail;
};

// `url` is the one the endpoint was created for: TLS applies to wss:// and
// tls+tcp:// only, and a dialer checks the server's name against its host.
std::expected<void, EndpointFailure> configureDialer(const EndpointConfig& config,
                                                     nng_dialer dialer, std::string_view url);
std::expected<void, EndpointFailure> configureListener(const EndpointConfig& config,
                                                       nng_listener listener, std::string_view url);

}  // namespace pairlink
