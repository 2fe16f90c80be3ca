// Regression test: a dialer whose links the peer closes at once must back
// off towards NNG_OPT_RECONNMAXT, as it does after a failed connect.
//
// A pair1 listener that already has a peer turns every other pair1 dialer
// away: the transport connection and the SP handshake succeed, the
// dialer's socket adds the pipe, and the listener closes it at once.
// Unmended NNG 1.10.1 restarts the back-off whenever a dialer adds a pipe,
// so such a dialer waits at most NNG_OPT_RECONNMINT before every redial
// forever: with a minimum of 10 ms it makes hundreds of links a second,
// each costing the listener an accept and a handshake, whatever the
// maximum says.  Here the minimum is 10 ms and the maximum 640 ms: a
// back-off that doubles after each link closed at once waits 5, 10, ...
// 320 ms on average and then 320 ms each time, about 15 links in WINDOW_MS;
// one that starts over each time makes hundreds.  More than MAX_LINKS
// fails (the doubling back-off reaches that many in WINDOW_MS with a
// chance far below 1e-9).  The dialer must still make its first link at
// once.

#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#define WINDOW_MS 3000
#define MAX_LINKS 50
#define MIN_MS 10
#define MAX_MS 640

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int links;

static void fail(const char *what, int rv) {
  fprintf(stderr, "FAIL: %s: %s\n", what, nng_strerror(rv));
  exit(1);
}

static void sleep_ms(long ms) {
  struct timespec ts;

  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000;
  (void)nanosleep(&ts, NULL);
}

static void on_link(nng_pipe pipe, nng_pipe_ev event, void *arg) {
  (void)pipe;
  (void)event;
  (void)arg;
  pthread_mutex_lock(&lock);
  links++;
  pthread_mutex_unlock(&lock);
}

static int link_count(void) {
  pthread_mutex_lock(&lock);
  int n = links;
  pthread_mutex_unlock(&lock);
  return (n);
}

int main(void) {
  nng_socket listener;
  nng_socket first;
  nng_socket turned_away;
  nng_listener l;
  char url[64];
  int port;
  int rv;

  if (((rv = nng_pair1_open(&listener)) != 0) ||
      ((rv = nng_listener_create(&l, listener, "tcp://127.0.0.1:0")) != 0) ||
      ((rv = nng_listener_start(l, 0)) != 0) ||
      ((rv = nng_listener_get_int(l, NNG_OPT_TCP_BOUND_PORT, &port)) != 0)) {
    fail("listen", rv);
  }
  snprintf(url, sizeof(url), "tcp://127.0.0.1:%d", port);

  // The listener's one peer: a message from it shows pair1 has taken it.
  nng_msg *m;
  if (((rv = nng_pair1_open(&first)) != 0) || ((rv = nng_dial(first, url, NULL, 0)) != 0) ||
      ((rv = nng_send(first, "hi", 2, 0)) != 0) ||
      ((rv = nng_socket_set_ms(listener, NNG_OPT_RECVTIMEO, 10000)) != 0) ||
      ((rv = nng_recvmsg(listener, &m, 0)) != 0)) {
    fail("attach the first peer", rv);
  }
  nng_msg_free(m);

  if (((rv = nng_pair1_open(&turned_away)) != 0) ||
      ((rv = nng_socket_set_ms(turned_away, NNG_OPT_RECONNMINT, MIN_MS)) != 0) ||
      ((rv = nng_socket_set_ms(turned_away, NNG_OPT_RECONNMAXT, MAX_MS)) != 0) ||
      ((rv = nng_pipe_notify(turned_away, NNG_PIPE_EV_ADD_POST, on_link, NULL)) != 0) ||
      ((rv = nng_dial(turned_away, url, NULL, NNG_FLAG_NONBLOCK)) != 0)) {
    fail("dial the turned-away socket", rv);
  }
  sleep_ms(WINDOW_MS);
  const int made = link_count();
  nng_close(turned_away);
  nng_close(first);
  nng_close(listener);

  printf("%d links turned away in %d ms (minimum %d ms, maximum %d ms)\n", made, WINDOW_MS, MIN_MS,
         MAX_MS);
  if (made < 1) {
    fprintf(stderr, "FAIL: the dialer never made its first link\n");
    return (1);
  }
  if (made > MAX_LINKS) {
    fprintf(stderr, "FAIL: %d links in %d ms: the back-off started over after each one\n", made,
            WINDOW_MS);
    return (1);
  }
  return (0);
}
