// An ipc pair1 listener under connection churn: client processes open a
// socket, dial, send one message, hold the link a moment and close, over and
// over, while the listener reads nothing. Once they are gone the listener must be back to the
// descriptors it started with and must still take a fresh client's message.
// NNG 1.5.2 kept the churned connections' descriptors (8 -> 316), spun a core
// and never received the fresh client's message.
//
// usage: ipc_listener_churn                 (the test)
//        ipc_listener_churn client URL      (one churning client process)
//        ipc_listener_churn fresh URL       (the fresh client process)
#define _POSIX_C_SOURCE 200809L

#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>
#include <nng/supplemental/util/platform.h>

#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
  kClients = 4,
  kChurnMs = 1500,
  // Each client's redial wait, as short as a busy client would set it.
  kReconnectMinMs = 20,
  // How long a client keeps its link after sending: the listener has then
  // taken the pipe on, which is where 1.5.2 lost track of it.
  kHoldMs = 20,
  // The listener's read-ahead, as pairlink sets it.
  kRecvBuf = 16,
  // All churned connections are gone, but NNG may still be closing the last
  // few: the leak this catches is hundreds of descriptors.
  kDescriptorSlack = 8,
  kSettleMs = 5000,
};

// The listener's socket file, removed on a failure too: the test exits then
// without closing the listener, which would remove it.
static char socketPath[200];

static void fail(const char *format, ...) {
  if (socketPath[0] != '\0') unlink(socketPath);
  va_list args;
  va_start(args, format);
  fputs("FAIL: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

static void check(int rv, const char *what) {
  if (rv != 0) fail("%s: %s", what, nng_strerror(rv));
}

static double nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int openDescriptors(void) {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == NULL) fail("cannot list /proc/self/fd");
  int count = 0;
  while (readdir(dir) != NULL) count++;
  closedir(dir);
  // ".", ".." and the directory's own descriptor.
  return count - 3;
}

static pid_t spawn(const char *mode, const char *url) {
  pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    // A fresh image: NNG's threads do not survive a fork.
    execl("/proc/self/exe", "ipc_listener_churn", mode, url, (char *)NULL);
    _exit(127);
  }
  return pid;
}

static int exitStatus(pid_t pid) {
  int status;
  if (waitpid(pid, &status, 0) != pid) fail("waitpid failed");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Exits 0 if at least one dial and send got through during the churn.
static int runClient(const char *url) {
  int delivered = 0;
  double end = nowMs() + kChurnMs;
  while (nowMs() < end) {
    nng_socket s;
    check(nng_pair1_open(&s), "client open");
    check(nng_socket_set_ms(s, NNG_OPT_RECONNMINT, kReconnectMinMs), "client RECONNMINT");
    if (nng_dial(s, url, NULL, 0) == 0 && nng_send(s, "m", 1, 0) == 0) delivered++;
    nng_msleep(kHoldMs);
    nng_close(s);
  }
  return delivered > 0 ? 0 : 2;
}

// Sends "fresh" and waits for the listener's "ok", so it closes only once
// its message has arrived.
static int runFresh(const char *url) {
  nng_socket s;
  check(nng_pair1_open(&s), "fresh open");
  check(nng_socket_set_ms(s, NNG_OPT_SENDTIMEO, 3000), "fresh SENDTIMEO");
  check(nng_socket_set_ms(s, NNG_OPT_RECVTIMEO, 5000), "fresh RECVTIMEO");
  check(nng_dial(s, url, NULL, 0), "fresh dial");
  check(nng_send(s, "fresh", 5, 0), "fresh send");
  char reply[8];
  size_t size = sizeof reply;
  check(nng_recv(s, reply, &size, 0), "fresh waits for the listener's reply");
  nng_close(s);
  return size == 2 && memcmp(reply, "ok", 2) == 0 ? 0 : 3;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "client") == 0) return runClient(argv[2]);
  if (argc == 3 && strcmp(argv[1], "fresh") == 0) return runFresh(argv[2]);

  // The headers and the library must both be the bundled NNG, not a system
  // one (1.10.1's nng.h still names itself 1.10.0).
  char headerVersion[32];
  snprintf(headerVersion, sizeof headerVersion, "%d.%d.%d", NNG_MAJOR_VERSION, NNG_MINOR_VERSION,
           NNG_PATCH_VERSION);
  if (NNG_MAJOR_VERSION != 1 || NNG_MINOR_VERSION != 10 ||
      strcmp(nng_version(), headerVersion) != 0)
    fail("built against NNG %s headers and library %s, not the bundled 1.10", headerVersion,
         nng_version());

  const char *tmp = getenv("TMPDIR");
  char url[256];
  snprintf(socketPath, sizeof socketPath, "%s/pairlink-nng-churn-%d.ipc",
           tmp && *tmp ? tmp : "/tmp", (int)getpid());
  snprintf(url, sizeof url, "ipc://%s", socketPath);

  nng_socket listener;
  check(nng_pair1_open(&listener), "listener open");
  check(nng_socket_set_int(listener, NNG_OPT_RECVBUF, kRecvBuf), "listener RECVBUF");
  check(nng_listen(listener, url, NULL, 0), "listen");
  int before = openDescriptors();

  pid_t clients[kClients];
  for (int i = 0; i < kClients; i++) clients[i] = spawn("client", url);
  int delivered = 0;
  for (int i = 0; i < kClients; i++) delivered += exitStatus(clients[i]) == 0;
  // Without a client that got through there was no churn to check.
  if (delivered == 0) fail("no client dialed and sent during the churn");

  int after = openDescriptors();
  for (double end = nowMs() + kSettleMs; after > before + kDescriptorSlack && nowMs() < end;) {
    nng_msleep(20);
    after = openDescriptors();
  }
  if (after > before + kDescriptorSlack)
    fail("the listener holds %d descriptors after the churn, %d before", after, before);

  // What the churned clients sent and the listener has read is dropped here.
  check(nng_socket_set_ms(listener, NNG_OPT_RECVTIMEO, 200), "listener RECVTIMEO");
  char buf[16];
  size_t size = sizeof buf;
  while (nng_recv(listener, buf, &size, 0) == 0) size = sizeof buf;

  pid_t fresh = spawn("fresh", url);
  check(nng_socket_set_ms(listener, NNG_OPT_RECVTIMEO, 5000), "listener RECVTIMEO");
  check(nng_socket_set_ms(listener, NNG_OPT_SENDTIMEO, 3000), "listener SENDTIMEO");
  int got = 0;
  for (double end = nowMs() + 5000; !got && nowMs() < end;) {
    size = sizeof buf;
    int rv = nng_recv(listener, buf, &size, 0);
    if (rv == NNG_ETIMEDOUT) break;
    check(rv, "listener receive");
    got = size == 5 && memcmp(buf, "fresh", 5) == 0;
  }
  if (got) check(nng_send(listener, "ok", 2, 0), "listener reply");
  int freshStatus = exitStatus(fresh);
  if (!got)
    fail("the fresh client's message never arrived (fresh client exit status %d)", freshStatus);
  if (freshStatus != 0) fail("the fresh client exited with status %d", freshStatus);

  check(nng_close(listener), "listener close");
  printf("ok: %d of %d clients got through; descriptors %d before, %d after\n", delivered, kClients,
         before, after);
  return 0;
}
