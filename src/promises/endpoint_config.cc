// Runs on module threads, before an endpoint starts.
#include "promises/endpoint_config.h"

#include "tls/tls_config.h"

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

}  // namespace

std::expected<void, EndpointFailure> configureDialer(const EndpointConfig& config,
                                                     nng_dialer dialer, std::string_view url) {
  return asEndpointResult(applyTls(dialer, tlsOf(config), url));
}

std::expected<void, EndpointFailure> configureListener(const EndpointConfig& config,
                                                       nng_listener listener,
                                                       std::string_view url) {
  return asEndpointResult(applyTls(listener, tlsOf(config), url));
}

}  // namespace pairlink
