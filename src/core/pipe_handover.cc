// Runs on NNG's threads: the socket's pipe callbacks, and the markers'
// callbacks on its task threads.
#include "core/pipe_handover.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace pairlink {

namespace {

constexpr auto kStopBound = std::chrono::milliseconds(500);
constexpr auto kCancelLook = std::chrono::milliseconds(2);

int dialerOf(nng_pipe pipe) { return std::max(nng_dialer_id(nng_pipe_dialer(pipe)), 0); }

}  // namespace

PipeHandover::PipeHandover() : state_(std::make_shared<State>()) {}

PipeHandover::Admission PipeHandover::arrived(nng_pipe pipe) {
  const std::lock_guard guard(state_->lock);
  if (state_->linked != 0) return Admission::Refuse;
  if (state_->stopping == 0) return Admission::Admit;
  const int dialer = dialerOf(pipe);
  return dialer != 0 && dialer == state_->stoppingDialer ? Admission::Admit : Admission::AwaitStop;
}

void PipeHandover::attached(nng_pipe pipe, bool stillListed) {
  if (stillListed) {
    const std::lock_guard guard(state_->lock);
    state_->linked = nng_pipe_id(pipe);
    state_->linkedDialer = dialerOf(pipe);
    return;
  }
  // Removed before its ADD_POST: the reaper is inside its removal, waiting
  // for this callback to return before it stops the pipe.
  followStop(dialerOf(pipe));
}

void PipeHandover::removed(nng_pipe pipe) {
  int dialer = 0;
  {
    const std::lock_guard guard(state_->lock);
    if (state_->linked == 0 || state_->linked != nng_pipe_id(pipe)) return;
    state_->linked = 0;
    dialer = state_->linkedDialer;
  }
  followStop(dialer);
}

void PipeHandover::followStop(int dialer) {
  // The reaper owns the marker once it is reaped, and frees it; the
  // callback owns `share`.
  auto share = std::make_unique<std::shared_ptr<State>>(state_);
  nng_aio* marker = nullptr;
  if (nng_aio_alloc(&marker, onMarkerReaped, share.get()) != 0) return;
  {
    const std::lock_guard guard(state_->lock);
    state_->stopping += 1;
    state_->stoppingDialer = dialer;
  }
  static_cast<void>(share.release());
  nng_sleep_aio(INT_MAX, marker);
  nng_aio_reap(marker);
}

void PipeHandover::onMarkerReaped(void* share) {
  const std::unique_ptr<std::shared_ptr<State>> owned(static_cast<std::shared_ptr<State>*>(share));
  State& state = **owned;
  {
    const std::lock_guard guard(state.lock);
    state.stopping -= 1;
  }
  state.stopped.notify_all();
}

void PipeHandover::awaitStopped(const std::function<bool()>& cancelled) {
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  std::unique_lock guard(state_->lock);
  while (state_->stopping > 0 && !cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    state_->stopped.wait_for(
        guard, std::min<std::chrono::steady_clock::duration>(kCancelLook, deadline - now));
  }
}

}  // namespace pairlink
