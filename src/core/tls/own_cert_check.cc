#include "core/tls/own_cert_check.h"

#include <mbedtls/pk.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>
#include <nng/nng.h>

// Mbed TLS 3 adds random number generators to the parse and pair calls;
// Debian 12 ships 2.28, which the bundled NNG is built against.
static_assert(MBEDTLS_VERSION_MAJOR == 2, "the key checks are written for Mbed TLS 2");

namespace pairlink {

namespace {

// Frees the parsed chain on every return path.
struct ParsedChain {
  mbedtls_x509_crt chain;
  ParsedChain() { mbedtls_x509_crt_init(&chain); }
  ~ParsedChain() { mbedtls_x509_crt_free(&chain); }
  ParsedChain(const ParsedChain&) = delete;
  ParsedChain& operator=(const ParsedChain&) = delete;
};

// mbedtls_pk_free zeroes the key material it held.
struct ParsedKey {
  mbedtls_pk_context key;
  ParsedKey() { mbedtls_pk_init(&key); }
  ~ParsedKey() { mbedtls_pk_free(&key); }
  ParsedKey(const ParsedKey&) = delete;
  ParsedKey& operator=(const ParsedKey&) = delete;
};

const unsigned char* bytesOf(const SecretText& text) {
  return reinterpret_cast<const unsigned char*>(text.c_str());
}

std::unexpected<TlsFailure> crypto(std::string detail) {
  return std::unexpected(TlsFailure{NNG_ECRYPTO, std::move(detail)});
}

}  // namespace

std::expected<void, TlsFailure> checkOwnCert(const SecretText& cert, const SecretText& key) {
  // Mbed TLS tells PEM from DER by the terminating NUL counted in the length.
  ParsedChain chain;
  if (mbedtls_x509_crt_parse(&chain.chain, bytesOf(cert), cert.view().size() + 1) != 0) {
    return crypto("tls.cert does not hold PEM certificates");
  }

  ParsedKey parsed;
  const int keyParsed =
      mbedtls_pk_parse_key(&parsed.key, bytesOf(key), key.view().size() + 1, nullptr, 0);
  if (keyParsed == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
    return crypto("tls.key is encrypted; give it unencrypted");
  }
  if (keyParsed != 0) return crypto("tls.key does not hold a PEM private key");

  if (mbedtls_pk_check_pair(&chain.chain.pk, &parsed.key) != 0)
    return crypto("tls.key does not match the first certificate of tls.cert");
  return {};
}

}  // namespace pairlink
