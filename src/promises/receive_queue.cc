#include "promises/receive_queue.h"

#include <algorithm>

namespace pairlink {

ReceiveQueue::~ReceiveQueue() {
  // nng_aio_free waits for a callback that is still running.
  if (aio_ != nullptr) nng_aio_free(aio_);
}

Result<void> ReceiveQueue::open(nng_socket socket, void (*callback)(void*), void* arg) {
  socket_ = socket;
  if (const int allocated = nng_aio_alloc(&aio_, callback, arg); allocated != 0) {
    aio_ = nullptr;
    return failNng("Initiate socket failed: ", allocated);
  }
  return {};
}

void ReceiveQueue::push(ReceiveWaiter& waiter) {
  const std::lock_guard guard(lock_);
  waiter.place = ReceiveWaiter::Place::Queued;
  queued_.push_back(&waiter);
  armHeadLocked();
}

int ReceiveQueue::markReady(ReceiveWaiter& waiter) {
  const std::lock_guard guard(lock_);
  if (waiter.place != ReceiveWaiter::Place::Queued) return NNG_ECANCELED;
  if (shutDown_) {
    queued_.erase(std::find(queued_.begin(), queued_.end(), &waiter));
    waiter.place = ReceiveWaiter::Place::Outside;
    return NNG_ECLOSED;
  }
  waiter.ready = true;
  armHeadLocked();
  return 0;
}

bool ReceiveQueue::withdraw(ReceiveWaiter& waiter) {
  const std::lock_guard guard(lock_);
  if (waiter.place != ReceiveWaiter::Place::Queued) return false;
  queued_.erase(std::find(queued_.begin(), queued_.end(), &waiter));
  waiter.place = ReceiveWaiter::Place::Outside;
  // A request that was not ready may have held up the waiters behind it.
  armHeadLocked();
  return true;
}

bool ReceiveQueue::cancelArmed(ReceiveWaiter& waiter) {
  const std::lock_guard guard(lock_);
  if (armed_ != &waiter) return false;
  // NNG finishes the canceled aio from one of its threads, never inside
  // this call, so holding the lock here is safe.
  nng_aio_cancel(aio_);
  return true;
}

ReceiveQueue::Finished ReceiveQueue::finish() {
  const std::lock_guard guard(lock_);
  Finished done{armed_, nng_aio_result(aio_), nullptr};
  if (done.result == 0) done.message = nng_aio_get_msg(aio_);
  nng_aio_set_msg(aio_, nullptr);
  if (armed_ != nullptr) armed_->place = ReceiveWaiter::Place::Outside;
  armed_ = nullptr;
  armHeadLocked();
  return done;
}

std::vector<ReceiveWaiter*> ReceiveQueue::shutDown() {
  const std::lock_guard guard(lock_);
  shutDown_ = true;
  std::vector<ReceiveWaiter*> ended;
  // A request still sending stays: its send step ends it.
  for (auto at = queued_.begin(); at != queued_.end();) {
    if ((*at)->ready) {
      (*at)->place = ReceiveWaiter::Place::Outside;
      ended.push_back(*at);
      at = queued_.erase(at);
    } else {
      ++at;
    }
  }
  return ended;
}

void ReceiveQueue::stop() {
  if (aio_ != nullptr) nng_aio_stop(aio_);
}

void ReceiveQueue::armHeadLocked() {
  if (shutDown_ || armed_ != nullptr || queued_.empty() || !queued_.front()->ready) return;
  armed_ = queued_.front();
  queued_.pop_front();
  armed_->place = ReceiveWaiter::Place::Armed;
  nng_aio_set_timeout(aio_, armed_->timeout);
  nng_recv_aio(socket_, aio_);
}

}  // namespace pairlink
