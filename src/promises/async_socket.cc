#include "promises/async_socket.h"

#include "promises/delivery.h"
#include "promises/nng_callbacks.h"

namespace pairlink {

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
  for (Operation* operation : js.operations) delete operation;
  if (trySendAio != nullptr) nng_aio_free(trySendAio);
  if (queue) queue->release();
}

namespace {}  // namespace

Result<void> AsyncSocket::open(napi_env env) {
  auto created = CompletionQueue::create(env, deliverCompletion);
  if (!created) return std::unexpected(std::move(created.error()));
  queue = std::move(*created);
  if (const int set = nng_socket_set_int(core->socket(), NNG_OPT_RECVBUF, kReadAheadMessages);
      set != 0) {
    return failNng("Initiate socket failed: ", set);
  }
  PAIRLINK_TRY(receives.open(core->socket(), onReceiveFinished, this));
  if (const int allocated = nng_aio_alloc(&trySendAio, nullptr, nullptr); allocated != 0) {
    trySendAio = nullptr;
    return failNng("Initiate socket failed: ", allocated);
  }
  nng_aio_set_timeout(trySendAio, NNG_DURATION_ZERO);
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
  if (!message || js.closing || nng_msg_capacity(message.get()) > kSpareMessageBytes) return;
  js.spare = std::move(message);
}

NngMessage AsyncSocket::takeSpare() { return std::move(js.spare); }

int AsyncSocket::trySend(nng_msg* message) {
  // A zero timeout completes inside nng_send_aio: the message is taken, or
  // NNG_ETIMEDOUT says the pipe is busy (or absent). pair1 only finds its
  // pipe free when no earlier send is still waiting, so this never
  // overtakes one.
  nng_aio_set_msg(trySendAio, message);
  nng_send_aio(core->socket(), trySendAio);
  nng_aio_wait(trySendAio);
  const int result = nng_aio_result(trySendAio);
  nng_aio_set_msg(trySendAio, nullptr);
  return result;
}

void AsyncSocket::closeSocket() {
  std::vector<ReceiveWaiter*> ended = receives.shutDown();
  // Skipped when the record itself is ending: nothing is waiting then.
  if (!weak_from_this().expired()) {
    for (ReceiveWaiter* waiter : ended) post(completionOf({waiter, NNG_ECLOSED, nullptr}));
  }
  core->close();
}

void AsyncSocket::begin(napi_env env, std::unique_ptr<Operation> operation) {
  Operation* raw = operation.release();
  js.operations.insert(raw);
  if (raw->id != 0) js.cancellable.emplace(raw->id, raw);
  if (js.pending++ == 0) {
    // Held while anything is pending: the event loop stays open, and the
    // Socket object (with this record) cannot be collected.
    napi_reference_ref(env, js.owner, nullptr);
    queue->holdLoop(env, true);
  }
}

void AsyncSocket::beginClose(napi_env env) {
  js.closing = true;
  js.spare.reset();
  if (js.pending++ == 0) {
    napi_reference_ref(env, js.owner, nullptr);
    queue->holdLoop(env, true);
  }
}

namespace {

void letGo(napi_env env, AsyncSocket& socket) {
  if (--socket.js.pending > 0) return;
  // A finished close waits for the operations it ended; the last one to
  // settle resolves it.
  if (socket.js.closed) {
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    for (napi_deferred waiter : socket.js.closeWaiters) {
      napi_resolve_deferred(env, waiter, undefined);
    }
    socket.js.closeWaiters.clear();
  }
  socket.queue->holdLoop(env, false);
  napi_reference_unref(env, socket.js.owner, nullptr);
}

}  // namespace

void AsyncSocket::finish(napi_env env, Operation* operation) {
  js.operations.erase(operation);
  if (operation->id != 0) js.cancellable.erase(operation->id);
  if (operation->abortReason != nullptr) napi_delete_reference(env, operation->abortReason);
  operation->into.release(env);
  delete operation;
  letGo(env, *this);
}

void AsyncSocket::finishClose(napi_env env) {
  js.closed = true;
  js.connected = false;
  letGo(env, *this);
}

void AsyncSocket::tearDown(void* self) {
  auto& socket = *static_cast<AsyncSocket*>(self);
  socket.js.tornDown = true;
  // Closing ends the socket's aios and makes a blocking dial or listener
  // start return; stopping the aios waits for callbacks still running.
  socket.closeSocket();
  socket.receives.stop();
  for (Operation* operation : socket.js.operations) {
    if (operation->sendAio != nullptr) nng_aio_stop(operation->sendAio);
    if (operation->endpoint) {
      const std::lock_guard guard(operation->endpoint->lock);
      operation->endpoint->cancelled = true;
    }
  }
  socket.threads.waitForAll();
}

Operation::~Operation() {
  // nng_aio_free waits for a callback that is still running.
  if (sendAio != nullptr) {
    NngMessage unsent(nng_aio_get_msg(sendAio));
    nng_aio_set_msg(sendAio, nullptr);
    nng_aio_free(sendAio);
  }
}

void finalizeAsyncSocketHandle(napi_env env, void* data, void*) {
  const std::unique_ptr<AsyncSocketHandle> handle(static_cast<AsyncSocketHandle*>(data));
  std::shared_ptr<AsyncSocket> socket = handle->socket;
  napi_delete_reference(env, socket->js.owner);
  socket->js.owner = nullptr;
  if (socket->js.tornDown) return;
  napi_remove_env_cleanup_hook(env, AsyncSocket::tearDown, socket.get());
  // Collected only while idle (pending work holds the object), so nothing
  // waits on the socket; it is closed on a module thread of its own, which
  // holds the record until then.
  if (socket->js.closed || socket->js.closing) return;
  auto closing = socket->threads.start([socket] { socket->closeSocket(); });
  if (!closing) socket->closeSocket();
}

}  // namespace pairlink
