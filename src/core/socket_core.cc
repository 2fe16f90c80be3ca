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
// cleanly; but a pipe in the middle of a large message reads in many steps
// for as long as its bytes keep arriving, so the wait goes on while they
// do (PipeProgress) and ends once the pipe parks or goes quiet.
#include "core/socket_core.h"

#include "core/nng_message.h"
#include "core/operation_prefixes.h"
#include "core/pipe_progress.h"

#include <nng/protocol/pair0/pair.h>
#include <nng/protocol/pair1/pair.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

namespace pairlink {

namespace {

using Clock = std::chrono::steady_clock;

// How long a pipe that went back to reading may take to park a message
// already on its way: a peer streaming at full speed parks it within a
// millisecond, the rest is margin for a loaded machine.
constexpr std::chrono::nanoseconds kSettleTime = std::chrono::milliseconds(20);
// However long a message keeps arriving, a close waits no longer than this:
// a peer that streams one endless message (with no receive bound) must not
// hold a close for good.
constexpr std::chrono::nanoseconds kLongestArrival = std::chrono::seconds(60);
// Poll in slices so a pipe that goes away ends the wait early.
constexpr int kPollSliceMs = 5;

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

// nng_close that accepts 0 and NNG_ECLOSED and aborts on anything else: NNG
// gives no other result for a socket it opened.
void closeSocketOrAbort(nng_socket socket) {
  const int result = nng_close(socket);
  if (result == 0 || result == NNG_ECLOSED) return;
  std::fprintf(stderr, "Unexpected error code while closing socket (%d)\n", result);
  std::abort();
}

}  // namespace

SocketCore::SocketCore(nng_socket socket) : socket_(socket) {
  // A pipe is counted from its first event to its last, so one that NNG
  // rejects is counted while it exists too.
  pipesCounted_ = nng_pipe_notify(socket, NNG_PIPE_EV_ADD_PRE, onPipeEvent, this) == 0 &&
                  nng_pipe_notify(socket, NNG_PIPE_EV_ADD_POST, onPipeEvent, this) == 0 &&
                  nng_pipe_notify(socket, NNG_PIPE_EV_REM_POST, onPipeEvent, this) == 0;
}

SocketCore::~SocketCore() { close(); }

// Runs on NNG's threads; NNG calls no pipe callback after nng_close returns.
void SocketCore::onPipeEvent(nng_pipe pipe, nng_pipe_ev event, void* self) {
  auto* core = static_cast<SocketCore*>(self);
  if (event == NNG_PIPE_EV_ADD_PRE) {
    noteReadingNow(core->readingSinceNs_);
    core->pipes_.fetch_add(1, std::memory_order_acq_rel);
    const std::lock_guard guard(core->pipeListLock_);
    core->pipeList_.push_back(pipe);
  }
  if (event == NNG_PIPE_EV_REM_POST) {
    core->pipes_.fetch_sub(1, std::memory_order_acq_rel);
    const std::lock_guard guard(core->pipeListLock_);
    std::erase_if(core->pipeList_,
                  [&](nng_pipe each) { return nng_pipe_id(each) == nng_pipe_id(pipe); });
  }
  if (core->listener_ != nullptr) core->listener_(pipe, event, core->listenerArg_);
}

int SocketCore::receive(nng_msg** message, int flags) {
  const int result = nng_recvmsg(socket_, message, flags);
  noteReadingNow(readingSinceNs_);
  receivesNoted_.store(true, std::memory_order_release);
  return result;
}

std::vector<nng_pipe> SocketCore::livePipes() {
  const std::lock_guard guard(pipeListLock_);
  return pipeList_;
}

void SocketCore::settlePipe() {
  if (pipesCounted_ && pipes_.load(std::memory_order_acquire) == 0) return;
  const std::int64_t now = nowNs();
  // Without a record of the receives, the pipe may have gone back to
  // reading just now.
  const std::int64_t since = receivesNoted_.load(std::memory_order_acquire)
                                 ? readingSinceNs_.load(std::memory_order_acquire)
                                 : now;
  std::int64_t deadline = since + settleSpanNs();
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
  PipeProgress progress(livePipes());
  const std::int64_t latest = now + kLongestArrival.count();
  for (;;) {
    std::int64_t left = deadline - nowNs();
    if (left <= 0) {
      // Not parked yet: a message still arriving gets more time, a quiet
      // pipe is closed now.
      if (!progress.moved() || deadline >= latest) return;
      deadline = std::min(nowNs() + kSettleTime.count(), latest);
      left = deadline - nowNs();
    }
    const int sliceMs =
        static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, kPollSliceMs));
    if (poll(fds.data(), fds.size(), sliceMs) < 0 && errno != EINTR) return;
    progress.sample();
    for (pollfd& fd : fds) {
      if ((fd.revents & POLLIN) != 0) fd.fd = -1;
    }
    if (fds[0].fd < 0 && fds[1].fd < 0) return;
    if (pipesCounted_ && pipes_.load(std::memory_order_acquire) == 0) return;
  }
}

void SocketCore::close() {
  // Only the first caller closes, so a second close is a no-op.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  settlePipe();
  closeSocketOrAbort(socket_);
}

std::expected<void, MessagingError> SocketCore::dial(std::string_view url) const {
  if (cutShortByNul(url)) {
    return std::unexpected(MessagingError{MessagingErrorKind::AddressInvalid});
  }
  // NNG wants a NUL-terminated copy that lives only for the call.
  const std::string terminated(url);
  const int result = nng_dial(socket_, terminated.c_str(), nullptr, 0);
  if (result != 0) return std::unexpected(fromCode(static_cast<std::uint32_t>(result)));
  return {};
}

CoreResult<std::shared_ptr<SocketCore>> openPairSocket(const SocketOptions& options,
                                                       const PairSocketSettings& settings) {
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  const int opened =
      settings.protocol == PairProtocol::Pair0 ? nng_pair0_open(&socket) : nng_pair1_open(&socket);
  if (opened != 0) return failNng(kInitiateSocketFailed, opened);
  auto core = std::make_shared<SocketCore>(socket);
  // Set before any endpoint exists: NNG copies it into each dialer and
  // listener, and a pipe closes on a header above it.
  if (const int bounded = nng_socket_set_size(socket, NNG_OPT_RECVMAXSZ, settings.recvMaxSize);
      bounded != 0) {
    return failNng(kInitiateSocketFailed, bounded);
  }
  // A refused timeout leaves NNG's own setting in force.
  nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, effectiveTimeout(options.recvTimeout));
  nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, effectiveTimeout(options.sendTimeout));
  return core;
}

}  // namespace pairlink
