//
// A pair1 socket streams messages over ws:// while its peers, each in its
// own process, dial, take one message and die by SIGKILL without closing.
// Each death resets the TCP connection while a websocket frame is being
// written, and the pipe is closed and freed with that send in flight.
//
// The websocket stream used to keep the transport's send aio for the write
// callback to finish after the cancel, while the transport went on to stop
// and free that aio; the later callback then finished freed memory, and the
// process aborted ("pthread_mutex_lock: Invalid argument") or crashed.
//
// Passing means: the server process survives HANDOVERS such peers, every
// peer got its message (it ended by its own SIGKILL), every send either
// succeeded or timed out, and the socket closes.  A crash, or a hang caught
// by the runner's timeout, is a failure.
//
// Usage: ws_send_to_killed_peers [handovers] [peers at a time] [senders]
// (800, 1 and 8 by default).  One peer at a time gives the most handovers
// per second; with more, the server's pair1 socket turns the extra ones
// away and the handovers come slower.
//
// Only the NNG public API and POSIX are used.
//

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#define MAX_PEERS 64
#define MAX_SENDERS 32
#define MSG_SIZE 4096

static nng_socket server;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int stopping;
static long sent;
static int send_failure;  // an error other than a timeout

static void fail(const char *what, int rv) {
  fprintf(stderr, "FAIL: %s: %s\n", what, nng_strerror(rv));
  exit(1);
}

// A peer: dial, receive one message, die at once without closing anything.
static void peer(const char *url) {
  nng_socket s;
  nng_msg *msg;

  if (nng_pair1_open(&s) != 0) {
    _exit(20);
  }
  // Non-blocking: it redials while the server's pair1 socket is busy
  // with another peer.
  if (nng_dial(s, url, NULL, NNG_FLAG_NONBLOCK) != 0) {
    _exit(21);
  }
  if (nng_recvmsg(s, &msg, 0) != 0) {
    _exit(22);
  }
  if (nng_msg_len(msg) != MSG_SIZE) {
    _exit(23);
  }
  kill(getpid(), SIGKILL);
  _exit(24);
}

// The spawner forks before the server process touches NNG, and never uses
// NNG itself, so its children start NNG afresh.  It keeps `width` peers
// alive until `handovers` of them have died by their own SIGKILL, then
// reports "gone bad" on `res`.  It stops (killing its peers) if the server
// process goes away, which it sees as the end of `ctl`.
static void spawner(int ctl, int res, int handovers, int width) {
  char url[256];
  pid_t pids[MAX_PEERS];
  int live = 0;
  int gone = 0;
  int bad = 0;

  ssize_t n = read(ctl, url, sizeof(url) - 1);
  if (n <= 0) {
    _exit(0);
  }
  url[n] = '\0';

  while (gone < handovers) {
    while ((live < width) && (gone + live < handovers)) {
      pid_t pid = fork();
      if (pid == 0) {
        close(ctl);
        close(res);
        peer(url);
      }
      if (pid < 0) {
        bad++;
        gone = handovers;
        break;
      }
      pids[live++] = pid;
    }
    struct pollfd pfd = {.fd = ctl, .events = POLLIN};
    if (poll(&pfd, 1, 2) != 0) {
      break;  // the server process ended (or failed)
    }
    for (int i = 0; i < live;) {
      int st;
      if (waitpid(pids[i], &st, WNOHANG) != pids[i]) {
        i++;
        continue;
      }
      if (WIFSIGNALED(st) && (WTERMSIG(st) == SIGKILL)) {
        gone++;
      } else {
        bad++;
        gone++;
        fprintf(stderr, "a peer ended with %s %d\n", WIFSIGNALED(st) ? "signal" : "status",
                WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st));
      }
      pids[i] = pids[--live];
    }
  }
  for (int i = 0; i < live; i++) {
    kill(pids[i], SIGKILL);
    waitpid(pids[i], NULL, 0);
  }
  char line[64];
  int len = snprintf(line, sizeof(line), "%d %d\n", gone, bad);
  if (write(res, line, (size_t)len) != len) {
    _exit(2);
  }
  _exit(0);
}

static void *sender(void *arg) {
  (void)arg;
  for (;;) {
    nng_msg *msg;
    int rv;

    pthread_mutex_lock(&lock);
    if (stopping) {
      pthread_mutex_unlock(&lock);
      return (NULL);
    }
    pthread_mutex_unlock(&lock);

    if ((rv = nng_msg_alloc(&msg, MSG_SIZE)) != 0) {
      fail("nng_msg_alloc", rv);
    }
    memset(nng_msg_body(msg), 0x5a, MSG_SIZE);
    rv = nng_sendmsg(server, msg, 0);
    pthread_mutex_lock(&lock);
    if (rv == 0) {
      sent++;
    } else {
      nng_msg_free(msg);
      if (rv != NNG_ETIMEDOUT) {
        if (send_failure == 0) {
          send_failure = rv;
        }
      }
    }
    pthread_mutex_unlock(&lock);
  }
}

int main(int argc, char **argv) {
  int handovers = argc > 1 ? atoi(argv[1]) : 800;
  int width = argc > 2 ? atoi(argv[2]) : 1;
  int nsenders = argc > 3 ? atoi(argv[3]) : 8;
  int ctl[2], res[2];
  pid_t sp;
  nng_listener l;
  int port;
  int rv;
  char url[256];
  pthread_t thr[MAX_SENDERS];

  if ((handovers < 1) || (width < 1) || (width > MAX_PEERS) || (nsenders < 1) ||
      (nsenders > MAX_SENDERS)) {
    fprintf(stderr, "bad arguments\n");
    return (2);
  }
  if ((pipe(ctl) != 0) || (pipe(res) != 0)) {
    perror("pipe");
    return (2);
  }
  // Fork the spawner before NNG starts any thread.
  if ((sp = fork()) < 0) {
    perror("fork");
    return (2);
  }
  if (sp == 0) {
    close(ctl[1]);
    close(res[0]);
    spawner(ctl[0], res[1], handovers, width);
  }
  close(ctl[0]);
  close(res[1]);

  if ((rv = nng_pair1_open(&server)) != 0) {
    fail("nng_pair1_open", rv);
  }
  // A send with no peer there times out; the senders go on.
  if ((rv = nng_socket_set_ms(server, NNG_OPT_SENDTIMEO, 1000)) != 0) {
    fail("set send timeout", rv);
  }
  if ((rv = nng_listen(server, "ws://127.0.0.1:0/x", &l, 0)) != 0) {
    fail("nng_listen", rv);
  }
  if ((rv = nng_listener_get_int(l, NNG_OPT_TCP_BOUND_PORT, &port)) != 0) {
    fail("bound port", rv);
  }
  snprintf(url, sizeof(url), "ws://127.0.0.1:%d/x", port);
  for (int i = 0; i < nsenders; i++) {
    if (pthread_create(&thr[i], NULL, sender, NULL) != 0) {
      fprintf(stderr, "pthread_create failed\n");
      return (2);
    }
  }
  if (write(ctl[1], url, strlen(url)) != (ssize_t)strlen(url)) {
    perror("write");
    return (2);
  }

  // Wait for the spawner's verdict; the server streams meanwhile.
  char line[64];
  ssize_t n;
  size_t got = 0;
  while ((got < sizeof(line) - 1) &&
         ((n = read(res[0], line + got, sizeof(line) - 1 - got)) != 0)) {
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      perror("read");
      return (2);
    }
    got += (size_t)n;
  }
  line[got] = '\0';
  int gone = -1, bad = -1;
  if (sscanf(line, "%d %d", &gone, &bad) != 2) {
    fprintf(stderr, "FAIL: no verdict from the spawner\n");
    return (1);
  }
  int st;
  if ((waitpid(sp, &st, 0) != sp) || !WIFEXITED(st) || (WEXITSTATUS(st) != 0)) {
    fprintf(stderr, "FAIL: the spawner did not end cleanly\n");
    return (1);
  }

  pthread_mutex_lock(&lock);
  stopping = 1;
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < nsenders; i++) {
    pthread_join(thr[i], NULL);
  }
  if ((rv = nng_close(server)) != 0) {
    fail("nng_close", rv);
  }

  printf("handovers %d, bad peers %d, messages sent %ld\n", gone, bad, sent);
  if (bad != 0) {
    fprintf(stderr, "FAIL: %d peers did not get their message\n", bad);
    return (1);
  }
  if (send_failure != 0) {
    fail("a send failed", send_failure);
  }
  // Each peer that died by its own hand had received a message.
  if (sent < gone) {
    fprintf(stderr, "FAIL: %ld messages sent for %d peers\n", sent, gone);
    return (1);
  }
  return (0);
}
