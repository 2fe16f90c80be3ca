// Regression test: a finished send on a leaving pipe must not start the
// next send on the pipe that replaced it.
//
// A pair listener streams messages to clients that connect, receive one
// message and close at once, several at a time, over tcp and ipc, for
// pair1 and pair0.  On the listener, some threads keep a blocking send
// waiting and others try non-blocking sends in a loop.  Before the fix,
// the send callback of a leaving pipe ran the send scheduler on
// whatever pipe was then the socket's: when a new pipe had become current
// and started its own send, the late callback started a second send on
// the new pipe's busy aio (or marked it ready for one), and NNG asserted
// (debug build), panicked, crashed or hung.
//
// The race needs a new pipe to be started just as the old one stops, and
// the old pipe's last completion to be delayed for a moment.  For the
// first, a pipe event callback on the listener holds each new pipe until
// the current one is going away (see pipe_event); for the second, threads
// that only burn CPU (one per processor) make the scheduler delay NNG's
// threads at random points, as on a loaded machine.
//
// Checked: the process neither aborts nor hangs, every message a client
// receives is intact, clients received messages during the churn, and
// afterwards a fresh client still receives from each listener.

#define _GNU_SOURCE  // sched_getaffinity

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/protocol/pair1/pair.h>
#include <nng/supplemental/util/platform.h>

#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define SENDERS 3  // listener threads keeping a blocking send waiting
#define TRIERS 2   // listener threads trying non-blocking sends
#define CLIENTS 6  // churning client threads per listener
#define CYCLES 60  // connect, receive one, close; per client thread
#define MAX_BURNERS 64
#define MSG_SIZE 64

struct server {
  const char *proto;
  char url[128];
  nng_socket sock;
  pthread_t senders[SENDERS + TRIERS];
  pthread_t clients[CLIENTS];
  atomic_int stop;
  atomic_int received;  // messages received by churning clients
  atomic_int failed;

  // Admission of new pipes (see pipe_event).
  nng_mtx *mtx;
  nng_cv *cv;
  int current;  // id of the pipe the listener is paired with
  unsigned seed;
};

static atomic_int burn_stop;

static int open_sock(const char *proto, nng_socket *s) {
  return (strcmp(proto, "pair0") == 0 ? nng_pair0_open(s) : nng_pair1_open(s));
}

static void fill(char *buf, unsigned seq) {
  for (int i = 0; i < MSG_SIZE; i++) {
    buf[i] = (char)('a' + (seq + (unsigned)i) % 26);
  }
  memcpy(buf, &seq, sizeof(seq));
}

static int intact(const char *buf, size_t len) {
  unsigned seq;
  char want[MSG_SIZE];

  if (len != MSG_SIZE) {
    return (0);
  }
  memcpy(&seq, buf, sizeof(seq));
  fill(want, seq);
  return (memcmp(want, buf, MSG_SIZE) == 0);
}

static void stream(struct server *sv, int flags) {
  unsigned seq = 0;

  while (!atomic_load(&sv->stop)) {
    char buf[MSG_SIZE];
    int rv;
    fill(buf, seq++);
    rv = nng_send(sv->sock, buf, sizeof(buf), flags);
    if (rv != 0 && rv != NNG_ETIMEDOUT && rv != NNG_EAGAIN) {
      fprintf(stderr, "%s server send: %s\n", sv->url, nng_strerror(rv));
      atomic_store(&sv->failed, 1);
      break;
    }
  }
}

// Pipe events on the listener.  A new pipe is held before it is started
// until the pipe the listener is paired with has begun to go away, and
// then let in after a short random pause, so that it is started just as
// the old one stops.  (A pair listener turns away a pipe that arrives
// while it is paired; this only changes when the next one arrives.)
static void pipe_event(nng_pipe p, nng_pipe_ev ev, void *arg) {
  struct server *sv = arg;
  nng_time until;
  unsigned pause;

  nng_mtx_lock(sv->mtx);
  switch (ev) {
    case NNG_PIPE_EV_ADD_PRE:
      until = nng_clock() + 20;  // never hold it for long
      while (sv->current != 0 && !atomic_load(&sv->stop)) {
        if (nng_cv_until(sv->cv, until) != 0) {
          break;
        }
      }
      pause = (unsigned)rand_r(&sv->seed) % 4000;
      nng_mtx_unlock(sv->mtx);
      for (volatile unsigned i = 0; i < pause; i++) {
      }
      return;
    case NNG_PIPE_EV_ADD_POST: sv->current = nng_pipe_id(p); break;
    case NNG_PIPE_EV_REM_POST:
      if (sv->current == nng_pipe_id(p)) {
        sv->current = 0;
        nng_cv_wake(sv->cv);
      }
      break;
    default: break;
  }
  nng_mtx_unlock(sv->mtx);
}

static void *sender(void *arg) {
  stream(arg, 0);
  return (NULL);
}

static void *trier(void *arg) {
  stream(arg, NNG_FLAG_NONBLOCK);
  return (NULL);
}

// One client: connect, receive one message, close.  Returns 1 if it
// received a message, 0 if not (its pipe was turned away or closed), and
// -1 on a failure.
static int client_once(struct server *sv, nng_duration recv_timeout) {
  nng_socket c;
  char *buf = NULL;
  size_t len;
  int rv;
  int result = 0;

  if ((rv = open_sock(sv->proto, &c)) != 0) {
    fprintf(stderr, "client open: %s\n", nng_strerror(rv));
    return (-1);
  }
  nng_socket_set_ms(c, NNG_OPT_RECVTIMEO, recv_timeout);
  nng_socket_set_ms(c, NNG_OPT_RECONNMINT, 10);
  nng_socket_set_ms(c, NNG_OPT_RECONNMAXT, 20);
  if ((rv = nng_dial(c, sv->url, NULL, 0)) != 0) {
    if (rv != NNG_ECONNREFUSED && rv != NNG_ECONNRESET && rv != NNG_ECLOSED &&
        rv != NNG_ECONNSHUT) {
      fprintf(stderr, "client dial %s: %s\n", sv->url, nng_strerror(rv));
      result = -1;
    }
    nng_close(c);
    return (result);
  }
  rv = nng_recv(c, &buf, &len, NNG_FLAG_ALLOC);
  if (rv == 0) {
    if (!intact(buf, len)) {
      fprintf(stderr, "client on %s: damaged message\n", sv->url);
      result = -1;
    } else {
      result = 1;
    }
    nng_free(buf, len);
  } else if (rv != NNG_ETIMEDOUT) {
    fprintf(stderr, "client recv %s: %s\n", sv->url, nng_strerror(rv));
    result = -1;
  }
  nng_close(c);
  return (result);
}

static void *client(void *arg) {
  struct server *sv = arg;

  for (int i = 0; i < CYCLES && !atomic_load(&sv->failed); i++) {
    int r = client_once(sv, 200);
    if (r < 0) {
      atomic_store(&sv->failed, 1);
    } else {
      atomic_fetch_add(&sv->received, r);
    }
  }
  return (NULL);
}

static int server_start(struct server *sv, const char *proto, const char *url) {
  int rv;
  nng_listener l;
  int port;

  sv->proto = proto;
  sv->seed = (unsigned)time(NULL) ^ (unsigned)(uintptr_t)sv;
  if (((rv = nng_mtx_alloc(&sv->mtx)) != 0) || ((rv = nng_cv_alloc(&sv->cv, sv->mtx)) != 0) ||
      ((rv = open_sock(proto, &sv->sock)) != 0) ||
      ((rv = nng_pipe_notify(sv->sock, NNG_PIPE_EV_ADD_PRE, pipe_event, sv)) != 0) ||
      ((rv = nng_pipe_notify(sv->sock, NNG_PIPE_EV_ADD_POST, pipe_event, sv)) != 0) ||
      ((rv = nng_pipe_notify(sv->sock, NNG_PIPE_EV_REM_POST, pipe_event, sv)) != 0) ||
      ((rv = nng_socket_set_ms(sv->sock, NNG_OPT_SENDTIMEO, 100)) != 0) ||
      ((rv = nng_listen(sv->sock, url, &l, 0)) != 0)) {
    fprintf(stderr, "listen %s: %s\n", url, nng_strerror(rv));
    return (1);
  }
  if (strncmp(url, "tcp://", 6) == 0) {
    // Listening on port 0: dial the port it was given.
    if ((rv = nng_listener_get_int(l, NNG_OPT_TCP_BOUND_PORT, &port)) != 0) {
      fprintf(stderr, "bound port: %s\n", nng_strerror(rv));
      return (1);
    }
    snprintf(sv->url, sizeof(sv->url), "tcp://127.0.0.1:%d", port);
  } else {
    snprintf(sv->url, sizeof(sv->url), "%s", url);
  }
  for (int i = 0; i < SENDERS + TRIERS; i++) {
    pthread_create(&sv->senders[i], NULL, i < SENDERS ? sender : trier, sv);
  }
  for (int i = 0; i < CLIENTS; i++) {
    pthread_create(&sv->clients[i], NULL, client, sv);
  }
  return (0);
}

// Waits for the churn to end, then checks that the listener still serves
// a fresh client, and shuts it down.
static int server_finish(struct server *sv) {
  int ok = 0;

  for (int i = 0; i < CLIENTS; i++) {
    pthread_join(sv->clients[i], NULL);
  }
  if (!atomic_load(&sv->failed)) {
    // A few tries: a last churning pipe may still be leaving.
    for (int i = 0; i < 20 && ok == 0; i++) {
      ok = client_once(sv, 1000);
    }
  }
  atomic_store(&sv->stop, 1);
  for (int i = 0; i < SENDERS + TRIERS; i++) {
    pthread_join(sv->senders[i], NULL);
  }
  nng_close(sv->sock);

  if (atomic_load(&sv->failed)) {
    return (1);
  }
  if (atomic_load(&sv->received) == 0) {
    fprintf(stderr, "%s %s: no client received a message\n", sv->proto, sv->url);
    return (1);
  }
  if (ok != 1) {
    fprintf(stderr, "%s %s: a fresh client got no message\n", sv->proto, sv->url);
    return (1);
  }
  printf(
      "%s %s: %d messages to churning clients, fresh client "
      "served\n",
      sv->proto, sv->url, atomic_load(&sv->received));
  return (0);
}

static void *burner(void *arg) {
  (void)arg;
  while (!atomic_load(&burn_stop)) {
    for (volatile int i = 0; i < 100000; i++) {
    }
  }
  return (NULL);
}

int main(void) {
  static struct server servers[4];
  const char *protos[2] = {"pair1", "pair0"};
  char url[128];
  pthread_t burners[MAX_BURNERS];
  cpu_set_t cpus;
  int nburn = 1;
  int failed = 0;
  int n = 0;

  // Up to one task thread per listener may be holding a new pipe in
  // pipe_event: have enough of them on small machines as well (16 is
  // the default on a machine with 8 or more cores).
  nng_init_set_parameter(NNG_INIT_NUM_TASK_THREADS, 16);

  // One burner per processor this process may run on.
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
    nburn = CPU_COUNT(&cpus);
  }
  if (nburn < 1) {
    nburn = 1;
  } else if (nburn > MAX_BURNERS) {
    nburn = MAX_BURNERS;
  }
  for (int i = 0; i < nburn; i++) {
    pthread_create(&burners[i], NULL, burner, NULL);
  }

  for (int p = 0; p < 2; p++) {
    failed |= server_start(&servers[n++], protos[p], "tcp://127.0.0.1:0");
    snprintf(url, sizeof(url), "ipc:///tmp/nng-pair-churn-%d-%s", (int)getpid(), protos[p]);
    failed |= server_start(&servers[n++], protos[p], url);
  }
  if (failed) {
    return (1);
  }
  for (int i = 0; i < n; i++) {
    failed |= server_finish(&servers[i]);
  }
  atomic_store(&burn_stop, 1);
  for (int i = 0; i < nburn; i++) {
    pthread_join(burners[i], NULL);
  }
  if (failed) {
    fprintf(stderr, "FAIL\n");
    return (1);
  }
  printf("PASS\n");
  return (0);
}
