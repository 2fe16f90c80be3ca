// Runs on module threads, before an endpoint starts.
#include "promises/endpoint_config.h"

#include "core/tls/tls_config.h"

namespace pairlink {

namespace {

// A socket without TLS options still gets a listener's clear refusal, and
// a dialer the same configuration NNG would have made.
const TlsOptions& tlsOf(const EndpointConfig& config) {
  static const TlsOptions kNone;
  return config.tls ? *config.tls : kNone;
}

std::expected<void, EndpointFailure> asEndpointResult(std::expected<void, TlsFailure> applied) {
  if (applied) return {};
  return std::unexpected(EndpointFailure{applied.error().code, std::move(applied.error().detail)});
}

// The TCP settings apply wherever NNG's transport runs over TCP (tcp://,
// tls+tcp://, ws://, wss://); the others refuse them with NNG_ENOTSUP,
// which only says this endpoint has no TCP underneath.
template <typename Endpoint, typename SetBool>
std::expected<void, EndpointFailure> applyTcp(const LinkOptions& link, Endpoint endpoint,
                                              SetBool setBool) {
  const auto apply = [&](const char* option, const std::optional<bool>& value,
                         const char* field) -> std::expected<void, EndpointFailure> {
    if (!value) return {};
    const int set = setBool(endpoint, option, *value);
    if (set == 0 || set == NNG_ENOTSUP) return {};
    return std::unexpected(EndpointFailure{static_cast<std::uint32_t>(set), field});
  };
  if (auto kept = apply(NNG_OPT_TCP_KEEPALIVE, link.tcpKeepAlive, "tcpKeepAlive"); !kept) {
    return kept;
  }
  return apply(NNG_OPT_TCP_NODELAY, link.tcpNoDelay, "tcpNoDelay");
}

}  // namespace

std::expected<void, EndpointFailure> configureDialer(const EndpointConfig& config,
                                                     nng_dialer dialer, std::string_view url) {
  if (auto tcp = applyTcp(config.link, dialer, nng_dialer_set_bool); !tcp) return tcp;
  return asEndpointResult(applyTls(dialer, tlsOf(config), url));
}

std::expected<void, EndpointFailure> configureListener(const EndpointConfig& config,
                                                       nng_listener listener,
                                                       std::string_view url) {
  if (auto tcp = applyTcp(config.link, listener, nng_listener_set_bool); !tcp) return tcp;
  // The mode of the socket file, set before the listener creates it.
  if (config.link.ipcPermissions && url.starts_with("ipc://")) {
    if (const int set =
            nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, *config.link.ipcPermissions);
        set != 0) {
      return std::unexpected(EndpointFailure{static_cast<std::uint32_t>(set), "ipcPermissions"});
    }
  }
  return asEndpointResult(applyTls(listener, tlsOf(config), url));
}

}  // namespace pairlink
