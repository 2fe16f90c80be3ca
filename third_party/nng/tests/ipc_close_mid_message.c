// Regression test: closing an NNG socket while its ipc pipe is part-way
// through a message must always return.
//
// Each cycle a pair1 socket listens on ipc and one raw (non-NNG) Unix
// socket peer completes the SP handshake with it.  Once NNG reports the
// pipe added, NNG is given a large message to send to the peer, and the
// peer sends a message header announcing BODY_LEN bytes and then only
// pieces of the body, pausing at random between pieces, after which it
// reads NNG's message in small pieces.  The test thread closes the NNG
// socket at a random moment in this exchange, so the close lands between
// a header and its body, between two pieces of a body, or between two
// pieces of NNG's send (Linux completes a non-blocking send on a Unix
// socket partially when the socket's buffer fills).
//
// Checks, every cycle: nng_close returns, and returns 0; the peer then
// sees its connection end (end of file or reset, no other error).  A
// close that never returns is caught by the runner's timeout.
//
// Set SEED=<n> in the environment to repeat a run's random choices.
//
// Plain C, NNG public API plus POSIX sockets and threads.  Exit 0 on pass.

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifndef CYCLES
#define CYCLES 2000
#endif
#define BODY_LEN 4096          // announced by the peer, never sent in full
#define SEND_LEN (256 * 1024)  // sent by NNG to the peer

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

static void sleep_us(long us) {
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, NULL);
}

// A small per-thread generator, so the peer thread and the test thread
// do not share state.
static unsigned rnd(unsigned *state, unsigned bound) {
  *state = *state * 1103515245u + 12345u;
  return ((*state >> 8) % bound);
}

// Pipe-added notification, so the peer starts only on a live pipe.
static pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static int added;

static void pipe_cb(nng_pipe p, nng_pipe_ev ev, void *arg) {
  (void)p;
  (void)arg;
  if (ev == NNG_PIPE_EV_ADD_POST) {
    pthread_mutex_lock(&mtx);
    added++;
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&mtx);
  }
}

struct peer {
  int fd;
  unsigned seed;
  size_t got;  // bytes received from NNG after the handshake
  int sent;    // pieces of our message written before NNG closed
  int err;     // errno of an unexpected read failure, else 0
};

// Writes one piece; false once NNG has closed the connection (EPIPE or
// reset), after which the peer stops writing and reads the end of file.
static bool send_piece(int fd, const void *buf, size_t len) {
  return (send(fd, buf, len, MSG_NOSIGNAL) == (ssize_t)len);
}

static void *peer_run(void *arg) {
  struct peer *pr = arg;
  uint8_t hdr[9];
  static const uint8_t body[BODY_LEN];
  uint8_t buf[4096];
  size_t off = 0;
  ssize_t n;

  // Message header: type 1, then the 64-bit big-endian length.
  hdr[0] = 1;
  for (int i = 0; i < 8; i++) {
    hdr[1 + i] = (uint8_t)(((uint64_t)BODY_LEN) >> (56 - 8 * i));
  }
  if (send_piece(pr->fd, hdr, sizeof(hdr))) {
    pr->sent = 1;
    // Three pieces of the body, never all of it.
    for (int piece = 0; piece < 3; piece++) {
      size_t len = 1 + rnd(&pr->seed, BODY_LEN / 4);
      sleep_us(rnd(&pr->seed, 150));
      if (!send_piece(pr->fd, body + off, len)) {
        break;
      }
      off += len;
      pr->sent++;
    }
  }

  // Read whatever NNG sends, in small pieces, until the connection
  // ends.  Blocking: if NNG never closes it, the runner's timeout
  // catches the hang.
  for (;;) {
    size_t want = 512 + rnd(&pr->seed, sizeof(buf) - 512);
    n = read(pr->fd, buf, want);
    if (n > 0) {
      pr->got += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno != ECONNRESET) {
      pr->err = errno;
    }
    break;
  }
  return (NULL);
}

static void read_full(int fd, void *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = read(fd, (char *)buf + got, len - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      die("read NNG's handshake header", n == 0 ? "connection closed" : strerror(errno));
    }
    got += (size_t)n;
  }
}

int main(void) {
  unsigned seed;
  unsigned rs;
  char url[160];
  int stage_hist[5] = {0};
  size_t received = 0;

  seed = getenv("SEED") != NULL ? (unsigned)strtoul(getenv("SEED"), NULL, 10)
                                : (unsigned)time(NULL) ^ (unsigned)getpid();
  rs = seed;
  printf("seed %u\n", seed);

  snprintf(ipc_path, sizeof(ipc_path), "/tmp/ipc_close_mid_msg.%d", (int)getpid());
  snprintf(url, sizeof(url), "ipc://%s", ipc_path);

  for (int i = 0; i < CYCLES; i++) {
    nng_socket s;
    struct sockaddr_un a;
    struct peer pr;
    pthread_t thr;
    uint8_t nng_hdr[8];
    nng_msg *msg;
    int rv;
    const uint8_t sp_hdr[8] = {0, 'S', 'P', 0, 0, 0x11, 0, 0};

    nng_check(nng_pair1_open(&s), "pair1 open");
    nng_check(nng_pipe_notify(s, NNG_PIPE_EV_ADD_POST, pipe_cb, NULL), "pipe notify");
    nng_check(nng_listen(s, url, NULL, 0), "listen");

    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, ipc_path);
    memset(&pr, 0, sizeof(pr));
    pr.seed = rnd(&rs, 1u << 30);
    if ((pr.fd = socket(AF_UNIX, SOCK_STREAM, 0)) < 0 ||
        connect(pr.fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
      die("connect", strerror(errno));
    }

    // Handshake: NNG's header first, then ours, as pair1's peer.
    read_full(pr.fd, nng_hdr, sizeof(nng_hdr));
    if (nng_hdr[1] != 'S' || nng_hdr[2] != 'P' || nng_hdr[5] != 0x11) {
      die("handshake", "not a pair1 SP header");
    }
    if (write(pr.fd, sp_hdr, sizeof(sp_hdr)) != sizeof(sp_hdr)) {
      die("write handshake", strerror(errno));
    }
    pthread_mutex_lock(&mtx);
    while (added <= i) {
      pthread_cond_wait(&cv, &mtx);
    }
    pthread_mutex_unlock(&mtx);

    // A large message for the peer, queued without waiting.
    nng_check(nng_msg_alloc(&msg, SEND_LEN), "msg alloc");
    memset(nng_msg_body(msg), 'x', SEND_LEN);
    if ((rv = nng_sendmsg(s, msg, NNG_FLAG_NONBLOCK)) != 0) {
      nng_msg_free(msg);
      die("sendmsg", nng_strerror(rv));
    }

    if (pthread_create(&thr, NULL, peer_run, &pr) != 0) {
      die("pthread_create", "failed");
    }
    // A quarter of the closes come at once, while NNG is still
    // reading the peer's first pieces; the rest after 0-400 us.
    if (rnd(&rs, 4) != 0) {
      sleep_us(rnd(&rs, 400));
    }
    nng_check(nng_close(s), "nng_close");

    pthread_join(thr, NULL);
    close(pr.fd);
    if (pr.err != 0) {
      die("peer read after close", strerror(pr.err));
    }
    stage_hist[pr.sent]++;
    received += pr.got;
  }
  unlink(ipc_path);

  // Where the close landed, as seen by the peer: how many of its
  // pieces (header, then three of the body) it wrote before NNG had
  // closed the connection.  Informational.
  printf(
      "%d cycles; pieces the peer wrote before the close: "
      "0:%d 1:%d 2:%d 3:%d 4:%d; bytes it read from NNG: %zu\n",
      CYCLES, stage_hist[0], stage_hist[1], stage_hist[2], stage_hist[3], stage_hist[4], received);
  printf("PASS\n");
  return (0);
}
