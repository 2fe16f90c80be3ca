#include "promises/receive_queue.h"

#include "core/operation_prefixes.h"
#include "core/socket_core.h"

#include <algorithm>
#include <utility>

namespace pairlink {

ReceiveQueue::~ReceiveQueue() {
  // Stopped while the owner still holds it: a callback still running reads
  // aio_, and reset() clears the owner before nng_aio_free waits for it.
  if (aio_ != nullptr) nng_aio_stop(aio_.get());
  aio_.reset();
  for (nng_msg* message : ahead_) nng_msg_free(message);
}

Result<void> ReceiveQueue::open(nng_socket socket, std::size_t budget, void (*callback)(void*),
                                void* arg) {
  socket_ = socket;
  budget_ = budget;
  auto aio = makeAio(callback, arg);
  if (!aio) return failNng(kInitiateSocketFailed, aio.error());
  aio_ = std::move(*aio);
  const std::lock_guard guard(lock_);
  receiveLocked();
  return {};
}

Served ReceiveQueue::take(std::size_t capacity) {
  const std::lock_guard guard(lock_);
  if (shutDown_ || armed_ != nullptr || !queued_.empty() || undelivered_ > 0 || ahead_.empty()) {
    return {nullptr, NNG_ETIMEDOUT, nullptr};
  }
  Served taken = fitLocked(nullptr, capacity, 0, takeAheadLocked());
  receiveLocked();
  return taken;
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
  // The callback now reports the cancellation rather than posting again.
  repost_ = false;
  // NNG finishes the canceled aio from one of its threads, never inside
  // this call, so holding the lock here is safe.
  nng_aio_cancel(aio_.get());
  return true;
}

void ReceiveQueue::finish(ServedList& served) {
  const std::lock_guard guard(lock_);
  inFlight_ = false;
  const bool reposting = std::exchange(repost_, false);
  const int result = nng_aio_result(aio_.get());
  nng_msg* message = result == 0 ? nng_aio_get_msg(aio_.get()) : nullptr;
  nng_aio_set_msg(aio_.get(), nullptr);
  if (result == 0) readAheadStopped_ = false;
  if (armed_ != nullptr && !(reposting && result == NNG_ECANCELED && !shutDown_)) {
    ReceiveWaiter* waiter = std::exchange(armed_, nullptr);
    waiter->place = ReceiveWaiter::Place::Outside;
    handOutLocked(served, fitLocked(waiter, waiter->capacity, result, message));
  } else if (result != 0 && armed_ == nullptr) {
    // A failure nobody waited for is not retried by the read-ahead, which
    // would meet it again at once: the next waiter's receive reports it.
    readAheadStopped_ = true;
  } else if (message != nullptr) {
    // Read ahead; a closed queue has nobody to give it to.
    if (shutDown_) {
      nng_msg_free(message);
    } else {
      keepAheadLocked(message, false);
    }
  }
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
  // Nobody will take a message read ahead any more.
  for (nng_msg* message : ahead_) nng_msg_free(message);
  ahead_.clear();
  aheadBytes_ = 0;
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
    queued_.pop_front();
    if (ahead_.empty() && head->timeout != NNG_DURATION_ZERO) {
      armed_ = head;
      armed_->place = ReceiveWaiter::Place::Armed;
      // The read-ahead's receive waits for good; one with a timeout starts
      // again with it, from the head's turn.
      if (inFlight_ && armed_->timeout != NNG_DURATION_INFINITE) {
        repost_ = true;
        nng_aio_cancel(aio_.get());
      }
      break;
    }
    head->place = ReceiveWaiter::Place::Outside;
    if (ahead_.empty()) {
      handOutLocked(served, {head, NNG_ETIMEDOUT, nullptr});
    } else {
      handOutLocked(served, fitLocked(head, head->capacity, 0, takeAheadLocked()));
    }
  }
  receiveLocked();
}

void ReceiveQueue::receiveLocked() {
  if (shutDown_ || inFlight_ || aio_ == nullptr) return;
  if (armed_ == nullptr && (readAheadStopped_ || !roomAheadLocked())) return;
  nng_aio_set_timeout(aio_.get(), armed_ != nullptr ? armed_->timeout : NNG_DURATION_INFINITE);
  inFlight_ = true;
  nng_recv_aio(socket_, aio_.get());
}

bool ReceiveQueue::roomAheadLocked() const {
  return ahead_.empty() || (aheadBytes_ < budget_ && ahead_.size() < kReadAheadMessages);
}

void ReceiveQueue::keepAheadLocked(nng_msg* message, bool first) {
  aheadBytes_ += nng_msg_len(message);
  if (first) {
    ahead_.push_front(message);
  } else {
    ahead_.push_back(message);
  }
}

nng_msg* ReceiveQueue::takeAheadLocked() {
  nng_msg* message = ahead_.front();
  ahead_.pop_front();
  aheadBytes_ -= nng_msg_len(message);
  return message;
}

Served ReceiveQueue::fitLocked(ReceiveWaiter* waiter, std::size_t capacity, int result,
                               nng_msg* message) {
  if (result != 0 || nng_msg_len(message) <= capacity) {
    return {waiter, result, message};
  }
  const std::size_t length = nng_msg_len(message);
  keepAheadLocked(message, true);
  return {waiter, NNG_EMSGSIZE, nullptr, length};
}

}  // namespace pairlink
