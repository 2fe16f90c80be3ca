// Regression test: a TLS accept (or dial) that is cancelled must have
// finished the caller's aio by the time nng_aio_stop (or nng_aio_free)
// returns, as nng_aio_stop promises.
//
// The test accepts on a tls+tcp:// stream listener, cancels each accept
// at a random moment (with a TCP client connecting in about half of the
// rounds, so that the accept may be completing just then), stops the aio,
// and checks that the aio's callback has run exactly once by then.
// Without the mend the callback is usually still to come: the TLS layer
// finishes the aio later, from tls_conn_cb, when its owner may already
// have freed it (the panic "pthread_mutex_lock: Invalid argument" seen
// when a wss:// or tls+tcp:// dialer is closed during its connection).
//
// TEST_SEED=n in the environment fixes the random sequence.
// Exit status 0 on pass, 1 on a detected failure.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>  // time(), for the default seed
#include <unistd.h>

#include <nng/nng.h>
#include <nng/supplemental/tls/tls.h>

#include "test_cert.h"

#define ROUNDS 2000
#define BUDGET_MS 6000

static unsigned rng_state;

static unsigned rnd(void) {
  rng_state = rng_state * 1103515245u + 12345u;
  return ((rng_state >> 8) & 0xffffff);
}

// Spin for a random while, up to max_spins turns of a loop (on the order
// of 0-100 microseconds for the values used here).
static void jitter(unsigned max_spins) {
  volatile unsigned n = rnd() % (max_spins + 1);
  while (n > 0) {
    n--;
  }
}

#define CHECK(expr)                                                                     \
  do {                                                                                  \
    int rv_ = (expr);                                                                   \
    if (rv_ != 0) {                                                                     \
      fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #expr, nng_strerror(rv_)); \
      exit(1);                                                                          \
    }                                                                                   \
  } while (0)

struct accept_op {
  nng_aio *aio;
  atomic_int calls;
};

static void accept_cb(void *arg) {
  struct accept_op *op = arg;
  if (nng_aio_result(op->aio) == 0) {
    nng_stream_free(nng_aio_get_output(op->aio, 0));
  }
  atomic_fetch_add(&op->calls, 1);
}

// Start a TCP connection to the listener, without waiting for it.
static int tcp_connect(int port) {
  struct sockaddr_in sa;
  int fd;

  if ((fd = socket(AF_INET, SOCK_STREAM, 0)) < 0) {
    perror("socket");
    exit(1);
  }
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if ((connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) && (errno != EINPROGRESS)) {
    perror("connect");
    exit(1);
  }
  return (fd);
}

static int accept_rounds(nng_tls_config *scfg) {
  nng_stream_listener *l;
  int port;
  nng_time end = nng_clock() + BUDGET_MS;
  int rounds;

  CHECK(nng_stream_listener_alloc(&l, "tls+tcp://127.0.0.1:0"));
  CHECK(nng_stream_listener_set_ptr(l, NNG_OPT_TLS_CONFIG, scfg));
  CHECK(nng_stream_listener_listen(l));
  CHECK(nng_stream_listener_get_int(l, NNG_OPT_TCP_BOUND_PORT, &port));

  // Each round starts an accept and cancels it at a random moment;
  // in about half of them a client connects, so that the accept may
  // be completing just as it is cancelled.
  for (rounds = 0; rounds < ROUNDS && nng_clock() < end; rounds++) {
    struct accept_op *op = calloc(1, sizeof(*op));
    int fd = -1;
    if (op == NULL) {
      return (1);
    }
    atomic_init(&op->calls, 0);
    CHECK(nng_aio_alloc(&op->aio, accept_cb, op));
    nng_stream_listener_accept(l, op->aio);
    if (rnd() % 2) {
      fd = tcp_connect(port);
    }
    jitter(200000);
    nng_aio_cancel(op->aio);
    nng_aio_stop(op->aio);
    if (atomic_load(&op->calls) != 1) {
      fprintf(stderr,
              "round %d: nng_aio_stop returned with the "
              "accept's callback run %d times (want 1)\n",
              rounds, atomic_load(&op->calls));
      // Leave the aio allocated: the late completion would
      // otherwise land on freed memory.
      return (1);
    }
    nng_aio_free(op->aio);
    free(op);
    if (fd >= 0) {
      close(fd);
    }
  }
  nng_stream_listener_close(l);
  nng_stream_listener_free(l);
  printf("%d cancelled accepts, all completed by stop\n", rounds);
  return (0);
}

int main(void) {
  nng_tls_config *scfg;
  int rv;
  const char *seed = getenv("TEST_SEED");

  rng_state =
      seed != NULL ? (unsigned)strtoul(seed, NULL, 0) : (unsigned)time(NULL) ^ (unsigned)getpid();
  printf("seed %u\n", rng_state);

  CHECK(nng_tls_config_alloc(&scfg, NNG_TLS_MODE_SERVER));
  CHECK(nng_tls_config_own_cert(scfg, test_cert, test_key, NULL));

  rv = accept_rounds(scfg);
  nng_tls_config_free(scfg);
  if (rv != 0) {
    printf("FAIL\n");
    return (1);
  }
  printf("PASS\n");
  return (0);
}
