// The record that a subscription's receive thread and its thread-safe
// function's finalizer both reach: whether the function is gone, and the
// signal that the JavaScript thread has taken the queued item. Free of
// Node-API, so the native tests can drive every interleaving.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace pairlink {

// Counts the hand-overs the JavaScript thread has taken. A waiter reads the
// count before it tries to queue, so a hand-over that happens in between is
// never missed.
class SlotSignal {
 public:
  std::uint64_t taken() const;

  // JavaScript thread (or the finalizer): the queued item is gone.
  void notifyTaken();

  // Receive thread: waits until the count differs from `seen`, at most
  // `bound`; true when it did.
  bool waitTakenSince(std::uint64_t seen, std::chrono::milliseconds bound) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::uint64_t taken_ = 0;
};

// Shared by the SubscriptionCallback and the finalizer, so whichever goes last frees
// it and neither can see the other's memory gone. Every use of the function
// runs under the read lock; the finalizer takes the write lock.
class FunctionGate {
 public:
  // Runs `use` under the read lock unless the function is gone.
  template <typename Use>
  auto useUnlessAborted(Use&& use) -> std::optional<decltype(use())> {
    const std::shared_lock guard(lock_);
    if (aborted_) return std::nullopt;
    return use();
  }

  bool aborted() const;

  // The finalizer: from now on nothing may touch the function. Also ends a
  // receive thread's wait for the slot.
  void markAborted();

  SlotSignal slot;

 private:
  mutable std::shared_mutex lock_;
  bool aborted_ = false;
};

}  // namespace pairlink
