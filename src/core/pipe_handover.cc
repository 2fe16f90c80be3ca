// Runs on NNG's threads: the socket's pipe callbacks, and the markers'
// callbacks on its task threads.
#include "core/pipe_handover.h"

#include <algorithm>
#include <climits>

namespace pairlink {

namespace {

constexpr auto kStopBound = std::chrono::milliseconds(500);

int dialerOf(nng_pipe pipe) { return std::max(nng_dialer_id(nng_pipe_dialer(pipe)), 0); }

}  // namespace

PipeHandover::PipeHandover() : state_(std::make_shared<State>()) {}

bool PipeHandover::admit(nng_pipe pipe) {
  const int dialer = dialerOf(pipe);
  const auto now = std::chrono::steady_clock::now();
  // Decided under the lock that removals take, so of two pipes arriving
  // together only one is admitted.
  const std::lock_guard guard(state_->lock);
  if (state_->admitted != 0) return false;
  if (state_->stopping > 0 && now - state_->stoppingSince >= kStopBound) {
    state_->epoch += 1;
    state_->stopping = 0;
  }
  if (state_->stopping > 0 && (dialer == 0 || dialer != state_->stoppingDialer)) return false;
  state_->admitted = nng_pipe_id(pipe);
  state_->admittedDialer = dialer;
  return true;
}

void PipeHandover::removed(nng_pipe pipe) {
  nng_aio* marker = nullptr;
  {
    const std::lock_guard guard(state_->lock);
    // Pipe ids are never 0, so nothing matches while none is admitted.
    if (state_->admitted != nng_pipe_id(pipe)) return;
    state_->admitted = 0;
    marker = followStopLocked(state_->admittedDialer);
  }
  if (marker == nullptr) return;
  nng_sleep_aio(INT_MAX, marker);
  nng_aio_reap(marker);
}

nng_aio* PipeHandover::followStopLocked(int dialer) {
  auto marker = std::make_unique<Marker>(Marker{state_, state_->epoch});
  nng_aio* aio = nullptr;
  if (nng_aio_alloc(&aio, onMarkerReaped, marker.get()) != 0) return nullptr;
  // The callback owns the marker from here on, and the reaper the aio.
  static_cast<void>(marker.release());
  if (state_->stopping == 0) state_->stoppingSince = std::chrono::steady_clock::now();
  state_->stopping += 1;
  state_->stoppingDialer = dialer;
  return aio;
}

void PipeHandover::onMarkerReaped(void* marker) {
  const std::unique_ptr<Marker> owned(static_cast<Marker*>(marker));
  State& state = *owned->state;
  const std::lock_guard guard(state.lock);
  if (owned->epoch == state.epoch) state.stopping -= 1;
}

}  // namespace pairlink
