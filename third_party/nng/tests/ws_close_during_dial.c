// Regression test: closing a socket, or its dialer, while a ws:// dial on
// it is starting, connecting or negotiating must neither hang nor crash,
// and the blocked nng_dialer_start must return.
//
// A listener serves ws://127.0.0.1:<port>/close.  Each round opens a pair1
// socket, starts a thread that creates a dialer and blocks in
// nng_dialer_start(dialer, 0) on it, and after a short random pause closes
// the dialer and then the socket, or only the socket.  The rounds take the
// timings of the table below in turn:
//
// - "handshake": 0-4 ms after the thread started, which lands the close in
//   the TCP connect, in the HTTP upgrade exchange, or just after it.
//   Unmended NNG 1.10.1 hangs in nng_close (the ws dialer's free waits on
//   the reaper thread for a connection that is queued for reaping behind
//   it), panics ("appending node already on a list": the user aio is
//   finished twice), or frees an aio that is still being finished: the TCP
//   dialer's connect aio, which the poller finishes after dropping its
//   lock, or any aio stopped just as it is finished (a panic in
//   pthread_mutex_lock, or corrupted memory).
// - "start": 0-20 us after the thread calls nng_dialer_start, which lands
//   the close while the dial is handed to the transport.  Unmended, a
//   connect handed over after the close stopped the dialer's connect aio is
//   dropped, and nng_dialer_start and nng_close never return.
//
// The runner's timeout catches a hang.
//
// Finally, once the listening socket has let go of every connection of the
// closed sockets (pair1 turns away a second peer, and a message sent on a
// turned-away pipe is lost), a fresh socket must still dial the listener
// and exchange a message both ways.
//
// Usage: ws_close_during_dial [rounds [port]]   (port 0: any free port)

#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

// How a round times its close.
struct timing {
  const char *name;
  bool from_start;    // pause from the call of nng_dialer_start, not the thread's start
  long max_pause_us;  // the pause is random in [0, max_pause_us)
  bool close_dialer;  // close the dialer before the socket
};

static const struct timing timings[] = {
    {"handshake, dialer and socket closed", false, 4000, true},
    {"handshake, socket closed", false, 4000, false},
    {"start, dialer and socket closed", true, 20, true},
    {"start, socket closed", true, 20, false},
};
#define TIMINGS (sizeof(timings) / sizeof(timings[0]))

static void sleep_us(long us) {
  struct timespec ts;

  ts.tv_sec = us / 1000000;
  ts.tv_nsec = (us % 1000000) * 1000;
  (void)nanosleep(&ts, NULL);
}

// Spins instead of sleeping: a sleep of a few microseconds takes tens.
static void spin_us(long us) {
  struct timespec start;
  struct timespec now;

  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000 < us);
}

static char url[64];

struct dial {
  nng_socket s;
  nng_dialer d;          // valid once starting is set
  atomic_bool starting;  // the thread is calling nng_dialer_start
  atomic_bool done;      // the thread has finished
  int rv;
};

static void fail(const char *what, int rv) {
  fprintf(stderr, "FAIL: %s: %s\n", what, nng_strerror(rv));
  exit(1);
}

static void *dial_thread(void *arg) {
  struct dial *x = arg;
  nng_dialer d;
  int rv;

  if ((rv = nng_dialer_create(&d, x->s, url)) == 0) {
    x->d = d;
    atomic_store(&x->starting, true);
    rv = nng_dialer_start(d, 0);
  }
  x->rv = rv;
  atomic_store(&x->done, true);
  return (NULL);
}

// A dial that the close interrupted may end in any of these; what must not
// happen is that it never returns.
static bool dial_result_ok(int rv) {
  switch (rv) {
    case 0:
    case NNG_ECLOSED:
    case NNG_ECANCELED:
    case NNG_ECONNREFUSED:
    case NNG_ECONNRESET:
    case NNG_ECONNSHUT:
    case NNG_ENOENT: return (true);
    default: return (false);
  }
}

// The listening socket's pipes that are not yet torn down, counted by its
// pipe events: each pipe has an ADD_PRE event first and a REM_POST event
// last, whether the protocol kept it or turned it away.
static pthread_mutex_t pipes_mtx = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t pipes_cv = PTHREAD_COND_INITIALIZER;
static int server_pipes;

static void server_pipe_event(nng_pipe p, nng_pipe_ev ev, void *arg) {
  (void)p;
  (void)arg;
  pthread_mutex_lock(&pipes_mtx);
  server_pipes += (ev == NNG_PIPE_EV_ADD_PRE) ? 1 : -1;
  pthread_cond_broadcast(&pipes_cv);
  pthread_mutex_unlock(&pipes_mtx);
}

static void close_round(int round, const struct timing *t) {
  struct dial x;
  pthread_t thr;
  int rv;

  memset(&x, 0, sizeof(x));
  atomic_init(&x.starting, false);
  atomic_init(&x.done, false);
  if ((rv = nng_pair1_open(&x.s)) != 0) {
    fail("open client", rv);
  }
  if (pthread_create(&thr, NULL, dial_thread, &x) != 0) {
    fprintf(stderr, "FAIL: pthread_create\n");
    exit(1);
  }
  if (t->from_start) {
    while (!atomic_load(&x.starting) && !atomic_load(&x.done)) {
    }
    spin_us(rand() % t->max_pause_us);
  } else {
    sleep_us(rand() % t->max_pause_us);
  }
  if (t->close_dialer && atomic_load(&x.starting)) {
    (void)nng_dialer_close(x.d);
  }
  if ((rv = nng_close(x.s)) != 0) {
    fail("close client", rv);
  }
  pthread_join(thr, NULL);
  if (!dial_result_ok(x.rv)) {
    fprintf(stderr, "round %d (%s): ", round, t->name);
    fail("blocked dial returned", x.rv);
  }
}

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 800;
  int port = argc > 2 ? atoi(argv[2]) : 0;
  nng_socket server;
  nng_listener listener;
  nng_socket client;
  nng_msg *msg;
  int rv;

  srand((unsigned)getpid());
  snprintf(url, sizeof(url), "ws://127.0.0.1:%d/close", port);

  if ((rv = nng_pair1_open(&server)) != 0) {
    fail("open server", rv);
  }
  if (((rv = nng_pipe_notify(server, NNG_PIPE_EV_ADD_PRE, server_pipe_event, NULL)) != 0) ||
      ((rv = nng_pipe_notify(server, NNG_PIPE_EV_REM_POST, server_pipe_event, NULL)) != 0)) {
    fail("pipe notify", rv);
  }
  if ((rv = nng_listen(server, url, &listener, 0)) != 0) {
    fail("listen", rv);
  }
  if (port == 0) {
    // Dial the port the system chose.
    if ((rv = nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port)) != 0) {
      fail("get bound port", rv);
    }
    snprintf(url, sizeof(url), "ws://127.0.0.1:%d/close", port);
  }

  for (int i = 0; i < rounds; i++) {
    close_round(i, &timings[i % TIMINGS]);
  }

  // A pipe of the last rounds that the listening socket still holds would
  // turn the final client's pipe away, and its ping with it.  Waits for
  // events, not for time: a pipe never torn down is a fault the runner's
  // timeout reports.
  pthread_mutex_lock(&pipes_mtx);
  while (server_pipes > 0) {
    pthread_cond_wait(&pipes_cv, &pipes_mtx);
  }
  pthread_mutex_unlock(&pipes_mtx);

  // The library must still work after all that.
  if ((rv = nng_pair1_open(&client)) != 0) {
    fail("open final client", rv);
  }
  if (((rv = nng_socket_set_ms(client, NNG_OPT_RECVTIMEO, 5000)) != 0) ||
      ((rv = nng_socket_set_ms(server, NNG_OPT_RECVTIMEO, 5000)) != 0)) {
    fail("set receive timeout", rv);
  }
  if ((rv = nng_dial(client, url, NULL, 0)) != 0) {
    fail("final dial", rv);
  }
  if ((rv = nng_send(client, "ping", 5, 0)) != 0) {
    fail("send ping", rv);
  }
  if ((rv = nng_recvmsg(server, &msg, 0)) != 0) {
    fail("receive ping", rv);
  }
  if ((nng_msg_len(msg) != 5) || (strcmp(nng_msg_body(msg), "ping") != 0)) {
    fprintf(stderr, "FAIL: server received the wrong message\n");
    return (1);
  }
  nng_msg_free(msg);
  if ((rv = nng_send(server, "pong", 5, 0)) != 0) {
    fail("send pong", rv);
  }
  if ((rv = nng_recvmsg(client, &msg, 0)) != 0) {
    fail("receive pong", rv);
  }
  if ((nng_msg_len(msg) != 5) || (strcmp(nng_msg_body(msg), "pong") != 0)) {
    fprintf(stderr, "FAIL: client received the wrong message\n");
    return (1);
  }
  nng_msg_free(msg);

  if (((rv = nng_close(client)) != 0) || ((rv = nng_close(server)) != 0)) {
    fail("final close", rv);
  }
  printf("ok: %d rounds\n", rounds);
  return (0);
}
