// Regression test: nng_close must not free a socket while a cancel
// function is still running on it.
//
// Each worker thread opens a pair1 (or pair0) socket with no peer, starts
// sends and receives whose timeouts expire just as it closes the socket,
// while a second thread calls nng_aio_cancel on the same aios.  The expire
// thread and nng_aio_cancel run the protocol's cancel function outside
// their own lock; before the fix nng_close could finish the aios and free
// the socket while that cancel function was still locking the socket's
// mutex, and NNG panicked ("pthread_mutex_unlock: Invalid argument") or
// crashed.  Every operation must complete with a timeout, cancellation or
// closed error; the process must not abort or hang.

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/protocol/pair1/pair.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define WORKERS 8
#define ROUNDS 400
#define NAIO 6  // sends and receives each, per round

struct worker {
  int id;
  pthread_t thr;
  pthread_t canceller;
  pthread_barrier_t go;    // the round's aios are started
  pthread_barrier_t done;  // the canceller is done with them
  nng_aio *send[NAIO];
  nng_aio *recv[NAIO];
  unsigned seed;
  int failed;
};

static void fail(struct worker *w, const char *what, int rv) {
  fprintf(stderr, "worker %d: %s: %s\n", w->id, what, nng_strerror(rv));
  w->failed = 1;
}

static void pause_us(long us) { usleep((useconds_t)us); }

static void *canceller(void *arg) {
  struct worker *w = arg;

  for (int r = 0; r < ROUNDS; r++) {
    pthread_barrier_wait(&w->go);
    // Land the cancels at varying moments of the close.
    pause_us(rand_r(&w->seed) % 60);
    for (int k = 0; k < NAIO; k++) {
      nng_aio_cancel(w->send[k]);
      nng_aio_cancel(w->recv[k]);
    }
    pthread_barrier_wait(&w->done);
  }
  return (NULL);
}

static void *worker(void *arg) {
  struct worker *w = arg;

  for (int r = 0; r < ROUNDS && !w->failed; r++) {
    nng_socket s;
    int rv;

    rv = (r % 4 == 3) ? nng_pair0_open(&s) : nng_pair1_open(&s);
    if (rv != 0) {
      fail(w, "open", rv);
      break;
    }
    for (int k = 0; k < NAIO; k++) {
      nng_msg *m;
      if ((rv = nng_msg_alloc(&m, 8)) != 0) {
        fail(w, "msg_alloc", rv);
        abort();
      }
      nng_aio_set_timeout(w->send[k], 2);
      nng_aio_set_timeout(w->recv[k], 2);
      nng_aio_set_msg(w->send[k], m);
      nng_send_aio(s, w->send[k]);
      nng_recv_aio(s, w->recv[k]);
    }
    // Close around the moment the timeouts expire.
    pause_us(1500 + rand_r(&w->seed) % 1500);
    pthread_barrier_wait(&w->go);
    if ((rv = nng_close(s)) != 0) {
      fail(w, "close", rv);
    }
    for (int k = 0; k < NAIO; k++) {
      nng_aio_wait(w->send[k]);
      nng_aio_wait(w->recv[k]);
      rv = nng_aio_result(w->send[k]);
      if (rv == 0) {
        fail(w, "send with no peer succeeded", rv);
      } else if (rv != NNG_ETIMEDOUT && rv != NNG_ECLOSED && rv != NNG_ECANCELED) {
        fail(w, "send", rv);
      }
      if (rv != 0) {
        nng_msg_free(nng_aio_get_msg(w->send[k]));
        nng_aio_set_msg(w->send[k], NULL);
      }
      rv = nng_aio_result(w->recv[k]);
      if (rv == 0) {
        fail(w, "receive with no peer succeeded", rv);
        nng_msg_free(nng_aio_get_msg(w->recv[k]));
      } else if (rv != NNG_ETIMEDOUT && rv != NNG_ECLOSED && rv != NNG_ECANCELED) {
        fail(w, "receive", rv);
      }
    }
    pthread_barrier_wait(&w->done);
  }
  return (NULL);
}

int main(void) {
  static struct worker ws[WORKERS];
  int failed = 0;

  for (int i = 0; i < WORKERS; i++) {
    struct worker *w = &ws[i];
    w->id = i;
    w->seed = (unsigned)time(NULL) * 31u + (unsigned)i;
    pthread_barrier_init(&w->go, NULL, 2);
    pthread_barrier_init(&w->done, NULL, 2);
    for (int k = 0; k < NAIO; k++) {
      int rv;
      if (((rv = nng_aio_alloc(&w->send[k], NULL, NULL)) != 0) ||
          ((rv = nng_aio_alloc(&w->recv[k], NULL, NULL)) != 0)) {
        fprintf(stderr, "aio_alloc: %s\n", nng_strerror(rv));
        return (1);
      }
    }
  }
  for (int i = 0; i < WORKERS; i++) {
    pthread_create(&ws[i].canceller, NULL, canceller, &ws[i]);
    pthread_create(&ws[i].thr, NULL, worker, &ws[i]);
  }
  for (int i = 0; i < WORKERS; i++) {
    pthread_join(ws[i].thr, NULL);
    if (ws[i].failed) {
      // The canceller still waits at a barrier; exit.
      failed = 1;
    }
  }
  if (failed) {
    fprintf(stderr, "FAIL\n");
    return (1);
  }
  for (int i = 0; i < WORKERS; i++) {
    pthread_join(ws[i].canceller, NULL);
    for (int k = 0; k < NAIO; k++) {
      nng_aio_free(ws[i].send[k]);
      nng_aio_free(ws[i].recv[k]);
    }
  }
  printf(
      "PASS: %d workers x %d rounds closed under expiring and "
      "cancelled operations\n",
      WORKERS, ROUNDS);
  return (0);
}
