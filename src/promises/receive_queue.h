// Receives of one socket, served in call order: plain receives, the receive
// step of a request and the steps of the async iterator all wait in one
// queue. The queue also reads ahead of them, up to a budget of bytes: NNG's
// own receive buffer counts messages only, so the socket keeps none and
// holds what it read ahead itself.
#pragma once

#include "addon/addon_error.h"
#include "core/nng_message.h"

#include <nng/nng.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

namespace pairlink {

struct Operation;

// One place in the queue. A request's place is taken when it is called but
// is `ready` only once its send step has finished, so nothing behind it
// can take its reply.
struct ReceiveWaiter {
  Operation* operation = nullptr;
  nng_duration timeout = NNG_DURATION_INFINITE;  // counted from the waiter's turn
  bool ready = true;
  // The longest message the waiter takes (the length of its `into`); a
  // longer one is held back, first in line for the next waiter.
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  enum class Place { Outside, Queued, Armed } place = Place::Outside;
  // Its place in the order of settling, once served or once the queue shut
  // down; whoever reports its end carries it (Completion::servedSerial).
  std::uint64_t serial = 0;
};

// A waiter whose receive is over: NNG's result and, on success, the
// message, owned by whoever takes this record. NNG_EMSGSIZE with the
// length of the message held back: it was longer than the waiter's
// capacity.
struct Served {
  ReceiveWaiter* waiter;
  int result;
  nng_msg* message;
  std::size_t heldLength = 0;  // NNG_EMSGSIZE: the length of the message held back
  std::uint64_t serial = 0;    // 1, 2, ... in the order waiters were served
};
using ServedList = std::vector<Served>;

// The queue's lock is never held while NNG runs one of our callbacks: NNG
// finishes an aio from its own threads, and calls back with none of its
// locks held, so taking this lock and then calling NNG cannot deadlock.
//
// One receive aio is in flight whenever the socket is open and either a
// waiter waits for a message or the read-ahead has room: fewer than
// kReadAheadMessages messages and fewer bytes than the budget, or nothing
// at all, so one message larger than the budget still comes, alone. What it
// brings goes to the waiting head, or into the read-ahead, where the head
// finds it at once on the calling thread. A head that has to wait with a
// timeout has the aio cancelled and posted again with that timeout, which
// loses nothing: a cancelled receive holds no message. Each call that moves
// the queue hands back, in `served`, the waiters it ended, in order, for
// the caller to report.
class ReceiveQueue {
 public:
  ReceiveQueue() = default;
  ~ReceiveQueue();
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;

  // `callback` runs on an NNG thread whenever the receive aio finishes; the
  // read-ahead starts at once, holding up to `budget` bytes.
  Result<void> open(nng_socket socket, std::size_t budget, void (*callback)(void*), void* arg);

  // JavaScript thread: the next message at once, when nobody is waiting
  // before the caller, no served receive is still on its way to the
  // JavaScript thread, and one is already read ahead; NNG_EMSGSIZE when it
  // is longer than `capacity` (it stays first in line), NNG_ETIMEDOUT when
  // there is none. The waiter of the record is null.
  Served take(std::size_t capacity);

  // JavaScript thread: one served waiter has been settled. Each served
  // waiter carries a serial in the order it was served, and the JavaScript
  // thread settles them in that order (holding back one that overtook an
  // earlier one on its way), so receives settle in the order they were
  // called.
  void delivered();

  // JavaScript thread: takes a place at the back.
  void push(ReceiveWaiter& waiter, ServedList& served);

  // JavaScript thread: a receive called once the socket is closing, ended
  // with NNG_ECLOSED at once but in its place in line, behind every
  // receive called before it.
  void pushEnded(ReceiveWaiter& waiter, ServedList& served);

  // Any thread: a request's send step finished. 0 when the waiter now waits
  // for its turn or was served (ended with NNG_ECLOSED when the queue was
  // shut down meanwhile); NNG_ECANCELED when it had been withdrawn (an
  // abort): the caller then reports the waiter's end itself.
  int markReady(ReceiveWaiter& waiter, ServedList& served);

  // Any thread: takes a waiter out before it was ever armed (its request's
  // send failed, or it was cancelled). False when it was not queued. A
  // waiter withdrawn after shutDown() has a serial, which its report
  // carries.
  bool withdraw(ReceiveWaiter& waiter, ServedList& served);

  // JavaScript thread: cancels the waiter if its receive is in flight; the
  // callback then reports NNG_ECANCELED for it. False when it was not armed.
  bool cancelArmed(ReceiveWaiter& waiter);

  // NNG thread, from the callback: the armed waiter's result (or the
  // message read ahead) first, then whoever could be served after it.
  void finish(ServedList& served);

  // JavaScript thread, when close() is called: every waiter still in line
  // gets its serial now, so receives called after close() settle behind
  // them.
  void keepPlaces();

  // Any thread, before the socket closes: nothing is armed or taken from
  // now on, and the waiters that were ready for their turn are handed back,
  // ended with NNG_ECLOSED, for the caller to report. The armed one, if
  // any, is ended by stop().
  //
  // A receive started while the socket closes is one the close may not
  // see. Arming only under this queue's lock, and never once it is shut
  // down, keeps every receive either ended here or never started.
  ServedList shutDown();

  // Any thread, after shutDown(): stops the receive in flight (an armed
  // waiter ends with NNG_ECANCELED) and waits for its callback; no callback
  // runs once this returns.
  void stop();

 private:
  void serveLocked(ServedList& served);
  // Posts the receive aio when it is idle and a waiter or the read-ahead
  // wants a message.
  void receiveLocked();
  bool roomAheadLocked() const;
  void keepAheadLocked(nng_msg* message, bool first);
  nng_msg* takeAheadLocked();
  void removeLocked(ReceiveWaiter& waiter);
  void reserveLocked(ReceiveWaiter& waiter);
  void handOutLocked(ServedList& served, Served done);
  // The record of `waiter` served with `message`, or with NNG_EMSGSIZE when
  // the message is longer than `capacity`: it is then put back first in
  // line, for the next waiter.
  Served fitLocked(ReceiveWaiter* waiter, std::size_t capacity, int result, nng_msg* message);

  std::mutex lock_;
  bool shutDown_ = false;
  std::deque<ReceiveWaiter*> queued_;
  std::size_t undelivered_ = 0;  // served waiters not yet settled
  std::uint64_t lastSerial_ = 0;
  // The waiter the receive in flight serves; only while nothing is read ahead.
  ReceiveWaiter* armed_ = nullptr;
  bool inFlight_ = false;  // the aio is posted and its callback has not run
  // The aio in flight was cancelled to be posted again with the armed
  // waiter's timeout.
  bool repost_ = false;
  bool readAheadStopped_ = false;  // it failed with nobody waiting
  // Read ahead, oldest first; a message too long for the waiter it came to
  // stays first, for the next one.
  std::deque<nng_msg*> ahead_;
  std::size_t aheadBytes_ = 0;
  std::size_t budget_ = 0;
  nng_socket socket_ = NNG_SOCKET_INITIALIZER;
  NngAio aio_;
};

}  // namespace pairlink
