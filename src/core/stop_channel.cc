/*
 * Passes stop requests as a count in one shared state: a send adds one, and a poll that returns
 * Stop takes one away. Each end clears its own held flag when it goes, which is how the other
 * learns of it.
 */
#include "core/stop_channel.h"

namespace pairlink {

std::pair<StopSender, StopReceiver> makeStopChannel() {
  auto state = std::make_shared<StopChannelState>();
  return {StopSender(state), StopReceiver(state)};
}

StopSender::~StopSender() {
  // A moved-from sender has no state left and reports nothing.
  if (state_) state_->senderHeld.store(false, std::memory_order_release);
}

std::expected<void, std::string_view> StopSender::send() const {
  // A send that races with the receiver's end counts as done; it is simply
  // never read.
  if (!state_->receiverHeld.load(std::memory_order_acquire)) {
    return std::unexpected(kClosedChannelText);
  }
  state_->pending.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

StopReceiver::~StopReceiver() { close(); }

void StopReceiver::close() {
  if (!state_) return;
  state_->receiverHeld.store(false, std::memory_order_release);
  state_.reset();
}

StopPoll StopReceiver::poll() const {
  unsigned pending = state_->pending.load(std::memory_order_acquire);
  while (pending > 0) {
    // A failed exchange reloads `pending`, so the loop retries with the new count or ends at zero.
    if (state_->pending.compare_exchange_weak(pending, pending - 1, std::memory_order_acq_rel)) {
      return StopPoll::Stop;
    }
  }
  return state_->senderHeld.load(std::memory_order_acquire) ? StopPoll::Empty
                                                            : StopPoll::EmptyAndSenderGone;
}

}  // namespace pairlink
