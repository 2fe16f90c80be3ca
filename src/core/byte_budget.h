// The bytes a subscription has taken from NNG and not yet handed to
// JavaScript, against a fixed budget. Free of Node-API, so the native tests
// can drive it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pairlink {

// There is room while fewer bytes than the budget are held, or none at all:
// one message larger than the budget still comes through, alone, so the
// budget slows a link but never stops it.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t budget) : budget_(budget) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Receive thread: a message of `bytes` was taken.
  void take(std::size_t bytes);

  // Any thread: `bytes` taken earlier were handed over or freed. Wakes the
  // receive thread once there is room again.
  void release(std::size_t bytes);

  bool hasRoom() const;
  std::size_t held() const;

  // Receive thread: waits until there is room, at most `bound`; true when
  // there is.
  bool waitForRoom(std::chrono::milliseconds bound) const;

 private:
  bool hasRoomLocked() const { return held_ == 0 || held_ < budget_; }

  const std::size_t budget_;
  mutable std::mutex lock_;
  mutable std::condition_variable roomMade_;
  std::size_t held_ = 0;
};

}  // namespace pairlink
