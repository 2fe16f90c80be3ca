// Checks of a certificate and its private key that NNG leaves to the first
// handshake: a key that does not match its certificate is accepted by
// nng_tls_config_own_cert and only fails, on the peer's side, once a
// client connects.
#pragma once

#include "core/tls/tls_failure.h"
#include "core/tls/tls_options.h"

#include <expected>

namespace pairlink {

// Parses both with Mbed TLS, the library NNG's TLS engine uses, so what
// passes here is what the engine accepts.
std::expected<void, TlsFailure> checkOwnCert(const SecretText& cert, const SecretText& key);

}  // namespace pairlink
