// NNG's TLS configuration made from a socket's `tls` option, and its
// application to a dialer or listener before that starts. Runs on whichever
// thread creates the dialer or listener; touches no JavaScript value.
#pragma once

#include "core/tls/tls_failure.h"
#include "core/tls/tls_options.h"

#include <nng/nng.h>
#include <nng/supplemental/tls/tls.h>

#include <expected>
#include <string_view>

namespace pairlink {

enum class TlsRole : std::uint8_t { Dialer, Listener };

// Owns one hold on an nng_tls_config; a dialer or listener given the
// configuration takes a hold of its own, so this one may go at any time.
class TlsConfig {
 public:
  // Reads the files, parses the PEM and checks the key against its
  // certificate. A dialer's server name is `serverName` unless the options
  // name one; a listener needs a certificate and key.
  static std::expected<TlsConfig, TlsFailure> make(const TlsOptions& options, TlsRole role,
                                                   std::string_view serverName);

  TlsConfig(TlsConfig&& other) noexcept : config_(other.config_) { other.config_ = nullptr; }
  TlsConfig& operator=(TlsConfig&&) = delete;
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ~TlsConfig() {
    if (config_ != nullptr) nng_tls_config_free(config_);
  }

  nng_tls_config* get() const { return config_; }

 private:
  explicit TlsConfig(nng_tls_config* config) : config_(config) {}
  nng_tls_config* config_;
};

// True for the schemes NNG carries over TLS: wss, wss4, wss6, tls+tcp,
// tls+tcp4 and tls+tcp6. An unparsable URL is not TLS (NNG refuses it).
bool isTlsUrl(std::string_view url);

// Give the dialer or listener made for `url` the configuration of `options`;
// a URL that is not TLS is left as it is. The dialer's server name defaults
// to the URL's host, as NNG's own default configuration has it.
std::expected<void, TlsFailure> applyTls(nng_dialer dialer, const TlsOptions& options,
                                         std::string_view url);
std::expected<void, TlsFailure> applyTls(nng_listener listener, const TlsOptions& options,
                                         std::string_view url);

}  // namespace pairlink
