// Regression test: a pipe tells its callbacks the protocol its peer
// announced (NNG_OPT_PEER) and the error that ended its connection
// (NNG_OPT_PIPE_ERROR).
//
// NNG refuses a peer of the wrong protocol in the protocol's pipe_start,
// after the NNG_PIPE_EV_ADD_PRE callback, and a transport closes a pipe
// whose peer sends a message over NNG_OPT_RECVMAXSZ; in both cases the
// application sees at most the pipe's removal, and unmended NNG 1.10.1
// answers neither option on a pipe (NNG_ENOTSUP).
//
// peer:  a pair1 socket listens over tcp, ipc and inproc; a pair0 and
//        then a pair1 socket dial it.  The listener's ADD_PRE callback
//        must read 16 (pair0) and 17 (pair1).  Over ws the subprotocol of
//        the WebSocket upgrade tells the two apart before any pipe exists
//        (a pair0 dial fails with NNG_EPROTO); a pair1 dialer must read 17.
// error: a pair1 socket with a 100-byte bound listens over tcp, ipc and
//        ws; a pair1 socket dials it and sends 200 bytes.  The receiver's
//        REM_POST callback must read NNG_EMSGSIZE; the sender's, whose
//        peer closed the link, something else.  Over ws the receiver also
//        runs with no receive buffer and one message held, so that the
//        WebSocket layer meets the oversized message while no receive
//        waits, and the receive that comes later must fail with that
//        reason too (instead of waiting for good).
//
// Plain C, NNG public API.  Exit 0 on pass.

#define _POSIX_C_SOURCE 200809L

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/protocol/pair1/pair.h>

#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Unmended NNG has no such option: the test still builds there, and fails.
#ifndef NNG_OPT_PIPE_ERROR
#define NNG_OPT_PIPE_ERROR "pipe-error"
#endif

// How long a pipe event may take to come, before the test gives up on it.
#define EVENT_WAIT_S 10

static char ipc_path[108];

static void die(const char *what, const char *detail) {
  fprintf(stderr, "FAIL: %s: %s\n", what, detail);
  if (ipc_path[0] != '\0') {
    unlink(ipc_path);
  }
  exit(1);
}

static void nng_check(int rv, const char *what) {
  if (rv != 0) {
    die(what, nng_strerror(rv));
  }
}

// What the pipe callbacks of one socket saw of its first pipe.
struct watch {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  bool added;
  int peer_rv;
  int peer;
  bool removed;
  int error_rv;
  int error;
};

static void watch_init(struct watch *w) {
  memset(w, 0, sizeof(*w));
  pthread_mutex_init(&w->lock, NULL);
  pthread_cond_init(&w->changed, NULL);
}

static void on_pipe(nng_pipe p, nng_pipe_ev ev, void *arg) {
  struct watch *w = arg;

  pthread_mutex_lock(&w->lock);
  if ((ev == NNG_PIPE_EV_ADD_PRE) && !w->added) {
    w->peer_rv = nng_pipe_get_int(p, NNG_OPT_PEER, &w->peer);
    w->added = true;
  } else if ((ev == NNG_PIPE_EV_REM_POST) && !w->removed) {
    w->error_rv = nng_pipe_get_int(p, NNG_OPT_PIPE_ERROR, &w->error);
    w->removed = true;
  }
  pthread_cond_broadcast(&w->changed);
  pthread_mutex_unlock(&w->lock);
}

static void watch_socket(nng_socket s, struct watch *w) {
  nng_check(nng_pipe_notify(s, NNG_PIPE_EV_ADD_PRE, on_pipe, w), "pipe notify");
  nng_check(nng_pipe_notify(s, NNG_PIPE_EV_REM_POST, on_pipe, w), "pipe notify");
}

// Waits until `*flag` of `w` is set.
static void wait_for(struct watch *w, const bool *flag, const char *what) {
  struct timespec until;

  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += EVENT_WAIT_S;
  pthread_mutex_lock(&w->lock);
  while (!*flag) {
    if (pthread_cond_timedwait(&w->changed, &w->lock, &until) == ETIMEDOUT) {
      pthread_mutex_unlock(&w->lock);
      die(what, "the pipe event never came");
    }
  }
  pthread_mutex_unlock(&w->lock);
}

// Listens on the transport's address (a TCP port chosen by the system)
// and writes the address a dialer reaches it by.
static void listen_on(nng_socket s, const char *transport, char *url, size_t size) {
  nng_listener l;
  int port = 0;

  if (strcmp(transport, "ipc") == 0) {
    snprintf(url, size, "ipc://%s", ipc_path);
  } else if (strcmp(transport, "inproc") == 0) {
    snprintf(url, size, "inproc://pipe-peer-and-error-%d", (int)getpid());
  } else if (strcmp(transport, "ws") == 0) {
    snprintf(url, size, "ws://127.0.0.1:0/pipe");
  } else {
    snprintf(url, size, "tcp://127.0.0.1:0");
  }
  nng_check(nng_listen(s, url, &l, 0), url);
  if ((strcmp(transport, "tcp") == 0) || (strcmp(transport, "ws") == 0)) {
    nng_check(nng_listener_get_int(l, NNG_OPT_TCP_BOUND_PORT, &port), "bound port");
    snprintf(url, size,
             strcmp(transport, "ws") == 0 ? "ws://127.0.0.1:%d/pipe" : "tcp://127.0.0.1:%d", port);
  }
}

static void check_peer(const char *transport, bool pair0) {
  nng_socket listener;
  nng_socket dialer;
  struct watch w;
  char url[128];
  char what[160];
  const int want = pair0 ? 0x10 : 0x11;

  watch_init(&w);
  nng_check(nng_pair1_open(&listener), "open listener");
  watch_socket(listener, &w);
  listen_on(listener, transport, url, sizeof(url));
  nng_check(pair0 ? nng_pair0_open(&dialer) : nng_pair1_open(&dialer), "open dialer");
  snprintf(what, sizeof(what), "%s peer of a %s dialer", transport, pair0 ? "pair0" : "pair1");
  if (pair0 && (strcmp(transport, "ws") == 0)) {
    const int rv = nng_dial(dialer, url, NULL, 0);
    if (rv != NNG_EPROTO) {
      die(what, rv == 0 ? "the WebSocket upgrade took a pair0 peer" : nng_strerror(rv));
    }
    nng_close(dialer);
    nng_close(listener);
    return;
  }
  // The pair0 dialer refuses the pair1 listener too, once its attempt
  // has succeeded.
  nng_check(nng_dial(dialer, url, NULL, 0), url);
  wait_for(&w, &w.added, what);
  if (w.peer_rv != 0) {
    die(what, nng_strerror(w.peer_rv));
  }
  if (w.peer != want) {
    fprintf(stderr, "FAIL: %s: NNG_OPT_PEER is %d, not %d\n", what, w.peer, want);
    exit(1);
  }
  nng_close(dialer);
  nng_close(listener);
}

static void send_bytes(nng_socket s, size_t size) {
  nng_msg *m;

  nng_check(nng_msg_alloc(&m, size), "message");
  memset(nng_msg_body(m), 'x', size);
  nng_check(nng_sendmsg(s, m, 0), "send");
}

// `held`: the receiver takes no message until the oversized one has
// closed the link, with one message held by pair1 and no receive buffer,
// so nothing is waiting on the pipe when the oversized one comes.
static void check_error(const char *transport, bool held) {
  nng_socket receiver;
  nng_socket sender;
  struct watch rw;
  struct watch sw;
  char url[128];
  char what[160];

  snprintf(what, sizeof(what), "%s oversized message%s", transport, held ? ", none waiting" : "");
  watch_init(&rw);
  watch_init(&sw);
  nng_check(nng_pair1_open(&receiver), "open receiver");
  nng_check(nng_socket_set_size(receiver, NNG_OPT_RECVMAXSZ, 100), "bound");
  if (held) {
    nng_check(nng_socket_set_int(receiver, NNG_OPT_RECVBUF, 0), "receive buffer");
  }
  watch_socket(receiver, &rw);
  listen_on(receiver, transport, url, sizeof(url));
  nng_check(nng_pair1_open(&sender), "open sender");
  watch_socket(sender, &sw);
  nng_check(nng_dial(sender, url, NULL, 0), url);
  if (held) {
    send_bytes(sender, 10);
  }
  send_bytes(sender, 200);
  if (held) {
    nng_msg *m;

    // The receiver's link closing ends the sender's.
    wait_for(&sw, &sw.removed, what);
    nng_check(nng_recvmsg(receiver, &m, 0), "receive the held message");
    nng_msg_free(m);
  }
  wait_for(&rw, &rw.removed, what);
  if (rw.error_rv != 0) {
    die(what, nng_strerror(rw.error_rv));
  }
  if (rw.error != NNG_EMSGSIZE) {
    fprintf(stderr, "FAIL: %s: the receiver's NNG_OPT_PIPE_ERROR is %d (%s), not NNG_EMSGSIZE\n",
            what, rw.error, nng_strerror(rw.error));
    exit(1);
  }
  wait_for(&sw, &sw.removed, what);
  if ((sw.error_rv != 0) || (sw.error == NNG_EMSGSIZE)) {
    fprintf(stderr, "FAIL: %s: the sender's NNG_OPT_PIPE_ERROR reads %s, value %d\n", what,
            nng_strerror(sw.error_rv), sw.error);
    exit(1);
  }
  nng_close(sender);
  nng_close(receiver);
}

int main(void) {
  static const char *const peers[] = {"tcp", "ipc", "inproc", "ws"};
  static const char *const bounded[] = {"tcp", "ipc", "ws"};

  snprintf(ipc_path, sizeof(ipc_path), "/tmp/pairlink-pipe-peer-and-error-%d.ipc", (int)getpid());
  for (size_t i = 0; i < sizeof(peers) / sizeof(peers[0]); i++) {
    check_peer(peers[i], true);
    check_peer(peers[i], false);
  }
  for (size_t i = 0; i < sizeof(bounded) / sizeof(bounded[0]); i++) {
    check_error(bounded[i], false);
  }
  check_error("ws", true);
  unlink(ipc_path);
  printf("pipe_peer_and_error: ok\n");
  return 0;
}
