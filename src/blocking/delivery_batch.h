// The item a receive thread hands to the JavaScript thread: the messages it
// received while the previous item waited, oldest first.
#pragma once

#include "core/byte_budget.h"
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

// Every message in a batch counts against the subscription's byte budget
// until it is freed: once its bytes are in a Buffer, or with the batch.
struct DeliveryBatch {
  // Its own shares of the gate and the budget, so a batch never depends on
  // the order in which Node-API runs the finalizer and empties the queue.
  DeliveryBatch(std::shared_ptr<FunctionGate> owner, std::shared_ptr<ByteBudget> held)
      : gate(std::move(owner)), budget(std::move(held)) {}
  ~DeliveryBatch() {
    for (NngMessage& message : messages) drop(message);
  }
  DeliveryBatch(const DeliveryBatch&) = delete;
  DeliveryBatch& operator=(const DeliveryBatch&) = delete;

  bool empty() const { return messages.empty(); }
  bool full() const { return messages.size() >= kMaxBatchMessages || bytes >= kMaxBatchBytes; }
  void add(nng_msg* message) {
    bytes += nng_msg_len(message);
    budget->take(nng_msg_len(message));
    messages.emplace_back(message);
  }
  // Frees one message of the batch and gives its bytes back.
  void drop(NngMessage& message) {
    if (!message) return;
    budget->release(nng_msg_len(message.get()));
    message.reset();
  }

  std::shared_ptr<FunctionGate> gate;
  std::shared_ptr<ByteBudget> budget;
  std::vector<NngMessage> messages;
  std::size_t bytes = 0;
};

}  // namespace pairlink
