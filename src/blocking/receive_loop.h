// The receive thread of a subscription.
#pragma once

#include "addon/subscription_callback.h"
#include "core/socket_core.h"
#include "core/stop_channel.h"

#include <memory>

namespace pairlink {

// Moved into the receive thread, its only owner. Members are released in
// declaration order when the loop ends: the stop channel first (dispose()
// fails from then on), then the socket, then the thread-safe function.
struct ReceiveTask {
  StopReceiver stop;
  std::shared_ptr<SocketCore> socket;
  std::shared_ptr<SubscriptionCallback> callback;

  ReceiveTask(StopReceiver receiver, std::shared_ptr<SocketCore> core,
              std::shared_ptr<SubscriptionCallback> function)
      : stop(std::move(receiver)), socket(std::move(core)), callback(std::move(function)) {}
  ReceiveTask(ReceiveTask&&) noexcept = default;
  ~ReceiveTask();
};

// Body of the receive thread.
void runReceiveLoop(ReceiveTask task);

}  // namespace pairlink
