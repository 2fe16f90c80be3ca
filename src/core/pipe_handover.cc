// Runs on NNG's threads: the socket's pipe callbacks, and the markers'
// callbacks on its task threads.
#include "core/pipe_handover.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace pairlink {

namespace {

constexpr auto kStopBound = std::chrono::milliseconds(500);

int dialerOf(nng_pipe pipe) { return std::max(nng_dialer_id(nng_pipe_dialer(pipe)), 0); }

}  // namespace

PipeHandover::PipeHandover() : state_(std::make_shared<State>()) {}

bool PipeHandover::mayStartLocked(int dialer) const {
  return state_->stopping == 0 || (dialer != 0 && dialer == state_->stoppingDialer);
}

bool PipeHandover::wouldHold(nng_pipe pipe) {
  const int dialer = dialerOf(pipe);
  const std::lock_guard guard(state_->lock);
  return !state_->closed && !mayStartLocked(dialer);
}

bool PipeHandover::admit(nng_pipe pipe) {
  const int id = nng_pipe_id(pipe);
  const int dialer = dialerOf(pipe);
  std::unique_lock guard(state_->lock);
  if (!mayStartLocked(dialer)) {
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    const bool stopped = state_->changed.wait_until(
        guard, deadline, [&] { return state_->closed || mayStartLocked(dialer); });
    if (!stopped) {
      // A stop NNG never finishes (its reaper hangs) must not hold every
      // later pipe for the whole bound too.
      state_->epoch += 1;
      state_->stopping = 0;
    }
  }
  // Decided under the lock that removals take, so a pipe that arrives
  // while another is being admitted sees it.
  if (state_->closed || state_->admitted != 0) return false;
  state_->admitted = id;
  state_->admittedDialer = dialer;
  return true;
}

void PipeHandover::removed(nng_pipe pipe) {
  nng_aio* marker = nullptr;
  {
    const std::lock_guard guard(state_->lock);
    if (state_->admitted == 0 || state_->admitted != nng_pipe_id(pipe)) return;
    state_->admitted = 0;
    marker = followStopLocked(state_->admittedDialer);
  }
  if (marker == nullptr) return;
  nng_sleep_aio(INT_MAX, marker);
  nng_aio_reap(marker);
}

void PipeHandover::close() {
  {
    const std::lock_guard guard(state_->lock);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

nng_aio* PipeHandover::followStopLocked(int dialer) {
  auto marker = std::make_unique<Marker>(Marker{state_, state_->epoch});
  nng_aio* aio = nullptr;
  if (nng_aio_alloc(&aio, onMarkerReaped, marker.get()) != 0) return nullptr;
  // The callback owns the marker from here on, and the reaper the aio.
  static_cast<void>(marker.release());
  state_->stopping += 1;
  state_->stoppingDialer = dialer;
  return aio;
}

void PipeHandover::onMarkerReaped(void* marker) {
  const std::unique_ptr<Marker> owned(static_cast<Marker*>(marker));
  State& state = *owned->state;
  {
    const std::lock_guard guard(state.lock);
    if (owned->epoch != state.epoch) return;
    state.stopping -= 1;
  }
  state.changed.notify_all();
}

}  // namespace pairlink
