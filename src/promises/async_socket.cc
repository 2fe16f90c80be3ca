// Who owns what of NNG's, and who may end it:
// - the socket: SocketCore, closed once by closeSocket() (any thread; a
//   second caller waits for the first) or by the core's last share;
// - the receive aio and the zero-timeout send aio: this record's, freed
//   with it; the receive aio is stopped by closeSocket() before the socket
//   closes;
// - a send aio: shared by its Operation and sendAios_; closeSocket() stops
//   every one still alive before the socket closes, the last share frees it;
// - a dialer or listener: created by a module thread and published into
//   its EndpointStart under endpointLock_; closed once through
//   closeEndpoint(), and never once the socket's close owns them
//   (endpointsFrozen_);
// - a pipe: NNG's; pipeEvent() only reads it or turns it away in its
//   first event.
#include "promises/async_socket.h"

#include "core/operation_prefixes.h"
#include "promises/delivery.h"
#include "promises/nng_callbacks.h"

#include <algorithm>
#include <chrono>

namespace pairlink {

namespace {

// How long environment teardown waits for one socket's close and threads.
constexpr std::chrono::milliseconds kTeardownWait{3000};

}  // namespace

AsyncSocket::AsyncSocket(std::shared_ptr<SocketCore> socketCore, const SocketOptions& options,
                         EndpointConfig endpointConfig)
    // value_or: a missing timeout's storage is never read, not even
    // speculatively (memcheck would flag the branch on it).
    : core(std::move(socketCore)),
      options(options),
      sendTimeout(effectiveTimeout(options.sendTimeout.value_or(-1))),
      recvTimeout(effectiveTimeout(options.recvTimeout.value_or(-1))),
      endpoints(std::move(endpointConfig)) {}

AsyncSocket::~AsyncSocket() {
  // Closing first ends every NNG callback that could still reach this record.
  closeSocket();
  receives.stop();
  for (Operation* operation : js_.operations) delete operation;
  trySendAio.reset();
  if (queue) queue->release();
}

Result<void> AsyncSocket::open(napi_env env) {
  PAIRLINK_ASSIGN_OR_RETURN(queue, CompletionQueue::create(env, deliverCompletion));
  // NNG's receive buffer is left at its default, none: the receive queue
  // reads ahead itself, bounded in bytes as well as in messages.
  PAIRLINK_TRY(
      receives.open(core->socket(), endpoints.link.readAheadBytes(), onReceiveFinished, this));
  auto aio = makeAio(nullptr, nullptr);
  if (!aio) return failNng(kInitiateSocketFailed, aio.error());
  trySendAio = std::move(*aio);
  nng_aio_set_timeout(trySendAio.get(), NNG_DURATION_ZERO);
  if (const int read = nng_socket_peer_id(core->socket(), &peerProtocol_); read != 0) {
    return failNng(kInitiateSocketFailed, read);
  }
  core->forwardPipeEvents(onPipeEvent, this);
  return {};
}

void AsyncSocket::post(std::unique_ptr<Completion> item) {
  if (queue->post(item.get())) item.release();
}

std::unique_ptr<Completion> AsyncSocket::completionOf(const Served& served) {
  auto item = std::make_unique<Completion>();
  item->socket = weak_from_this().lock();
  item->operation = served.waiter->operation;
  item->step = Completion::Step::Receive;
  item->result = served.result;
  item->servedSerial = served.serial;
  item->message.reset(served.message);
  if (served.result == NNG_EMSGSIZE && served.heldLength > 0) {
    item->detail = tooLargeDetail(served.heldLength, served.waiter->capacity);
  }
  return item;
}

void AsyncSocket::post(ServedList& served) {
  // A record that is ending has nobody to report to; the messages are freed.
  const bool reachable = !weak_from_this().expired();
  for (const Served& each : served) {
    if (reachable) {
      post(completionOf(each));
    } else {
      nng_msg_free(each.message);
    }
  }
  served.clear();
}

void AsyncSocket::keepSpare(NngMessage message) {
  if (!message || js_.closing || nng_msg_capacity(message.get()) > kSpareMessageBytes) return;
  js_.spare = std::move(message);
}

NngMessage AsyncSocket::takeSpare() { return std::move(js_.spare); }

int AsyncSocket::trySend(nng_msg* message) {
  // A zero timeout completes inside nng_send_aio: the message is taken, or
  // NNG_ETIMEDOUT says the pipe is busy (or absent). pair1 only finds its
  // pipe free when no earlier send is still waiting, so this never
  // overtakes one.
  nng_aio_set_msg(trySendAio.get(), message);
  nng_send_aio(core->socket(), trySendAio.get());
  nng_aio_wait(trySendAio.get());
  const int result = nng_aio_result(trySendAio.get());
  nng_aio_set_msg(trySendAio.get(), nullptr);
  return result;
}

void AsyncSocket::trackSendAio(const std::shared_ptr<nng_aio>& aio) {
  const std::lock_guard guard(aioLock_);
  // Finished sends leave expired entries; drop them before the list grows.
  if (sendAios_.size() >= 64) {
    std::erase_if(sendAios_, [](const std::weak_ptr<nng_aio>& each) { return each.expired(); });
  }
  sendAios_.push_back(aio);
}

// Called under the endpoint lock, so the socket's close cannot begin in
// the middle of it.
void AsyncSocket::closeEndpointLocked(EndpointStart& endpoint) {
  endpoint.closed = true;
  if (endpoint.isDialer) {
    nng_dialer_close(endpoint.dialer);
    // Closed: NNG adds no link of it from now on.
    forgetDialer(nng_dialer_id(endpoint.dialer));
  } else {
    nng_listener_close(endpoint.listener);
  }
}

void AsyncSocket::forgetDialer(std::int32_t dialer) {
  const std::lock_guard guard(pipeLock_);
  linkedDialers_.erase(dialer);
  closingDialers_.erase(dialer);
  abortsDeferred_.erase(dialer);
  firstLinks_.erase(dialer);
}

bool AsyncSocket::publishEndpoint(EndpointStart& endpoint) {
  const std::lock_guard guard(endpointLock_);
  endpoint.created = true;
  if (endpointsRefused_ || endpoint.cancelled) {
    if (!endpointsFrozen_) closeEndpointLocked(endpoint);
    return false;
  }
  return true;
}

bool AsyncSocket::enterStart(EndpointStart& endpoint) {
  const std::lock_guard guard(endpointLock_);
  if (endpointsRefused_ || endpoint.cancelled) {
    // Never started: closing it here races nothing.
    if (!endpointsFrozen_ && !endpoint.closed) closeEndpointLocked(endpoint);
    endpoint.closed = true;
    return false;
  }
  starting_.push_back(&endpoint);
  return true;
}

bool AsyncSocket::startSettledLocked(const EndpointStart& endpoint) const {
  if (std::find(starting_.begin(), starting_.end(), &endpoint) == starting_.end()) return true;
  // A dialer closed at any point of its start ends that start: NNG's
  // dialer refuses a start once it is stopped and finishes one it stopped
  // under, so a close never waits for it.
  if (endpoint.isDialer) return true;
  // A listener's start binds and returns by itself, and is waited for
  // until it has: closed under it, NNG can add the listener to its
  // inproc registry after the close took it off, and then free it there
  // (a later inproc dial or listen reads the freed record).
  return false;
}

bool AsyncSocket::endpointStarted(EndpointStart& endpoint, int result) {
  const std::lock_guard guard(endpointLock_);
  if (result == 0) endpoint.linked = true;
  std::erase(starting_, &endpoint);
  endpointIdle_.notify_all();
  return endpoint.cancelled;
}

bool AsyncSocket::cancelEndpoint(EndpointStart& endpoint) {
  const std::lock_guard guard(endpointLock_);
  endpoint.cancelled = true;
  return endpoint.created && !endpoint.closed && !endpoint.linked && !endpointsFrozen_;
}

bool AsyncSocket::closeEndpoint(EndpointStart& endpoint) {
  std::unique_lock guard(endpointLock_);
  // A start that has only just begun is left until it has set up its
  // attempt (startSettledLocked).
  while (!startSettledLocked(endpoint)) {
    endpointIdle_.wait_for(guard, std::chrono::milliseconds(1));
  }
  if (endpoint.linked) return false;
  if (endpointsFrozen_ || !endpoint.created || endpoint.closed) return true;
  if (endpoint.isDialer && !claimDialerClose(endpoint)) {
    // Its link came first and may be reading: the dialer stands.
    endpoint.linked = true;
    return false;
  }
  closeEndpointLocked(endpoint);
  return true;
}

bool AsyncSocket::claimDialerClose(const EndpointStart& endpoint, bool deferred) {
  const std::int32_t dialer = nng_dialer_id(endpoint.dialer);
  if (dialer <= 0) return true;
  const std::lock_guard guard(pipeLock_);
  if (linkedDialers_.contains(dialer)) {
    if (deferred) abortsDeferred_.insert(dialer);
    return false;
  }
  closingDialers_.insert(dialer);
  return true;
}

void AsyncSocket::closeSocket() {
  const std::lock_guard closing(closeLock_);
  ServedList ended = receives.shutDown();
  // Skipped when the record itself is ending: nothing is waiting then.
  post(ended);
  {
    std::unique_lock guard(endpointLock_);
    endpointsRefused_ = true;
    // nng_close closes every dialer: one whose start has only just begun
    // is left until it has set up its attempt (startSettledLocked).
    while (!std::all_of(starting_.begin(), starting_.end(),
                        [this](const EndpointStart* each) { return startSettledLocked(*each); })) {
      endpointIdle_.wait_for(guard, std::chrono::milliseconds(1));
    }
    endpointsFrozen_ = true;
  }
  receives.stop();
  std::vector<std::shared_ptr<nng_aio>> sends;
  {
    const std::lock_guard guard(aioLock_);
    for (const std::weak_ptr<nng_aio>& each : sendAios_) {
      if (auto aio = each.lock()) sends.push_back(std::move(aio));
    }
    sendAios_.clear();
  }
  // Each ends with NNG_ECANCELED, reported as the close; stop waits for
  // its callback and for any expiry or cancel of NNG's still running.
  for (const std::shared_ptr<nng_aio>& aio : sends) nng_aio_stop(aio.get());
  sends.clear();
  // Connects still waiting for a first link end with the close too.
  for (Operation* waiting : dialWaits.closeAll()) {
    if (!weak_from_this().expired()) post(endpointSettled(*this, waiting, NNG_ECLOSED));
  }
  core->close();
}

void AsyncSocket::begin(napi_env env, std::unique_ptr<Operation> operation) {
  Operation* raw = operation.release();
  js_.operations.insert(raw);
  if (raw->id != 0) js_.cancellable.emplace(raw->id, raw);
  if (js_.pending++ == 0) {
    // Held while anything is pending: the event loop stays open, and the
    // Socket object (with this record) cannot be collected.
    napi_reference_ref(env, js_.owner, nullptr);
    queue->holdLoop(env, true);
  }
}

void AsyncSocket::beginClose(napi_env env) {
  js_.closing = true;
  js_.spare.reset();
  if (js_.pending++ == 0) {
    napi_reference_ref(env, js_.owner, nullptr);
    queue->holdLoop(env, true);
  }
}

void AsyncSocket::letGo(napi_env env, AsyncSocket& socket) {
  if (--socket.js_.pending > 0) return;
  // A finished close waits for the operations it ended; the last one to
  // settle resolves it.
  if (socket.js_.closed) {
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    for (napi_deferred waiter : socket.js_.closeWaiters) {
      napi_resolve_deferred(env, waiter, undefined);
    }
    socket.js_.closeWaiters.clear();
  }
  socket.queue->holdLoop(env, false);
  napi_reference_unref(env, socket.js_.owner, nullptr);
}

void AsyncSocket::finish(napi_env env, Operation* operation) {
  js_.operations.erase(operation);
  if (operation->id != 0) js_.cancellable.erase(operation->id);
  if (operation->abortReason != nullptr) napi_delete_reference(env, operation->abortReason);
  operation->into.release(env);
  delete operation;
  letGo(env, *this);
}

void AsyncSocket::finishClose(napi_env env) {
  js_.closed = true;
  js_.connected = false;
  letGo(env, *this);
}

void AsyncSocket::tearDown(void* self) {
  auto& socket = *static_cast<AsyncSocket*>(self);
  socket.js_.tornDown = true;
  {
    const std::lock_guard guard(socket.endpointLock_);
    for (Operation* operation : socket.js_.operations) {
      if (operation->endpoint) operation->endpoint->cancelled = true;
    }
  }
  // Closing stops the socket's aios and makes a blocking dial or listener
  // start return; what is left is the module's threads. Both are waited
  // for a bounded time: whatever NNG does, the process must still exit. What runs on afterwards
  // holds its own share of the record and touches no Node-API object.
  const std::shared_ptr<AsyncSocket> shared = socket.shared_from_this();
  ModuleThreads::runBounded([shared] { shared->closeSocket(); }, kTeardownWait);
  socket.threads.waitForAll(kTeardownWait);
}

Operation::~Operation() {
  if (sendAio != nullptr) {
    // A message NNG never took is still ours; the aio is idle by now (its
    // callback was delivered), so reading it races nothing.
    NngMessage unsent(nng_aio_get_msg(sendAio.get()));
    nng_aio_set_msg(sendAio.get(), nullptr);
  }
}

void finalizeAsyncSocketHandle(napi_env env, void* data, void*) {
  const std::unique_ptr<AsyncSocketHandle> handle(static_cast<AsyncSocketHandle*>(data));
  std::shared_ptr<AsyncSocket> socket = handle->socket;
  napi_delete_reference(env, socket->js_.owner);
  socket->js_.owner = nullptr;
  if (socket->js_.tornDown) return;
  napi_remove_env_cleanup_hook(env, AsyncSocket::tearDown, socket.get());
  // Collected only while idle (pending work holds the object), so nothing
  // waits on the socket; it is closed on a module thread of its own, which
  // holds the record until then.
  if (socket->js_.closed || socket->js_.closing) return;
  auto closing = socket->threads.start([socket] { socket->closeSocket(); });
  if (!closing) socket->closeSocket();
}

Result<void> AsyncSocket::holdOwner(napi_env env, napi_value object) {
  return check(napi_create_reference(env, object, 0, &js_.owner),
               "Failed to initialize class `constructor`");
}

void AsyncSocket::dropOwner(napi_env env) {
  napi_delete_reference(env, js_.owner);  // teardown of a failed construction
  js_.owner = nullptr;
}

napi_value AsyncSocket::ownerValue(napi_env env) const {
  napi_value owner = nullptr;
  if (js_.owner == nullptr || napi_get_reference_value(env, js_.owner, &owner) != napi_ok) {
    return nullptr;
  }
  return owner;
}

Operation* AsyncSocket::findCancellable(std::uint64_t id) const {
  const auto found = js_.cancellable.find(id);
  return found == js_.cancellable.end() ? nullptr : found->second;
}

bool AsyncSocket::holdUntilTurn(std::unique_ptr<Completion>& item) {
  if (item->servedSerial == js_.nextServed) return false;
  // The record is reachable as `socket`; a share held here would keep it
  // alive from inside itself.
  item->socket.reset();
  js_.heldReceives.emplace(item->servedSerial, std::move(item));
  return true;
}

std::unique_ptr<Completion> AsyncSocket::takeTurn() {
  const auto next = js_.heldReceives.find(js_.nextServed);
  if (next == js_.heldReceives.end()) return nullptr;
  std::unique_ptr<Completion> item = std::move(next->second);
  js_.heldReceives.erase(next);
  return item;
}

}  // namespace pairlink
