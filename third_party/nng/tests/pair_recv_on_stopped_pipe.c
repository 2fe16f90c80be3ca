// Regression test: a message that arrives on a pair pipe as the pipe is
// stopped goes to a receive waiting on the socket, or is freed when none
// waits, and does not leave the socket thinking a message is waiting on a
// pipe it no longer has.
//
// The receive callback of a pair pipe runs on one of NNG's task threads
// after the transport has handed it the message.  The pipe may have been
// closed and its stop begun in between: the stop detaches the pipe from the
// socket and then waits for that callback.  With no receive waiting and no
// room in the receive queue, the callback parked the message on the pipe
// (rd_ready), which nothing frees once the pipe is gone, and a later receive
// on the socket took the message of a pipe it no longer had.  Over tcp and
// ipc the window is a few instructions; it showed up as a leaked message in
// pair_send_on_replaced_pipe on a loaded machine.
//
// Here it is held open: over inproc the callback is dispatched to the task
// queue, and both of NNG's task threads are kept busy until the pipe's stop
// has detached it (the socket's SENDFD goes quiet when it does).  Checked,
// for pair1 and pair0, each in a child process (the unmended receive
// dereferences the missing pipe), with no receive waiting and with one
// posted on the socket before the message was sent: the waiting receive
// completes with the message, whole (a dropped message would leave it
// waiting for good, so the wait is bounded); afterwards the socket is not
// readable and a non-blocking receive finds nothing; the sanitizer build's
// leak check sees a message nobody waited for freed.
//
// usage: pair_recv_on_stopped_pipe                (the test)
//        pair_recv_on_stopped_pipe PROTO WAITING  (one case: pair0 or pair1,
//                                                  and 0 or 1)

#define _POSIX_C_SOURCE 200809L

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/protocol/pair1/pair.h>

#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
  kTaskThreads = 2,  // the fewest NNG runs with
  kWaitMs = 10000,   // for events that take microseconds
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int started;        // pipes started, both sockets
static nng_pipe receiver;  // the receiving socket's pipe
static int parked;         // task threads held in hold_task
static int released;
static int received;  // completions of the waiting receive

static void fail(const char *proto, const char *what) {
  fprintf(stderr, "%s: %s\n", proto, what);
  exit(1);
}

static void pipe_added(nng_pipe p, nng_pipe_ev ev, void *arg) {
  (void)ev;
  pthread_mutex_lock(&lock);
  if (arg != NULL) {
    receiver = p;
  }
  started++;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

static void recv_done(void *arg) {
  (void)arg;
  pthread_mutex_lock(&lock);
  received++;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

// Runs on a task thread and keeps it until released.
static void hold_task(void *arg) {
  (void)arg;
  pthread_mutex_lock(&lock);
  parked++;
  pthread_cond_broadcast(&changed);
  while (!released) {
    pthread_cond_wait(&changed, &lock);
  }
  parked--;
  pthread_mutex_unlock(&lock);
}

// Waits under lock until *value reaches want; 0 on timeout.
static int wait_count(int *value, int want) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kWaitMs / 1000;
  while (*value < want) {
    if (pthread_cond_timedwait(&changed, &lock, &until) != 0) {
      return (0);
    }
  }
  return (1);
}

// Occupies every task thread; tasks dispatched from now on wait in the queue.
static void hold_task_threads(const char *proto, nng_aio *aios[]) {
  released = 0;
  for (int i = 0; i < kTaskThreads; i++) {
    if (nng_aio_alloc(&aios[i], hold_task, NULL) != 0) {
      fail(proto, "aio alloc");
    }
    nng_sleep_aio(0, aios[i]);
  }
  pthread_mutex_lock(&lock);
  if (!wait_count(&parked, kTaskThreads)) {
    fail(proto, "task threads were not all taken");
  }
  pthread_mutex_unlock(&lock);
}

static void release_task_threads(nng_aio *aios[]) {
  pthread_mutex_lock(&lock);
  released = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < kTaskThreads; i++) {
    nng_aio_wait(aios[i]);
    nng_aio_free(aios[i]);
  }
}

static int fd_ready(int fd) {
  struct pollfd pfd = {.fd = fd, .events = POLLIN};
  return (poll(&pfd, 1, 0) == 1);
}

static int run_case(const char *proto, int waiting) {
  int (*open_sock)(nng_socket *) = strcmp(proto, "pair0") == 0 ? nng_pair0_open : nng_pair1_open;
  nng_socket rx;
  nng_socket tx;
  nng_aio *aios[kTaskThreads];
  nng_aio *recv_aio = NULL;
  char url[64];
  int sendfd;
  int recvfd;
  int rv;

  nng_init_set_parameter(NNG_INIT_NUM_TASK_THREADS, kTaskThreads);
  nng_init_set_parameter(NNG_INIT_MAX_TASK_THREADS, kTaskThreads);
  snprintf(url, sizeof(url), "inproc://pair-recv-stopped-%s-%d", proto, waiting);
  if ((open_sock(&rx) != 0) || (open_sock(&tx) != 0) ||
      (nng_pipe_notify(rx, NNG_PIPE_EV_ADD_POST, pipe_added, &rx) != 0) ||
      (nng_pipe_notify(tx, NNG_PIPE_EV_ADD_POST, pipe_added, NULL) != 0) ||
      (nng_socket_set_ms(tx, NNG_OPT_SENDTIMEO, kWaitMs) != 0) ||
      (nng_listen(rx, url, NULL, 0) != 0) || (nng_dial(tx, url, NULL, 0) != 0)) {
    fail(proto, "setup");
  }
  pthread_mutex_lock(&lock);
  if (!wait_count(&started, 2)) {
    fail(proto, "the link did not start");
  }
  pthread_mutex_unlock(&lock);
  // The receiver's SENDFD is readable while it has a pipe to send on; its
  // pipe's stop clears it, in the same locked step that detaches the pipe.
  if ((nng_socket_get_int(rx, NNG_OPT_SENDFD, &sendfd) != 0) ||
      (nng_socket_get_int(rx, NNG_OPT_RECVFD, &recvfd) != 0)) {
    fail(proto, "pollable descriptors");
  }
  if (!fd_ready(sendfd)) {
    fail(proto, "the receiver is not writable with its pipe started");
  }

  if (waiting) {
    // With nothing to read, the receive waits on the socket.
    if (nng_aio_alloc(&recv_aio, recv_done, NULL) != 0) {
      fail(proto, "aio alloc");
    }
    nng_recv_aio(rx, recv_aio);
  }

  hold_task_threads(proto, aios);
  // The receiver's pipe has a receive waiting: inproc hands it the message
  // now and dispatches its callback, which waits behind the held threads.
  if ((rv = nng_send(tx, "stop", 4, 0)) != 0) {
    fail(proto, nng_strerror(rv));
  }
  if ((rv = nng_pipe_close(receiver)) != 0) {
    fail(proto, nng_strerror(rv));
  }
  for (int waited = 0; fd_ready(sendfd); waited++) {
    if (waited == kWaitMs) {
      fail(proto, "the receiver's pipe was not stopped");
    }
    nng_msleep(1);
  }
  release_task_threads(aios);
  // Every task queued before this runs before both threads are held again,
  // the late receive callback among them.
  hold_task_threads(proto, aios);
  release_task_threads(aios);

  if (waiting) {
    pthread_mutex_lock(&lock);
    if (!wait_count(&received, 1)) {
      fail(proto, "the waiting receive did not complete: the stopped pipe's message was dropped");
    }
    pthread_mutex_unlock(&lock);
    if ((rv = nng_aio_result(recv_aio)) != 0) {
      fail(proto, nng_strerror(rv));
    }
    nng_msg *msg = nng_aio_get_msg(recv_aio);
    if ((nng_msg_len(msg) != 4) || (memcmp(nng_msg_body(msg), "stop", 4) != 0)) {
      fail(proto, "the waiting receive got another body");
    }
    nng_msg_free(msg);
    nng_aio_free(recv_aio);
  }
  if (fd_ready(recvfd)) {
    fprintf(stderr, "%s: readable with no pipe: the stopped pipe's message was parked\n", proto);
  }
  char *buf = NULL;
  size_t len;
  rv = nng_recv(rx, &buf, &len, NNG_FLAG_ALLOC | NNG_FLAG_NONBLOCK);
  if (rv == 0) {
    nng_free(buf, len);
    fail(proto, "received a message of a stopped pipe");
  }
  if (rv != NNG_EAGAIN) {
    fail(proto, nng_strerror(rv));
  }
  if (fd_ready(recvfd)) {
    fail(proto, "readable after the receive found nothing");
  }
  nng_close(tx);
  nng_close(rx);
  printf("%s: the stopped pipe's message %s\n", proto,
         waiting ? "went to the waiting receive" : "was dropped");
  return (0);
}

static int run_child(const char *proto, const char *waiting) {
  pid_t pid = fork();
  int status;
  if (pid < 0) {
    fail(proto, "fork");
  }
  if (pid == 0) {
    // A fresh image for each case: NNG is set up once per process.
    execl("/proc/self/exe", "pair_recv_on_stopped_pipe", proto, waiting, (char *)NULL);
    _exit(127);
  }
  if (waitpid(pid, &status, 0) != pid) {
    fail(proto, "waitpid");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return (0);
  }
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "%s (waiting %s): the case died of signal %d\n", proto, waiting,
            WTERMSIG(status));
  } else {
    fprintf(stderr, "%s (waiting %s): the case exited with %d\n", proto, waiting,
            WEXITSTATUS(status));
  }
  return (1);
}

int main(int argc, char **argv) {
  int failed = 0;

  static const char *const cases[][2] = {
      {"pair1", "0"},
      {"pair0", "0"},
      {"pair1", "1"},
      {"pair0", "1"},
  };

  if (argc == 3) {
    return (run_case(argv[1], strcmp(argv[2], "1") == 0));
  }
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    failed |= run_child(cases[i][0], cases[i][1]);
  }
  if (failed) {
    fprintf(stderr, "FAIL\n");
    return (1);
  }
  printf("PASS\n");
  return (0);
}
