// Regression test: a ws:// listener closed while ws:// dialers keep
// redialing it, and those dialers closed in turn, must not touch freed
// memory, leak, panic or hang.
//
// Sixteen pair1 sockets redial ws://127.0.0.1:<port>/redial every 1-5 ms.
// Each of 150 rounds opens a listening socket on that address, lets it
// serve for a random 0-5 ms, and closes it, so the close meets WebSocket
// upgrade requests at every stage; then one of the dialing sockets is
// closed and replaced, so its dialer's close meets handshakes that the
// listener's close is failing.  Unmended NNG 1.10.1 runs the listener's
// HTTP handler on the listener that nng_close has just freed
// (heap-use-after-free in ws_handler under AddressSanitizer, otherwise a
// panic on its destroyed mutex), waits forever in the listener's free for
// a reply that failed, leaks connections that completed their upgrade
// during the close (reported by LeakSanitizer), and cancels into a dial's
// connection that was already freed (ws_dial_cancel).  The runner's
// timeout catches a hang.
//
// Finally a fresh listener and a fresh dialer on the same address must
// still connect and exchange a message both ways.
//
// Usage: ws_listener_close_redial [rounds]

#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#define NDIALERS 16

static void sleep_us(long us) {
  struct timespec ts;

  ts.tv_sec = us / 1000000;
  ts.tv_nsec = (us % 1000000) * 1000;
  (void)nanosleep(&ts, NULL);
}

static char url[64];

static void fail(const char *what, int rv) {
  fprintf(stderr, "FAIL: %s: %s\n", what, nng_strerror(rv));
  exit(1);
}

static void open_dialer(nng_socket *s) {
  int rv;

  if (((rv = nng_pair1_open(s)) != 0) ||
      ((rv = nng_socket_set_ms(*s, NNG_OPT_RECONNMINT, 1)) != 0) ||
      ((rv = nng_socket_set_ms(*s, NNG_OPT_RECONNMAXT, 5)) != 0) ||
      ((rv = nng_dial(*s, url, NULL, NNG_FLAG_NONBLOCK)) != 0)) {
    fail("open dialing socket", rv);
  }
}

// Listen on url; the previous listener's port may take a moment to be
// released by the system.
static void open_listener(nng_socket *s) {
  int rv;

  if ((rv = nng_pair1_open(s)) != 0) {
    fail("open listening socket", rv);
  }
  for (int tries = 0;; tries++) {
    if ((rv = nng_listen(*s, url, NULL, 0)) == 0) {
      return;
    }
    if ((rv != NNG_EADDRINUSE) || (tries == 1000)) {
      fail("listen", rv);
    }
    sleep_us(1000);
  }
}

static void check_recv(nng_socket s, const char *want) {
  nng_msg *msg;
  int rv;

  if ((rv = nng_recvmsg(s, &msg, 0)) != 0) {
    fail("receive", rv);
  }
  if ((nng_msg_len(msg) != strlen(want) + 1) || (strcmp(nng_msg_body(msg), want) != 0)) {
    fprintf(stderr, "FAIL: expected \"%s\"\n", want);
    exit(1);
  }
  nng_msg_free(msg);
}

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 150;
  nng_socket dialers[NDIALERS];
  nng_socket l;
  nng_socket c;
  nng_listener lst;
  int port;
  int rv;

  srand((unsigned)getpid());

  // Find a free port: listen on port 0, note the port, close.
  if (((rv = nng_pair1_open(&l)) != 0) ||
      ((rv = nng_listen(l, "ws://127.0.0.1:0/redial", &lst, 0)) != 0) ||
      ((rv = nng_listener_get_int(lst, NNG_OPT_TCP_BOUND_PORT, &port)) != 0) ||
      ((rv = nng_close(l)) != 0)) {
    fail("find a free port", rv);
  }
  snprintf(url, sizeof(url), "ws://127.0.0.1:%d/redial", port);

  for (int i = 0; i < NDIALERS; i++) {
    open_dialer(&dialers[i]);
  }

  for (int r = 0; r < rounds; r++) {
    int k = rand() % NDIALERS;

    open_listener(&l);
    sleep_us(rand() % 5000);
    if ((rv = nng_close(l)) != 0) {
      fail("close listening socket", rv);
    }
    if ((rv = nng_close(dialers[k])) != 0) {
      fail("close dialing socket", rv);
    }
    open_dialer(&dialers[k]);
  }
  for (int i = 0; i < NDIALERS; i++) {
    if ((rv = nng_close(dialers[i])) != 0) {
      fail("close dialing socket", rv);
    }
  }

  // The library must still work after all that.
  open_listener(&l);
  if (((rv = nng_pair1_open(&c)) != 0) ||
      ((rv = nng_socket_set_ms(c, NNG_OPT_RECVTIMEO, 5000)) != 0) ||
      ((rv = nng_socket_set_ms(l, NNG_OPT_RECVTIMEO, 5000)) != 0) ||
      ((rv = nng_dial(c, url, NULL, 0)) != 0)) {
    fail("final dial", rv);
  }
  if ((rv = nng_send(c, "ping", 5, 0)) != 0) {
    fail("send ping", rv);
  }
  check_recv(l, "ping");
  if ((rv = nng_send(l, "pong", 5, 0)) != 0) {
    fail("send pong", rv);
  }
  check_recv(c, "pong");
  if (((rv = nng_close(c)) != 0) || ((rv = nng_close(l)) != 0)) {
    fail("final close", rv);
  }
  printf("ok: %d rounds\n", rounds);
  return (0);
}
