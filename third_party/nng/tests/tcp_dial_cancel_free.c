// Regression test: a TCP stream dialer may be freed as soon as the dial it
// was running has been cancelled, even while the connection attempt is
// failing on the poll thread.
//
// Each round dials tcp://127.0.0.1:PORT, where PORT belongs either to a
// socket that is bound but does not listen, so the connect is refused a
// few microseconds after it starts, or (in about half of the rounds) to
// one that listens, so it succeeds as quickly; it cancels the dial at a
// random moment around then and frees the dialer.  Without the mends the
// dialer's own aios are freed while tcp_dialer_cb (posix_tcpdial.c) or the
// resolver is still finishing them: AddressSanitizer reports a
// heap-use-after-free in nni_aio_finish_error, nni_list_node_remove or
// nni_task_dispatch, and a release build crashes (SIGSEGV, or the panic
// "pthread_mutex_lock: Invalid argument").  The test itself checks what
// the caller sees of each dial.
//
// TEST_SEED=n in the environment fixes the random sequence.
// Exit status 0 on pass, 1 on a detected failure.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <nng/nng.h>

#define ROUNDS 20000
#define BUDGET_MS 10000
// The cancel comes 0 to MAX_DELAY_US after the dial starts, which spans
// the moment a refused loopback connect completes.
#define MAX_DELAY_US 100

static unsigned rng_state;

static unsigned rnd(void) {
  rng_state = rng_state * 1103515245u + 12345u;
  return ((rng_state >> 8) & 0xffffff);
}

#define CHECK(expr)                                                                     \
  do {                                                                                  \
    int rv_ = (expr);                                                                   \
    if (rv_ != 0) {                                                                     \
      fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #expr, nng_strerror(rv_)); \
      exit(1);                                                                          \
    }                                                                                   \
  } while (0)

static void spin_us(unsigned us) {
  struct timespec start;
  struct timespec now;

  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000 <
           (long)us);
}

// A socket bound to a loopback port, listening or not: connects to a port
// that does not listen are refused, and no other program can take it
// meanwhile.
static int loopback_port(int *fdp, bool listening) {
  struct sockaddr_in sa;
  socklen_t len = sizeof(sa);
  int fd;

  if ((fd = socket(AF_INET, SOCK_STREAM, 0)) < 0) {
    perror("socket");
    exit(1);
  }
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if ((bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) ||
      (getsockname(fd, (struct sockaddr *)&sa, &len) != 0)) {
    perror("bind");
    exit(1);
  }
  if (listening) {
    if (listen(fd, 128) != 0) {
      perror("listen");
      exit(1);
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  *fdp = fd;
  return (ntohs(sa.sin_port));
}

int main(void) {
  const char *seed = getenv("TEST_SEED");
  nng_time end = nng_clock() + BUDGET_MS;
  char urls[2][64];
  int fds[2];
  int rounds;
  int connected = 0;
  int refused = 0;
  int cancelled = 0;

  rng_state =
      seed != NULL ? (unsigned)strtoul(seed, NULL, 0) : (unsigned)time(NULL) ^ (unsigned)getpid();
  printf("seed %u\n", rng_state);
  for (int i = 0; i < 2; i++) {
    (void)snprintf(urls[i], sizeof(urls[i]), "tcp://127.0.0.1:%d", loopback_port(&fds[i], i == 1));
  }

  for (rounds = 0; rounds < ROUNDS && nng_clock() < end; rounds++) {
    nng_stream_dialer *d;
    nng_aio *aio;
    int rv;
    int fd;

    CHECK(nng_stream_dialer_alloc(&d, urls[rnd() % 2]));
    CHECK(nng_aio_alloc(&aio, NULL, NULL));
    nng_stream_dialer_dial(d, aio);
    spin_us(rnd() % (MAX_DELAY_US + 1));
    nng_aio_cancel(aio);
    nng_aio_wait(aio);
    // Freeing the dialer stops and frees its internal aios; this is where
    // a connection attempt still being finished used to be cut short.
    nng_stream_dialer_free(d);
    switch ((rv = nng_aio_result(aio))) {
      case 0:
        connected++;
        nng_stream_free(nng_aio_get_output(aio, 0));
        break;
      case NNG_ECONNREFUSED: refused++; break;
      case NNG_ECANCELED: cancelled++; break;
      default:
        fprintf(stderr, "round %d: the dial ended with %s\n", rounds, nng_strerror(rv));
        printf("FAIL\n");
        return (1);
    }
    nng_aio_free(aio);
    // Take the connections the listener has queued, so that its backlog
    // never fills.
    while ((fd = accept(fds[1], NULL, NULL)) >= 0) {
      close(fd);
    }
  }
  close(fds[0]);
  close(fds[1]);
  printf("%d dials freed after their cancel: %d connected first, %d refused first, %d cancelled\n",
         rounds, connected, refused, cancelled);
  printf("PASS\n");
  return (0);
}
