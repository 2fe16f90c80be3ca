// Regression test: the bundled Mbed TLS 3.6 carries TLS 1.3 through NNG's
// engine, with handshakes of many connections at once on NNG's threads.
//
// TLS 1.3 in Mbed TLS 3.6 goes through PSA crypto, initialised by
// psa_crypto_init() (NNG's engine calls it when it starts), and PSA keeps one
// key store for the process: with handshakes on several threads Mbed TLS must
// be built with MBEDTLS_THREADING_C (third_party/mbedtls/config.h). Both sides
// here allow TLS 1.3 only, and THREADS threads each run ROUNDS rounds of:
// listen on tls+tcp://, dial it with a client that verifies the server's
// certificate, send a message each way, close. Every round must succeed.
// Built without threading, 5 of 5 runs failed here (dials ended with
// "Connection shutdown" as handshakes met each other's key slots).
//
// Exit status 0 on pass, 1 on a detected failure.

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <nng/supplemental/tls/tls.h>

#include "test_cert.h"

#define THREADS 8
#define ROUNDS 25

static nng_tls_config *server_cfg;
static nng_tls_config *client_cfg;
static atomic_int failures;

// Records a failed call with its place and NNG's text; the round goes on
// to its cleanup.
static int failed(const char *what, int line, int rv) {
  fprintf(stderr, "line %d: %s: %s\n", line, what, nng_strerror(rv));
  atomic_fetch_add(&failures, 1);
  return (rv);
}

#define TRY(expr)                                        \
  do {                                                   \
    int rv_ = (expr);                                    \
    if (rv_ != 0) return (failed(#expr, __LINE__, rv_)); \
  } while (0)

static int exchange(nng_socket from, nng_socket to, const char *text) {
  char *got = NULL;
  size_t size = 0;
  TRY(nng_send(from, (void *)text, strlen(text) + 1, 0));
  TRY(nng_recv(to, &got, &size, NNG_FLAG_ALLOC));
  int same = size == strlen(text) + 1 && memcmp(got, text, size) == 0;
  nng_free(got, size);
  if (!same) {
    fprintf(stderr, "received another message than \"%s\"\n", text);
    atomic_fetch_add(&failures, 1);
    return (1);
  }
  return (0);
}

static int one_round(void) {
  nng_socket server = NNG_SOCKET_INITIALIZER;
  nng_socket client = NNG_SOCKET_INITIALIZER;
  nng_listener listener;
  char *url = NULL;
  int rv = 0;

  if ((rv = nng_pair1_open(&server)) != 0 || (rv = nng_pair1_open(&client)) != 0) {
    failed("nng_pair1_open", __LINE__, rv);
    goto done;
  }
  nng_socket_set_ms(server, NNG_OPT_RECVTIMEO, 5000);
  nng_socket_set_ms(client, NNG_OPT_RECVTIMEO, 5000);
  if ((rv = nng_listener_create(&listener, server, "tls+tcp://127.0.0.1:0")) != 0 ||
      (rv = nng_listener_set_ptr(listener, NNG_OPT_TLS_CONFIG, server_cfg)) != 0 ||
      (rv = nng_listener_start(listener, 0)) != 0 ||
      (rv = nng_listener_get_string(listener, NNG_OPT_URL, &url)) != 0) {
    failed("listening on tls+tcp://", __LINE__, rv);
    goto done;
  }
  if ((rv = nng_socket_set_ptr(client, NNG_OPT_TLS_CONFIG, client_cfg)) != 0 ||
      (rv = nng_dial(client, url, NULL, 0)) != 0) {
    failed("dialing over TLS 1.3", __LINE__, rv);
    goto done;
  }
  if ((rv = exchange(client, server, "to the listener")) == 0) {
    rv = exchange(server, client, "to the dialer");
  }
done:
  nng_strfree(url);
  nng_close(client);
  nng_close(server);
  return (rv);
}

static void *rounds(void *arg) {
  (void)arg;
  for (int i = 0; i < ROUNDS && atomic_load(&failures) == 0; i++) {
    (void)one_round();
  }
  return (NULL);
}

static nng_tls_config *tls13_config(nng_tls_mode mode) {
  nng_tls_config *cfg;
  int rv;
  if ((rv = nng_tls_config_alloc(&cfg, mode)) != 0 ||
      (rv = nng_tls_config_version(cfg, NNG_TLS_1_3, NNG_TLS_1_3)) != 0) {
    fprintf(stderr, "a TLS 1.3 configuration: %s\n", nng_strerror(rv));
    exit(1);
  }
  return (cfg);
}

int main(void) {
  int rv;
  server_cfg = tls13_config(NNG_TLS_MODE_SERVER);
  client_cfg = tls13_config(NNG_TLS_MODE_CLIENT);
  if ((rv = nng_tls_config_own_cert(server_cfg, test_cert, test_key, NULL)) != 0 ||
      (rv = nng_tls_config_ca_chain(client_cfg, test_cert, NULL)) != 0 ||
      (rv = nng_tls_config_server_name(client_cfg, "localhost")) != 0 ||
      (rv = nng_tls_config_auth_mode(client_cfg, NNG_TLS_AUTH_MODE_REQUIRED)) != 0) {
    fprintf(stderr, "configuring TLS: %s\n", nng_strerror(rv));
    return (1);
  }

  pthread_t threads[THREADS];
  for (int i = 0; i < THREADS; i++) {
    if (pthread_create(&threads[i], NULL, rounds, NULL) != 0) {
      perror("pthread_create");
      return (1);
    }
  }
  for (int i = 0; i < THREADS; i++) {
    pthread_join(threads[i], NULL);
  }
  nng_tls_config_free(server_cfg);
  nng_tls_config_free(client_cfg);
  if (atomic_load(&failures) != 0) {
    printf("FAIL: %d failed calls\n", atomic_load(&failures));
    return (1);
  }
  printf("PASS: %d TLS 1.3 links, %d at a time\n", THREADS * ROUNDS, THREADS);
  return (0);
}
