/*
 * Each change is made under its lock, and waiters are notified after release, so a woken thread
 * need not block on it.
 */
#include "core/function_gate.h"

namespace pairlink {

std::uint64_t SlotSignal::taken() const {
  const std::lock_guard guard(lock_);
  return taken_;
}

void SlotSignal::notifyTaken() {
  {
    const std::lock_guard guard(lock_);
    ++taken_;
  }
  changed_.notify_all();
}

bool SlotSignal::waitTakenSince(std::uint64_t seen, std::chrono::milliseconds bound) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, bound, [&] { return taken_ != seen; });
}

bool FunctionGate::aborted() const {
  const std::shared_lock guard(lock_);
  return aborted_;
}

void FunctionGate::markAborted() {
  {
    const std::unique_lock guard(lock_);
    aborted_ = true;
  }
  // The flag is already set here, so a receive thread woken by this reads aborted() as true.
  slot.notifyTaken();
}

}  // namespace pairlink
