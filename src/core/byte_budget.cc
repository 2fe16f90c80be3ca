#include "core/byte_budget.h"

namespace pairlink {

void ByteBudget::take(std::size_t bytes) {
  const std::lock_guard guard(lock_);
  held_ += bytes;
}

void ByteBudget::release(std::size_t bytes) {
  bool roomMade = false;
  {
    const std::lock_guard guard(lock_);
    const bool hadRoom = hasRoomLocked();
    held_ -= bytes < held_ ? bytes : held_;
    roomMade = !hadRoom && hasRoomLocked();
  }
  // Only the change from full to not full can end a wait.
  if (roomMade) roomMade_.notify_all();
}

bool ByteBudget::hasRoom() const {
  const std::lock_guard guard(lock_);
  return hasRoomLocked();
}

std::size_t ByteBudget::held() const {
  const std::lock_guard guard(lock_);
  return held_;
}

bool ByteBudget::waitForRoom(std::chrono::milliseconds bound) const {
  std::unique_lock guard(lock_);
  return roomMade_.wait_for(guard, bound, [this] { return hasRoomLocked(); });
}

}  // namespace pairlink
