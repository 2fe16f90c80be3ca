// Runs on the receive thread only: nothing here touches napi_env or a
// napi_value.
#include "blocking/receive_loop.h"

#include "blocking/delivery_batch.h"
#include "core/byte_budget.h"
#include "core/socket_core.h"

#include <chrono>

namespace pairlink {

namespace {

// While the slot stays taken the thread wakes this often to take what NNG
// already holds into the next batch; the delivery callback and the
// finalizer end the wait at once.
constexpr std::chrono::milliseconds kSlotWaitBound{10};

// The loop's state between receives: the batch not yet handed over, the
// bytes received and not yet handed to JavaScript, and whether a stop or a
// closed socket ends the loop once it is.
class Receiver {
 public:
  explicit Receiver(ReceiveTask& task)
      : task_(task),
        callback_(*task.callback),
        budget_(std::make_shared<ByteBudget>(kDefaultReadAheadBytes)) {}

  void run() {
    while (!ending_) {
      if (!receiveBlocking()) continue;
      // What arrived meanwhile goes in the same hand-over: one wake-up of
      // the JavaScript thread for all of it.
      collectWaiting();
      handOver();
    }
  }

 private:
  void startBatch() { batch_ = std::make_unique<DeliveryBatch>(callback_.gate(), budget_); }

  // Polls the stop channel, then waits for one message. False when there is
  // nothing to hand over. While the bytes not yet handed to JavaScript
  // fill the budget nothing is received: NNG stops reading after its one
  // message and holds the peer back.
  bool receiveBlocking() {
    if (task_.stop.poll() == StopPoll::Stop) {
      ending_ = true;
      return false;
    }
    if (!budget_->waitForRoom(kSlotWaitBound)) {
      ending_ = callback_.aborted();
      return false;
    }
    nng_msg* received = nullptr;
    const int result = nng_recvmsg(task_.socket->socket(), &received, 0);
    if (result == NNG_ECLOSED) {
      ending_ = true;
      return false;
    }
    if (result != 0) {
      // A torn-down environment is noticed here too, so a quiet peer does
      // not keep this thread and its socket alive forever.
      ending_ = callback_.aborted();
      return false;
    }
    if (!batch_) startBatch();
    batch_->add(received);
    return true;
  }

  // Takes what NNG already holds without waiting, up to the batch's bounds
  // and the budget; stops early once a stop is asked for, since that ends
  // the loop.
  void collectWaiting() {
    while (!ending_ && !batch_->full() && budget_->hasRoom()) {
      if (task_.stop.poll() == StopPoll::Stop) {
        ending_ = true;
        return;
      }
      nng_msg* received = nullptr;
      const int result = nng_recvmsg(task_.socket->socket(), &received, NNG_FLAG_NONBLOCK);
      if (result == NNG_ECLOSED) ending_ = true;
      if (result != 0) return;
      batch_->add(received);
    }
  }

  // Queues the batch, waiting as long as the one slot is taken. While the
  // batch is full nothing more is received, so NNG holds the peer back.
  // The batch is given up only when the function is gone.
  void handOver() {
    for (;;) {
      const std::uint64_t seen = callback_.gate()->slot.taken();
      switch (callback_.deliver(batch_.get())) {
        case SubscriptionCallback::Delivery::Queued: batch_.release(); return;
        case SubscriptionCallback::Delivery::Gone:
          batch_.reset();
          ending_ = true;
          return;
        case SubscriptionCallback::Delivery::Full: break;
      }
      collectWaiting();
      callback_.gate()->slot.waitTakenSince(seen, kSlotWaitBound);
    }
  }

  ReceiveTask& task_;
  SubscriptionCallback& callback_;
  std::shared_ptr<ByteBudget> budget_;
  std::unique_ptr<DeliveryBatch> batch_;
  bool ending_ = false;
};

}  // namespace

ReceiveTask::~ReceiveTask() {
  // Release order matters: the stop channel, then the socket, then the function.
  stop.close();
  socket.reset();
  callback.reset();
}

void runReceiveLoop(ReceiveTask task) {
  Receiver(task).run();
  task.socket->close();
}

}  // namespace pairlink
