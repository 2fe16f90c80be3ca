/*
 * pairlink's additions to Mbed TLS 3.6's default configuration
 * (include/mbedtls/mbedtls_config.h of the release), read through
 * MBEDTLS_USER_CONFIG_FILE by Mbed TLS itself and by everything that
 * includes its headers, so all of them see one layout of its structures.
 *
 * The defaults already offer TLS 1.2 and TLS 1.3 (MBEDTLS_SSL_PROTO_TLS1_2,
 * MBEDTLS_SSL_PROTO_TLS1_3) with PSA crypto (MBEDTLS_PSA_CRYPTO_C), whose
 * psa_crypto_init() NNG's engine calls when it starts.
 */

/*
 * NNG runs handshakes and records of different connections on its own
 * threads at once, and TLS 1.3 goes through PSA crypto's one key store:
 * Mbed TLS must lock it, with POSIX threads.
 */
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_PTHREAD
