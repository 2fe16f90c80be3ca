// The item a receive thread hands to the JavaScript thread: the messages it
// received while the previous item waited, oldest first.
#pragma once

#include "core/function_gate.h"
#include "core/nng_message.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace pairlink {

// Bounds of one item, so memory stays bounded and a JavaScript thread that
// falls behind slows the peer through pair1's backpressure instead.
inline constexpr std::size_t kMaxBatchMessages = 1024;
inline constexpr std::size_t kMaxBatchBytes = std::size_t{4} << 20;

struct DeliveryBatch {
  // Its own share of the gate, so a batch never depends on the order in
  // which Node-API runs the finalizer and empties the queue.
  explicit DeliveryBatch(std::shared_ptr<FunctionGate> owner) : gate(std::move(owner)) {}

  bool empty() const { return messages.empty(); }
  bool full() const { return messages.size() >= kMaxBatchMessages || bytes >= kMaxBatchBytes; }
  void add(nng_msg* message) {
    bytes += nng_msg_len(message);
    messages.emplace_back(message);
  }

  std::shared_ptr<FunctionGate> gate;
  std::vector<NngMessage> messages;
  std::size_t bytes = 0;
};

}  // namespace pairlink
