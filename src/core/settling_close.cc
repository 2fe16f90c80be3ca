// Why close() lets the pipe settle first: NNG 1.5.2's ipc and tcp
// transports read a message in steps (header, then body, then any rest) and
// start each next step from the previous step's callback without looking
// whether the pipe was closed meanwhile. When the pipe closes between two
// steps, the stopped transport aio refuses the new read without finishing
// it, the pair1 pipe's receive stays busy forever, and NNG's single reaper
// thread blocks in pair1_pipe_stop: nng_close hangs, and so does every
// later close in the process. Sends take the same steps.
//
// A pipe is safe to close while it reads nothing: once no receive is
// waiting, pair1 parks the next message that completes and stops reading
// (the socket's receive descriptor turns readable), and a finished send
// makes the send descriptor readable. Both stay so until someone receives
// or sends, which nobody does during a close. A pipe that has waited long
// without a message has a quiet peer, and its pending read is cancelled
// cleanly. The wait is bounded: it never waits for a peer that keeps a
// message coming.
#include "core/settling_close.h"

#include "core/socket_core.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace pairlink {

namespace {

using Clock = std::chrono::steady_clock;

// How long a pipe that went back to reading may take to park a message
// already on its way: a peer streaming at full speed parks it within a
// millisecond, the rest is margin for a loaded machine.
constexpr std::chrono::nanoseconds kSettleTime = std::chrono::milliseconds(20);
// Poll in slices so a pipe that goes away ends the wait early.
constexpr int kPollSliceMs = 5;

// The wait ends at a random point of a second kSettleTime, so a peer that
// sends on a fixed period cannot land its message in the instant of every
// close of a loop.
std::int64_t settleSpanNs() {
  thread_local std::minstd_rand random{static_cast<std::uint_fast32_t>(
      nowNs() ^
      static_cast<std::int64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())))};
  std::uniform_int_distribution<std::int64_t> spread(0, kSettleTime.count());
  return kSettleTime.count() + spread(random);
}

}  // namespace

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void noteReadingNow(std::atomic<std::int64_t>& since) {
  const std::int64_t now = nowNs();
  std::int64_t seen = since.load(std::memory_order_relaxed);
  while (seen < now && !since.compare_exchange_weak(seen, now, std::memory_order_release)) {
  }
}

void SocketCore::settlePipe() {
  if (pipesCounted_ && pipes_.load(std::memory_order_acquire) == 0) return;
  const std::int64_t now = nowNs();
  // Without a record of the receives, the pipe may have gone back to
  // reading just now.
  const std::int64_t since = receivesNoted_.load(std::memory_order_acquire)
                                 ? readingSinceNs_.load(std::memory_order_acquire)
                                 : now;
  const std::int64_t deadline = since + settleSpanNs();
  if (deadline <= now) return;

  // A socket that reads ahead would go on reading into its queue; without
  // it the pipe parks at the next message, which makes the receive
  // descriptor readable. What was read ahead is never received now.
  nng_socket_set_int(socket_, NNG_OPT_RECVBUF, 0);
  int recvFd = -1;
  int sendFd = -1;
  if (nng_socket_get_int(socket_, NNG_OPT_RECVFD, &recvFd) != 0 ||
      nng_socket_get_int(socket_, NNG_OPT_SENDFD, &sendFd) != 0) {
    return;
  }
  // poll() skips negative descriptors: each one is dropped once readable.
  std::array<pollfd, 2> fds{{{recvFd, POLLIN, 0}, {sendFd, POLLIN, 0}}};
  for (;;) {
    const std::int64_t left = deadline - nowNs();
    if (left <= 0) return;
    const int sliceMs =
        static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, kPollSliceMs));
    if (poll(fds.data(), fds.size(), sliceMs) < 0 && errno != EINTR) return;
    for (pollfd& fd : fds) {
      if ((fd.revents & POLLIN) != 0) fd.fd = -1;
    }
    if (fds[0].fd < 0 && fds[1].fd < 0) return;
    if (pipesCounted_ && pipes_.load(std::memory_order_acquire) == 0) return;
  }
}

}  // namespace pairlink
