/*
 * Builds an NNG TLS configuration from a socket's options and installs it on a dialer or listener.
 * applyTls parses the URL, succeeds without doing anything when the scheme is not a TLS one, and
 * otherwise calls TlsConfig::make and hands the result to NNG. make checks which options are
 * present before it allocates, then adds the certificate and key, the CA, the server name and the
 * authentication mode in turn. The first step that fails ends the work with a TlsFailure, and the
 * endpoint is not given a configuration.
 */
#include "core/tls/tls_config.h"

#include "core/failure.h"
#include "core/nng_message.h"

#include "core/tls/own_cert_check.h"
#include "core/tls/pem_source.h"

#include <array>
#include <optional>
#include <string>

namespace pairlink {

namespace {

constexpr std::array<std::string_view, 6> kTlsSchemes = {"wss",     "wss4",     "wss6",
                                                         "tls+tcp", "tls+tcp4", "tls+tcp6"};

// A parsed URL, freed on every return path.
class ParsedUrl {
 public:
  explicit ParsedUrl(std::string_view text) {
    const std::string owned(text);
    // A NUL would cut the URL short for NNG; it is never a TLS URL of ours.
    if (!cutShortByNul(owned) && nng_url_parse(&url_, owned.c_str()) != 0) {
      // Null stands for both a refused URL and one with a NUL, and tells the destructor there is
      // nothing to free.
      url_ = nullptr;
    }
  }
  ~ParsedUrl() {
    if (url_ != nullptr) nng_url_free(url_);
  }
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  const nng_url* get() const { return url_; }

 private:
  nng_url* url_ = nullptr;
};

bool isTlsScheme(const nng_url* url) {
  if (url == nullptr) return false;
  for (const std::string_view scheme : kTlsSchemes) {
    // Compares the whole scheme, so "ws" or "tcp" does not match a longer entry.
    if (scheme == url->u_scheme) return true;
  }
  return false;
}

std::unexpected<TlsFailure> nngFailure(int code, std::string detail) {
  return std::unexpected(TlsFailure{static_cast<std::uint32_t>(code), std::move(detail)});
}

// Needs both options.cert and options.key to be set, as they are dereferenced unchecked; make
// ensures it.
std::expected<void, TlsFailure> addOwnCert(nng_tls_config* config, const TlsOptions& options) {
  PAIRLINK_ASSIGN_OR_RETURN(auto cert, loadPem(*options.cert, "tls.cert"));
  // A key pasted without its header is tried as a path; Secret makes the failure say "the file it
  // names" instead of showing the key.
  PAIRLINK_ASSIGN_OR_RETURN(auto key, loadPem(options.key->view(), "tls.key", PemQuoting::Secret));
  if (auto checked = checkOwnCert(cert, key); !checked) return checked;
  // The null is the key's password: checkOwnCert has already turned away encrypted keys.
  if (const int added = nng_tls_config_own_cert(config, cert.c_str(), key.c_str(), nullptr)) {
    return nngFailure(added, "tls.cert and tls.key were refused");
  }
  return {};
}

std::expected<void, TlsFailure> addCa(nng_tls_config* config, const TlsOptions& options) {
  PAIRLINK_ASSIGN_OR_RETURN(auto ca, loadPem(*options.ca, "tls.ca"));
  if (const int added = nng_tls_config_ca_chain(config, ca.c_str(), nullptr)) {
    return nngFailure(added, "tls.ca does not hold PEM certificates");
  }
  return {};
}

nng_tls_auth_mode nngAuthMode(TlsAuthMode mode) {
  switch (mode) {
    case TlsAuthMode::None: return NNG_TLS_AUTH_MODE_NONE;
    case TlsAuthMode::Optional: return NNG_TLS_AUTH_MODE_OPTIONAL;
    case TlsAuthMode::Required: break;
  }
  // Required shares this return with any value outside the enum, so an unexpected mode gets the
  // strictest check.
  return NNG_TLS_AUTH_MODE_REQUIRED;
}

}  // namespace

std::expected<TlsConfig, TlsFailure> TlsConfig::make(const TlsOptions& options, TlsRole role,
                                                     std::string_view serverName) {
  const bool listener = role == TlsRole::Listener;
  if (options.cert.has_value() != options.key.has_value()) {
    return nngFailure(NNG_EINVAL, "tls.cert and tls.key must be given together");
  }
  // The pair is complete or wholly absent by now, so this catches a listener with neither. A
  // dialer may go without.
  if (listener && !(options.cert && options.key)) {
    return nngFailure(NNG_EINVAL, "listening over TLS needs tls.cert and tls.key");
  }
  nng_tls_config* raw = nullptr;
  if (const int allocated =
          nng_tls_config_alloc(&raw, listener ? NNG_TLS_MODE_SERVER : NNG_TLS_MODE_CLIENT)) {
    return nngFailure(allocated, "no TLS configuration could be made");
  }
  // Takes ownership before anything else can fail, so each later return frees the configuration;
  // raw stays usable as a plain alias.
  TlsConfig config(raw);

  if (options.cert && options.key) {
    if (auto added = addOwnCert(raw, options); !added) return std::unexpected(added.error());
  }
  if (options.ca) {
    if (auto added = addCa(raw, options); !added) return std::unexpected(added.error());
  }
  if (!listener) {
    // A serverName option wins whenever it is set, even if empty. The copy supplies the
    // terminating NUL that a string_view does not promise.
    const std::string name(options.serverName ? std::string_view(*options.serverName) : serverName);
    if (const int named = nng_tls_config_server_name(raw, name.c_str())) {
      return nngFailure(named, "tls.serverName was refused");
    }
  }
  // Absent, NNG's defaults stay: required for a dialer, none for a listener.
  if (options.authMode) {
    if (const int moded = nng_tls_config_auth_mode(raw, nngAuthMode(*options.authMode))) {
      return nngFailure(moded, "tls.authMode was refused");
    }
  }
  return config;
}

// The temporary ParsedUrl lives until the whole expression ends, so the pointer is still valid
// inside isTlsScheme.
bool isTlsUrl(std::string_view url) { return isTlsScheme(ParsedUrl(url).get()); }

std::expected<void, TlsFailure> applyTls(nng_dialer dialer, const TlsOptions& options,
                                         std::string_view url) {
  // Kept in a variable because make reads u_hostname, which belongs to the parsed URL.
  const ParsedUrl parsed(url);
  if (!isTlsScheme(parsed.get())) return {};
  PAIRLINK_ASSIGN_OR_RETURN(auto config,
                            TlsConfig::make(options, TlsRole::Dialer, parsed.get()->u_hostname));
  if (const int set = nng_dialer_set_ptr(dialer, NNG_OPT_TLS_CONFIG, config.get())) {
    return nngFailure(set, "the dialer refused its TLS configuration");
  }
  return {};
}

std::expected<void, TlsFailure> applyTls(nng_listener listener, const TlsOptions& options,
                                         std::string_view url) {
  if (!isTlsUrl(url)) return {};
  // The server name is empty because make uses it for dialers only.
  PAIRLINK_ASSIGN_OR_RETURN(auto config, TlsConfig::make(options, TlsRole::Listener, {}));
  if (const int set = nng_listener_set_ptr(listener, NNG_OPT_TLS_CONFIG, config.get())) {
    return nngFailure(set, "the listener refused its TLS configuration");
  }
  return {};
}

}  // namespace pairlink
