// A one-way queue of stop requests from the JavaScript thread to a receive
// thread. Each end can tell whether the other is still held.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

namespace pairlink {

class StopSender;
class StopReceiver;

// The state both ends share; counted by the ends' shared_ptr.
class StopChannelState {
 private:
  friend class StopSender;
  friend class StopReceiver;
  friend std::pair<StopSender, StopReceiver> makeStopChannel();

  std::atomic<unsigned> pending{0};
  std::atomic<bool> senderHeld{true};
  std::atomic<bool> receiverHeld{true};
};

inline constexpr std::string_view kClosedChannelText = "sending on a closed channel";

enum class StopPoll { Stop, Empty, EmptyAndSenderGone };

// Used on the JavaScript thread only.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopChannelState> state) : state_(std::move(state)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();

  // Fails only once the receiving end is gone.
  std::expected<void, std::string_view> send() const;

 private:
  std::shared_ptr<StopChannelState> state_;
};

// Used on the receive thread only; polling never blocks.
class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<StopChannelState> state) : state_(std::move(state)) {}
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) noexcept = default;
  StopReceiver(const StopReceiver&) = delete;
  StopReceiver& operator=(const StopReceiver&) = delete;
  ~StopReceiver();

  StopPoll poll() const;

  // Lets go of the receiving end before the object itself goes away.
  void close();

 private:
  std::shared_ptr<StopChannelState> state_;
};

std::pair<StopSender, StopReceiver> makeStopChannel();

}  // namespace pairlink
