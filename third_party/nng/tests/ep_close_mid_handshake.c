// Regression test: an ipc or tcp endpoint closed while a connection on it
// is still in the SP handshake must not leave that connection behind.
//
// Each cycle opens a pair1 socket with one endpoint, brings one raw
// (non-NNG) peer connection into the handshake, and closes the socket
// while the handshake is in flight:
//
//   listen: the socket listens; a raw client connects, reads the 8-byte
//           header NNG sends, answers with half of its own header, and
//           the socket is closed at once.
//   dial:   the socket dials a raw server, which accepts, reads NNG's
//           header, answers with half of its own, and the socket is
//           closed at once.
//
// Closing the socket closes the endpoint, which must free every pipe it
// still holds.  A pipe that is left behind keeps its connection's
// descriptor (and, for a listener, the endpoint and so the listening
// descriptor).  After each scenario the process's open descriptors must
// come back to the count taken before it.
//
// Plain C, NNG public API plus POSIX sockets.  Exit 0 on pass.

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifndef CYCLES
#define CYCLES 500
#endif

// How long the test lets NNG's reaper thread finish freeing what was
// closed, before counting descriptors that are still open.  Reaping is
// asynchronous; a pipe that was never queued for reaping stays forever.
#define SETTLE_STEPS 100  // x 10 ms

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

static void sys_check(int rv, const char *what) {
  if (rv < 0) {
    die(what, strerror(errno));
  }
}

static int count_fds(void) {
  DIR *d;
  struct dirent *e;
  int n = 0;

  if ((d = opendir("/proc/self/fd")) == NULL) {
    die("opendir /proc/self/fd", strerror(errno));
  }
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] != '.') {
      n++;
    }
  }
  closedir(d);
  return (n - 1);  // the directory's own descriptor
}

static void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static void read_full(int fd, void *buf, size_t len, const char *what) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = read(fd, (char *)buf + got, len - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      die(what, n == 0 ? "connection closed early" : strerror(errno));
    }
    got += (size_t)n;
  }
}

// Reads the header NNG sends first and checks it is pair1's, so that the
// connection is known to be in the handshake, then sends back only half
// of a header of our own, so that NNG's side waits for the rest.
static void half_handshake(int fd) {
  uint8_t hdr[8];
  const uint8_t want[8] = {0, 'S', 'P', 0, 0, 0x11, 0, 0};
  const uint8_t half[4] = {0, 'S', 'P', 0};

  read_full(fd, hdr, sizeof(hdr), "read NNG's handshake header");
  if (memcmp(hdr, want, sizeof(want)) != 0) {
    die("handshake header", "not a pair1 SP header");
  }
  if (write(fd, half, sizeof(half)) != (ssize_t)sizeof(half)) {
    die("write half header", strerror(errno));
  }
}

enum tran { T_IPC, T_TCP };

static int raw_connect(enum tran t, nng_listener l) {
  int fd;
  if (t == T_IPC) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, ipc_path);
    sys_check(fd = socket(AF_UNIX, SOCK_STREAM, 0), "socket");
    sys_check(connect(fd, (struct sockaddr *)&a, sizeof(a)), "connect ipc");
  } else {
    nng_sockaddr sa;
    struct sockaddr_in a;
    nng_check(nng_listener_get_addr(l, NNG_OPT_LOCADDR, &sa), "listener address");
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = sa.s_in.sa_port;  // both network order
    a.sin_addr.s_addr = sa.s_in.sa_addr;
    sys_check(fd = socket(AF_INET, SOCK_STREAM, 0), "socket");
    sys_check(connect(fd, (struct sockaddr *)&a, sizeof(a)), "connect tcp");
  }
  return (fd);
}

static void cycle_listen(enum tran t) {
  nng_socket s;
  nng_listener l;
  int fd;

  nng_check(nng_pair1_open(&s), "pair1 open");
  if (t == T_IPC) {
    char url[128];
    snprintf(url, sizeof(url), "ipc://%s", ipc_path);
    nng_check(nng_listener_create(&l, s, url), "listener create");
  } else {
    nng_check(nng_listener_create(&l, s, "tcp://127.0.0.1:0"), "listener create");
  }
  nng_check(nng_listener_start(l, 0), "listener start");

  fd = raw_connect(t, l);
  half_handshake(fd);
  nng_check(nng_close(s), "close socket");
  close(fd);
}

static void cycle_dial(enum tran t) {
  nng_socket s;
  int ls, fd;
  char url[160];

  if (t == T_IPC) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, ipc_path);
    unlink(ipc_path);
    sys_check(ls = socket(AF_UNIX, SOCK_STREAM, 0), "socket");
    sys_check(bind(ls, (struct sockaddr *)&a, sizeof(a)), "bind");
    snprintf(url, sizeof(url), "ipc://%s", ipc_path);
  } else {
    struct sockaddr_in a;
    socklen_t alen = sizeof(a);
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sys_check(ls = socket(AF_INET, SOCK_STREAM, 0), "socket");
    sys_check(bind(ls, (struct sockaddr *)&a, sizeof(a)), "bind");
    sys_check(getsockname(ls, (struct sockaddr *)&a, &alen), "getsockname");
    snprintf(url, sizeof(url), "tcp://127.0.0.1:%u", (unsigned)ntohs(a.sin_port));
  }
  sys_check(listen(ls, 4), "listen");

  nng_check(nng_pair1_open(&s), "pair1 open");
  nng_check(nng_dial(s, url, NULL, NNG_FLAG_NONBLOCK), "dial");
  sys_check(fd = accept(ls, NULL, NULL), "accept");
  half_handshake(fd);
  nng_check(nng_close(s), "close socket");
  close(fd);
  close(ls);
}

// Runs one scenario and returns how many descriptors it left open.
static int scenario(const char *name, void (*cycle)(enum tran), enum tran t) {
  int before, after, steps;

  before = count_fds();
  for (int i = 0; i < CYCLES; i++) {
    cycle(t);
  }
  for (steps = 0; steps < SETTLE_STEPS; steps++) {
    if ((after = count_fds()) <= before) {
      break;
    }
    sleep_ms(10);
  }
  printf("%-10s %d cycles: descriptors %d -> %d\n", name, CYCLES, before, after);
  return (after - before);
}

int main(void) {
  int leaked = 0;
  int n;

  snprintf(ipc_path, sizeof(ipc_path), "/tmp/ep_close_mid_hs.%d", (int)getpid());
  unlink(ipc_path);

  // Open and close one socket first, so that descriptors NNG keeps
  // for its whole life (its poller) are in the baseline.
  {
    nng_socket s;
    nng_check(nng_pair1_open(&s), "pair1 open");
    nng_check(nng_close(s), "close socket");
  }

  leaked += (n = scenario("listen ipc", cycle_listen, T_IPC)) > 0 ? n : 0;
  leaked += (n = scenario("listen tcp", cycle_listen, T_TCP)) > 0 ? n : 0;
  leaked += (n = scenario("dial ipc", cycle_dial, T_IPC)) > 0 ? n : 0;
  leaked += (n = scenario("dial tcp", cycle_dial, T_TCP)) > 0 ? n : 0;
  unlink(ipc_path);

  if (leaked != 0) {
    fprintf(stderr,
            "FAIL: %d descriptors left open by endpoints closed "
            "during the handshake (expected 0)\n",
            leaked);
    return (1);
  }
  printf("PASS\n");
  return (0);
}
