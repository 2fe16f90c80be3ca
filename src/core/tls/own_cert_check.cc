#include "core/tls/own_cert_check.h"

#include <mbedtls/pk.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>
#include <nng/nng.h>

#include <cstring>

// The calls below take Mbed TLS 3's forms (a random number generator for the
// parse and pair checks), as built with the addon (third_party/mbedtls/).
static_assert(MBEDTLS_VERSION_MAJOR == 3, "the key checks are written for Mbed TLS 3");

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

// The random source of the key's blinding in the pair check, the one NNG's
// TLS engine draws from too. Called on the thread that runs the check.
int nngRandomBytes(void*, unsigned char* out, size_t size) {
  while (size > 0) {
    const uint32_t word = nng_random();
    const size_t taken = size < sizeof(word) ? size : sizeof(word);
    std::memcpy(out, &word, taken);
    out += taken;
    size -= taken;
  }
  return 0;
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
  const int keyParsed = mbedtls_pk_parse_key(&parsed.key, bytesOf(key), key.view().size() + 1,
                                             nullptr, 0, nngRandomBytes, nullptr);
  if (keyParsed == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
    return crypto("tls.key is encrypted; give it unencrypted");
  }
  if (keyParsed != 0) return crypto("tls.key does not hold a PEM private key");

  if (mbedtls_pk_check_pair(&chain.chain.pk, &parsed.key, nngRandomBytes, nullptr) != 0)
    return crypto("tls.key does not match the first certificate of tls.cert");
  return {};
}

}  // namespace pairlink
