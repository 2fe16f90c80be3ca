// Regression test: a send or receive that races nng_close must complete
// with NNG_ECLOSED.
//
// Worker threads keep submitting sends and receives on a pair1 (or pair0)
// socket with no peer while the main thread closes it.  Before the fix
// an operation that reached the protocol after its close had drained the
// queues was queued anyway and left behind in the freed socket: it never
// completed with NNG_ECLOSED, and only its timeout (run by the expire
// thread on the freed socket) ever finished it.  Every operation is given
// a timeout much longer than the race takes, so here every one of them
// must complete with NNG_ECLOSED; a timeout, a crash or a hang fails.

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/protocol/pair1/pair.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#define WORKERS 6
#define PER_WORKER 48  // sends and receives each, per round
#define ROUNDS 300
#define OP_TIMEOUT 2000  // ms; the close comes within microseconds

struct worker {
  pthread_t thr;
  int id;
  nng_aio *send[PER_WORKER];
  nng_aio *recv[PER_WORKER];
  unsigned seed;
};

static pthread_barrier_t start;  // main and workers: the socket is open
static pthread_barrier_t end;    // main and workers: all submitted
static nng_socket sock;
static int rounds_done;
static int failed;

static void spin(unsigned n) {
  for (volatile unsigned i = 0; i < n; i++) {
  }
}

static void *worker(void *arg) {
  struct worker *w = arg;

  for (int r = 0; r < ROUNDS; r++) {
    pthread_barrier_wait(&start);
    if (failed) {
      break;
    }
    for (int k = 0; k < PER_WORKER; k++) {
      nng_msg *m;
      if (nng_msg_alloc(&m, 4) != 0) {
        abort();
      }
      nng_aio_set_msg(w->send[k], m);
      nng_send_aio(sock, w->send[k]);
      nng_recv_aio(sock, w->recv[k]);
      spin(rand_r(&w->seed) % 400);
    }
    pthread_barrier_wait(&end);
  }
  return (NULL);
}

static int check(nng_aio *aio, const char *what, int round) {
  int rv;

  nng_aio_wait(aio);
  rv = nng_aio_result(aio);
  if (rv != 0) {
    nng_msg_free(nng_aio_get_msg(aio));
  }
  nng_aio_set_msg(aio, NULL);
  if (rv != NNG_ECLOSED) {
    fprintf(stderr,
            "round %d: %s racing nng_close ended with %s, "
            "expected %s\n",
            round, what, rv == 0 ? "success" : nng_strerror(rv), nng_strerror(NNG_ECLOSED));
    return (1);
  }
  return (0);
}

int main(void) {
  static struct worker ws[WORKERS];
  unsigned seed = 12345;

  pthread_barrier_init(&start, NULL, WORKERS + 1);
  pthread_barrier_init(&end, NULL, WORKERS + 1);
  for (int i = 0; i < WORKERS; i++) {
    ws[i].id = i;
    ws[i].seed = 777u * (unsigned)i + 1u;
    for (int k = 0; k < PER_WORKER; k++) {
      if ((nng_aio_alloc(&ws[i].send[k], NULL, NULL) != 0) ||
          (nng_aio_alloc(&ws[i].recv[k], NULL, NULL) != 0)) {
        fprintf(stderr, "aio_alloc failed\n");
        return (1);
      }
      nng_aio_set_timeout(ws[i].send[k], OP_TIMEOUT);
      nng_aio_set_timeout(ws[i].recv[k], OP_TIMEOUT);
    }
    pthread_create(&ws[i].thr, NULL, worker, &ws[i]);
  }

  for (int r = 0; r < ROUNDS && !failed; r++) {
    int rv = (r % 3 == 2) ? nng_pair0_open(&sock) : nng_pair1_open(&sock);
    if (rv != 0) {
      fprintf(stderr, "open: %s\n", nng_strerror(rv));
      failed = 1;
    }
    pthread_barrier_wait(&start);
    if (failed) {
      break;
    }
    // Close while the workers are in the middle of submitting.
    spin(2000 + rand_r(&seed) % 20000);
    if ((rv = nng_close(sock)) != 0) {
      fprintf(stderr, "close: %s\n", nng_strerror(rv));
      failed = 1;
    }
    pthread_barrier_wait(&end);
    for (int i = 0; i < WORKERS; i++) {
      for (int k = 0; k < PER_WORKER; k++) {
        failed |= check(ws[i].send[k], "send", r);
        failed |= check(ws[i].recv[k], "receive", r);
      }
    }
    rounds_done++;
  }
  if (failed) {
    // Some workers may wait at the barrier: do not join them.
    fprintf(stderr, "FAIL after %d rounds\n", rounds_done);
    return (1);
  }
  for (int i = 0; i < WORKERS; i++) {
    pthread_join(ws[i].thr, NULL);
    for (int k = 0; k < PER_WORKER; k++) {
      nng_aio_free(ws[i].send[k]);
      nng_aio_free(ws[i].recv[k]);
    }
  }
  printf(
      "PASS: %d rounds, every send and receive racing nng_close "
      "ended with %s\n",
      ROUNDS, nng_strerror(NNG_ECLOSED));
  return (0);
}
