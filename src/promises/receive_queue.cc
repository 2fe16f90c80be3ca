#include "promises/receive_queue.h"

#include "core/operation_prefixes.h"

#include <algorithm>

namespace pairlink {

ReceiveQueue::~ReceiveQueue() {
  // Stopped while the owner still holds it: a callback still running reads
  // aio_, and reset() clears the owner before nng_aio_free waits for it.
  if (aio_ != nullptr) nng_aio_stop(aio_.get());
  aio_.reset();
  tryAio_.reset();
  if (held_ != nullptr) nng_msg_free(held_);
}

Result<void> ReceiveQueue::open(nng_socket socket, void (*callback)(void*), void* arg) {
  socket_ = socket;
  auto aio = makeAio(callback, arg);
  if (!aio) return failNng(kInitiateSocketFailed, aio.error());
  aio_ = std::move(*aio);
  auto tryAio = makeAio(nullptr, nullptr);
  if (!tryAio) return failNng(kInitiateSocketFailed, tryAio.error());
  tryAio_ = std::move(*tryAio);
  nng_aio_set_timeout(tryAio_.get(), NNG_DURATION_ZERO);
  return {};
}

Served ReceiveQueue::take(std::size_t capacity) {
  const std::lock_guard guard(lock_);
  if (shutDown_ || armed_ != nullptr || !queued_.empty() || undelivered_ > 0) {
    return {nullptr, NNG_ETIMEDOUT, nullptr};
  }
  nng_msg* message = nullptr;
  const int result = tryReceiveLocked(&message);
  return fitLocked(nullptr, capacity, result, message);
}

void ReceiveQueue::delivered() {
  const std::lock_guard guard(lock_);
  if (undelivered_ > 0) --undelivered_;
}

void ReceiveQueue::reserveLocked(ReceiveWaiter& waiter) {
  if (waiter.serial != 0) return;
  waiter.serial = ++lastSerial_;
  ++undelivered_;
}

void ReceiveQueue::handOutLocked(ServedList& served, Served done) {
  reserveLocked(*done.waiter);
  done.serial = done.waiter->serial;
  served.push_back(done);
}

void ReceiveQueue::push(ReceiveWaiter& waiter, ServedList& served) {
  const std::lock_guard guard(lock_);
  waiter.place = ReceiveWaiter::Place::Queued;
  queued_.push_back(&waiter);
  serveLocked(served);
}

void ReceiveQueue::pushEnded(ReceiveWaiter& waiter, ServedList& served) {
  const std::lock_guard guard(lock_);
  handOutLocked(served, {&waiter, NNG_ECLOSED, nullptr});
}

int ReceiveQueue::markReady(ReceiveWaiter& waiter, ServedList& served) {
  const std::lock_guard guard(lock_);
  if (waiter.place != ReceiveWaiter::Place::Queued) return NNG_ECANCELED;
  if (shutDown_) {
    removeLocked(waiter);
    handOutLocked(served, {&waiter, NNG_ECLOSED, nullptr});
    return 0;
  }
  waiter.ready = true;
  serveLocked(served);
  return 0;
}

bool ReceiveQueue::withdraw(ReceiveWaiter& waiter, ServedList& served) {
  const std::lock_guard guard(lock_);
  if (waiter.place != ReceiveWaiter::Place::Queued) return false;
  removeLocked(waiter);
  // A request that was not ready may have held up the waiters behind it.
  serveLocked(served);
  return true;
}

bool ReceiveQueue::cancelArmed(ReceiveWaiter& waiter) {
  const std::lock_guard guard(lock_);
  if (armed_ != &waiter) return false;
  // Once shut down, the close stops the aio; nothing of NNG's is touched.
  if (shutDown_) return true;
  // NNG finishes the canceled aio from one of its threads, never inside
  // this call, so holding the lock here is safe.
  nng_aio_cancel(aio_.get());
  return true;
}

void ReceiveQueue::finish(ServedList& served) {
  const std::lock_guard guard(lock_);
  const int result = nng_aio_result(aio_.get());
  nng_msg* message = result == 0 ? nng_aio_get_msg(aio_.get()) : nullptr;
  nng_aio_set_msg(aio_.get(), nullptr);
  if (armed_ != nullptr) {
    armed_->place = ReceiveWaiter::Place::Outside;
    handOutLocked(served, fitLocked(armed_, armed_->capacity, result, message));
  } else if (message != nullptr) {
    nng_msg_free(message);
  }
  armed_ = nullptr;
  serveLocked(served);
}

void ReceiveQueue::keepPlaces() {
  const std::lock_guard guard(lock_);
  if (armed_ != nullptr) reserveLocked(*armed_);
  for (ReceiveWaiter* waiter : queued_) reserveLocked(*waiter);
}

ServedList ReceiveQueue::shutDown() {
  const std::lock_guard guard(lock_);
  if (shutDown_) return {};
  shutDown_ = true;
  // Nobody will take a message held back any more.
  if (held_ != nullptr) nng_msg_free(held_);
  held_ = nullptr;
  ServedList ended;
  // Every waiter keeps its place in line: the armed one (stop() ends it)
  // was called before every queued one, and a request still sending stays
  // queued for its send step to end it, under the serial it gets now.
  if (armed_ != nullptr) reserveLocked(*armed_);
  for (auto at = queued_.begin(); at != queued_.end();) {
    reserveLocked(**at);
    if ((*at)->ready) {
      (*at)->place = ReceiveWaiter::Place::Outside;
      handOutLocked(ended, {*at, NNG_ECLOSED, nullptr});
      at = queued_.erase(at);
    } else {
      ++at;
    }
  }
  return ended;
}

void ReceiveQueue::stop() {
  if (aio_ != nullptr) nng_aio_stop(aio_.get());
}

void ReceiveQueue::removeLocked(ReceiveWaiter& waiter) {
  queued_.erase(std::find(queued_.begin(), queued_.end(), &waiter));
  waiter.place = ReceiveWaiter::Place::Outside;
}

void ReceiveQueue::serveLocked(ServedList& served) {
  while (!shutDown_ && armed_ == nullptr && !queued_.empty() && queued_.front()->ready) {
    ReceiveWaiter* head = queued_.front();
    nng_msg* message = nullptr;
    // A message held back comes first, also to a reply step.
    const int result =
        head->armAtOnce && held_ == nullptr ? NNG_ETIMEDOUT : tryReceiveLocked(&message);
    if (result == NNG_ETIMEDOUT && head->timeout != NNG_DURATION_ZERO) {
      armed_ = head;
      queued_.pop_front();
      armed_->place = ReceiveWaiter::Place::Armed;
      nng_aio_set_timeout(aio_.get(), armed_->timeout);
      nng_recv_aio(socket_, aio_.get());
      return;
    }
    queued_.pop_front();
    head->place = ReceiveWaiter::Place::Outside;
    handOutLocked(served, fitLocked(head, head->capacity, result, message));
  }
}

Served ReceiveQueue::fitLocked(ReceiveWaiter* waiter, std::size_t capacity, int result,
                               nng_msg* message) {
  if (result != 0 || nng_msg_len(message) <= capacity) {
    return {waiter, result, message};
  }
  held_ = message;
  return {waiter, NNG_EMSGSIZE, nullptr, nng_msg_len(message)};
}

int ReceiveQueue::tryReceiveLocked(nng_msg** message) {
  if (held_ != nullptr) {
    *message = held_;
    held_ = nullptr;
    return 0;
  }
  // A receive with a zero timeout completes inside nng_recv_aio: at once
  // with the waiting message, or with NNG_ETIMEDOUT when there is none.
  nng_recv_aio(socket_, tryAio_.get());
  nng_aio_wait(tryAio_.get());
  const int result = nng_aio_result(tryAio_.get());
  if (result == 0) *message = nng_aio_get_msg(tryAio_.get());
  nng_aio_set_msg(tryAio_.get(), nullptr);
  return result;
}

}  // namespace pairlink
