// Runs on the JavaScript thread: reads arguments, starts the NNG work and
// hands each operation's promise back at once.
#include "promises/async_members.h"

#include "addon/class_definition.h"
#include "addon/convert.h"
#include "addon/tls_options_reader.h"
#include "core/operation_prefixes.h"
#include "promises/async_socket.h"
#include "promises/delivery.h"
#include "promises/endpoint_threads.h"
#include "promises/link_options.h"
#include "promises/nng_callbacks.h"
#include "promises/receive_into.h"

namespace pairlink {

namespace {

// `this` with its argument slots, then the socket record it wraps.
struct AsyncCall {
  CallInfo call;
  std::shared_ptr<AsyncSocket> socket;
};

Result<AsyncCall> readAsyncCall(napi_env env, napi_callback_info info, std::size_t slots) {
  PAIRLINK_ASSIGN_OR_RETURN(auto read, readThisCall<AsyncSocketHandle>(env, info, slots));
  return AsyncCall{read.call, read.record->socket};
}

// What an operation member did: gave the promise to an operation (which
// may even have settled it already), or has a value to resolve with now.
struct Started {
  bool owned = false;
  napi_value immediate = nullptr;
};
constexpr Started kOwned{true, nullptr};

// The promise exists before anything is read, so every failure rejects it.
// A body that fails has not given the promise away.
template <typename Body>
napi_value runOperation(napi_env env, Body&& body) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (auto created = check(napi_create_promise(env, &deferred, &promise)); !created) {
    raise(env, std::move(created.error()));
    return nullptr;
  }
  Result<Started> started = body(deferred);
  if (!started) {
    rejectWith(env, deferred, std::move(started.error()));
  } else if (!started->owned) {
    napi_resolve_deferred(env, deferred, started->immediate);
  }
  return promise;
}

// JavaScript thread: reports the waiters the receive queue served here.
void settleServed(napi_env env, AsyncSocket& socket, ServedList& served) {
  for (const Served& each : served) settleNow(env, socket.completionOf(each));
  served.clear();
}

std::uint64_t cancelIdOf(napi_env env, napi_value value) {
  double id = 0;
  if (napi_get_value_double(env, value, &id) != napi_ok || !(id > 0)) return 0;
  return static_cast<std::uint64_t>(id);
}

// The whole text of a URL, refused before NNG sees it when it holds a NUL
// (NNG would read only the part before it).
Result<std::string> readUrl(napi_env env, napi_value value, std::string_view verb) {
  auto url = readText(env, value);
  if (!url) return url;
  if (cutShortByNul(*url)) {
    return failNng(endpointFailed(verb, *url), MessagingError{MessagingErrorKind::AddressInvalid});
  }
  return url;
}

// The message a send goes out in, with the body copied once into it: the
// socket's spare (its latest received message) when it has room.
Result<NngMessage> messageFor(AsyncSocket& socket, const BufferView& body,
                              std::string_view prefix) {
  auto copied = copyToMessage(socket.takeSpare(), body.data, body.size);
  if (!copied) return failNng(prefix, copied.error());
  return std::move(*copied);
}

Result<Started> finishedWith(Result<napi_value> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return Started{false, *value};
}

// connect and listen: the endpoint is created and started on a module
// thread, which reports back through the completion queue.
Result<Started> startEndpoint(napi_env env, napi_callback_info info, napi_deferred deferred,
                              OperationKind kind) {
  const std::string_view verb = kind == OperationKind::Connect ? "Connect" : "Listen";
  PAIRLINK_ASSIGN_OR_RETURN(auto call, readAsyncCall(env, info, 3));
  PAIRLINK_ASSIGN_OR_RETURN(auto url, readUrl(env, call.call.args[0], verb));
  AsyncSocket& socket = *call.socket;
  if (socket.closing()) return failNng(endpointFailed(verb, url), NNG_ECLOSED);

  auto operation = std::make_unique<Operation>(socket, kind, cancelIdOf(env, call.call.args[1]));
  operation->url = std::move(url);
  // promises.js hands `retry` over as a boolean; anything else is false.
  bool retry = false;
  if (kind == OperationKind::Connect && call.call.args[2] != nullptr &&
      napi_get_value_bool(env, call.call.args[2], &retry) != napi_ok) {
    retry = false;
  }
  operation->retry = retry;
  operation->endpoint = std::make_shared<EndpointStart>();
  operation->endpoint->isDialer = kind == OperationKind::Connect;
  Operation* raw = operation.get();
  auto body = kind == OperationKind::Connect ? runDial : runListen;
  PAIRLINK_TRY(socket.threads.start([shared = call.socket, raw, body] { body(shared, raw); }));
  raw->deferred = deferred;
  socket.begin(env, std::move(operation));
  return kOwned;
}

// send and request: the body is copied at call time, then NNG takes it in
// call order: at once when the pipe is free, otherwise through the send aio.
Result<Started> startSend(napi_env env, napi_callback_info info, napi_deferred deferred,
                          OperationKind kind) {
  const std::string_view prefix = kind == OperationKind::Send ? kSendFailed : kSendRpcFailed;
  PAIRLINK_ASSIGN_OR_RETURN(auto call, readAsyncCall(env, info, 3));
  PAIRLINK_ASSIGN_OR_RETURN(auto body, readBuffer(env, call.call.args[0]));
  AsyncSocket& socket = *call.socket;
  if (socket.closing()) return failNng(prefix, NNG_ECLOSED);
  // Read before anything is sent: a request whose `into` is refused sends
  // nothing. A send is never given one.
  PAIRLINK_ASSIGN_OR_RETURN(auto into, readInto(env, call.call.args[2]));
  PAIRLINK_ASSIGN_OR_RETURN(auto message, messageFor(socket, body, prefix));

  const bool sent = socket.trySend(message.get()) == 0;
  if (sent) static_cast<void>(message.release());  // NNG's now
  if (sent && kind == OperationKind::Send) {
    PAIRLINK_ASSIGN_OR_RETURN(auto undefined, undefinedResult(env));
    return Started{false, undefined};
  }

  auto operation = std::make_unique<Operation>(socket, kind, cancelIdOf(env, call.call.args[1]));
  Operation* raw = operation.get();
  PAIRLINK_TRY(raw->into.hold(env, into));
  if (!sent) {
    nng_aio* aio = nullptr;
    if (const int allocated = nng_aio_alloc(&aio, onSendFinished, raw); allocated != 0) {
      raw->into.release(env);
      return failNng(prefix, allocated);
    }
    raw->sendAio = std::shared_ptr<nng_aio>(aio, NngAioFree{});
    nng_aio_set_timeout(aio, socket.sendTimeout);
    nng_aio_set_msg(aio, message.release());
  }
  raw->deferred = deferred;
  socket.begin(env, std::move(operation));
  if (kind == OperationKind::Request) {
    // The reply's place in the receive queue is taken now, in call order;
    // it waits there until the send step is done.
    raw->waiter.operation = raw;
    raw->waiter.timeout = socket.recvTimeout;
    raw->waiter.ready = sent;
    raw->waiter.capacity = into.capacity;
    ServedList served;
    socket.receives.push(raw->waiter, served);
    settleServed(env, socket, served);
  }
  if (!sent) {
    socket.trackSendAio(raw->sendAio);
    nng_send_aio(socket.core->socket(), raw->sendAio.get());
  }
  return kOwned;
}

// receive and the iterator's next step: a place in the receive queue.
Result<Started> startReceive(napi_env env, napi_callback_info info, napi_deferred deferred,
                             OperationKind kind) {
  PAIRLINK_ASSIGN_OR_RETURN(auto call, readAsyncCall(env, info, 2));
  AsyncSocket& socket = *call.socket;
  // The iterator's steps are never given one.
  PAIRLINK_ASSIGN_OR_RETURN(auto into, readInto(env, call.call.args[1]));
  // With nobody waiting before it and a message already there, the
  // receive is over before any record of it is made (never once closing:
  // the receive then ends in its place in line).
  if (Served taken = socket.closing() ? Served{nullptr, NNG_ETIMEDOUT, nullptr}
                                      : socket.receives.take(into.capacity);
      taken.result == 0) {
    NngMessage message(taken.message);
    Result<napi_value> body = into.value != nullptr
                                  ? copyInto(env, into.value, message.get(), kRecvFailed)
                                  : messageBuffer(env, message.get());
    socket.keepSpare(std::move(message));
    if (!body || kind != OperationKind::Next) return finishedWith(std::move(body));
    return finishedWith(iteratorResult(env, *body, false));
  } else if (taken.result == NNG_EMSGSIZE) {
    return std::unexpected(tooLargeError(kRecvFailed, taken.heldLength, into.capacity));
  }
  const std::uint64_t id = kind == OperationKind::Next ? 0 : cancelIdOf(env, call.call.args[0]);
  auto operation = std::make_unique<Operation>(socket, kind, id);
  Operation* raw = operation.get();
  PAIRLINK_TRY(raw->into.hold(env, into));
  raw->waiter.operation = raw;
  // Iterator steps wait as long as it takes: a slow loop slows the peer.
  raw->waiter.timeout = kind == OperationKind::Next ? NNG_DURATION_INFINITE : socket.recvTimeout;
  raw->waiter.capacity = into.capacity;
  raw->deferred = deferred;
  socket.begin(env, std::move(operation));
  ServedList served;
  // Once closing, it ends as closed (the iterator as done), but only after
  // the receives called before it have settled.
  if (socket.closing()) {
    socket.receives.pushEnded(raw->waiter, served);
  } else {
    socket.receives.push(raw->waiter, served);
  }
  settleServed(env, socket, served);
  return kOwned;
}

void cancelOperation(napi_env env, const std::shared_ptr<AsyncSocket>& shared,
                     Operation& operation) {
  AsyncSocket& socket = *shared;
  // Once the close began, it ends every operation itself: an abort then
  // only chooses the reason, and touches nothing of NNG's.
  if (socket.closing()) return;
  switch (operation.kind) {
    case OperationKind::Send: nng_aio_cancel(operation.sendAio.get()); return;
    case OperationKind::Receive: {
      ServedList served;
      if (socket.receives.withdraw(operation.waiter, served)) {
        settleAborted(env, socket, operation);
      } else {
        socket.receives.cancelArmed(operation.waiter);
      }
      settleServed(env, socket, served);
      return;
    }
    case OperationKind::Request: {
      ServedList served;
      if (socket.receives.withdraw(operation.waiter, served)) {
        if (operation.waiter.ready) {
          settleAborted(env, socket, operation);
        } else {
          // Still sending: the send callback reports the cancellation.
          nng_aio_cancel(operation.sendAio.get());
        }
      } else if (!socket.receives.cancelArmed(operation.waiter) && operation.sendAio != nullptr) {
        nng_aio_cancel(operation.sendAio.get());
      }
      settleServed(env, socket, served);
      return;
    }
    case OperationKind::Connect:
    case OperationKind::Listen: {
      // A dialer whose link came first stands, and the connect succeeds.
      bool toClose = socket.cancelEndpoint(*operation.endpoint) &&
                     (!operation.endpoint->isDialer ||
                      socket.claimDialerClose(*operation.endpoint, operation.retry));
      // A retrying connect that no first link has taken yet is settled
      // here, and its dialer closed; otherwise its completion (and its
      // link) is on the way.
      const bool settleHere =
          operation.retry && toClose &&
          socket.dialWaits.take(nng_dialer_id(operation.endpoint->dialer)) == &operation;
      if (operation.retry) toClose = settleHere;
      if (toClose) {
        // Closing the endpoint ends a blocking start on the module thread.
        auto closing = socket.threads.start(
            [shared, endpoint = operation.endpoint] { shared->closeEndpoint(*endpoint); });
        if (!closing) socket.closeEndpoint(*operation.endpoint);
      }
      // Last: settling frees the operation (the endpoint is shared).
      if (settleHere) settleAborted(env, socket, operation);
      return;
    }
    default: return;
  }
}

}  // namespace

napi_value constructAsyncSocket(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto call, readCallInfo(env, info, 2));
    PAIRLINK_ASSIGN_OR_RETURN(auto options, readTimeoutOptions(env, call.args[0]));
    PAIRLINK_ASSIGN_OR_RETURN(auto tls, readSocketTlsOption(env, call.args[0]));
    PAIRLINK_ASSIGN_OR_RETURN(auto link, readLinkOptions(env, call.args[0]));
    PAIRLINK_ASSIGN_OR_RETURN(auto core, openPairSocket(options, link.socketSettings()));
    if (const int set = applyReconnectTimes(core->socket(), link); set != 0) {
      return failNng(kInitiateSocketFailed, set);
    }

    EndpointConfig endpoints;
    if (tls) endpoints.tls = std::make_shared<const TlsOptions>(std::move(*tls));
    endpoints.link = link;
    auto socket = std::make_shared<AsyncSocket>(std::move(core), options, std::move(endpoints));
    PAIRLINK_TRY(socket->open(env));
    // Weak while idle, so a dropped idle Socket can be collected.
    PAIRLINK_TRY(socket->holdOwner(env, call.args[1]));
    auto handle = std::make_unique<AsyncSocketHandle>(socket);
    if (auto wrapped =
            wrapRecord(env, call.self, NativeClass::AsyncSocket, handle.get(),
                       finalizeAsyncSocketHandle, "Failed to initialize class `constructor`");
        !wrapped) {
      socket->dropOwner(env);
      return std::unexpected(std::move(wrapped.error()));
    }
    handle.release();
    // The environment's teardown ends the socket's NNG work and threads
    // before Node-API frees what they would touch.
    napi_add_env_cleanup_hook(env, AsyncSocket::tearDown, socket.get());
    return call.self;
  });
}

napi_value asyncConnect(napi_env env, napi_callback_info info) {
  return runOperation(env, [&](napi_deferred deferred) {
    return startEndpoint(env, info, deferred, OperationKind::Connect);
  });
}

napi_value asyncListen(napi_env env, napi_callback_info info) {
  return runOperation(env, [&](napi_deferred deferred) {
    return startEndpoint(env, info, deferred, OperationKind::Listen);
  });
}

napi_value asyncSend(napi_env env, napi_callback_info info) {
  return runOperation(env, [&](napi_deferred deferred) {
    return startSend(env, info, deferred, OperationKind::Send);
  });
}

napi_value asyncRequest(napi_env env, napi_callback_info info) {
  return runOperation(env, [&](napi_deferred deferred) {
    return startSend(env, info, deferred, OperationKind::Request);
  });
}

napi_value asyncReceive(napi_env env, napi_callback_info info) {
  return runOperation(env, [&](napi_deferred deferred) {
    return startReceive(env, info, deferred, OperationKind::Receive);
  });
}

napi_value asyncNext(napi_env env, napi_callback_info info) {
  return runOperation(env, [&](napi_deferred deferred) {
    return startReceive(env, info, deferred, OperationKind::Next);
  });
}

napi_value asyncClose(napi_env env, napi_callback_info info) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  if (auto created = check(napi_create_promise(env, &deferred, &promise)); !created) {
    raise(env, std::move(created.error()));
    return nullptr;
  }
  auto call = readAsyncCall(env, info, 0);
  if (!call) {
    rejectWith(env, deferred, std::move(call.error()));
    return promise;
  }
  AsyncSocket& socket = *call->socket;
  if (socket.closeSettled()) {
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    napi_resolve_deferred(env, deferred, undefined);
    return promise;
  }
  if (socket.awaitClose(deferred)) return promise;
  socket.beginClose(env);
  socket.receives.keepPlaces();
  if (!socket.threads.start([shared = call->socket] { runClose(shared); })) {
    // No thread to close on: close here rather than not at all.
    socket.closeSocket();
    socket.finishClose(env);
  }
  return promise;
}

napi_value asyncConnected(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto call, readAsyncCall(env, info, 0));
    return booleanResult(env, call.socket->connected());
  });
}

napi_value asyncOptions(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto call, readAsyncCall(env, info, 0));
    const AsyncSocket& socket = *call.socket;
    auto object = socketOptionsToJs(env, socket.options);
    if (!object) return object;
    PAIRLINK_TRY(addLinkOptionsToJs(env, *object, socket.endpoints.link));
    if (!socket.endpoints.tls) return object;
    auto tls = tlsOptionsToJs(env, *socket.endpoints.tls);
    if (!tls) return tls;
    PAIRLINK_TRY(setField(env, *object, "tls", *tls));
    return object;
  });
}

napi_value asyncCancel(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto call, readAsyncCall(env, info, 2));
    AsyncSocket& socket = *call.socket;
    Operation* found = socket.findCancellable(cancelIdOf(env, call.call.args[0]));
    if (found == nullptr || found->abortReason != nullptr) return undefinedResult(env);
    Operation& operation = *found;
    // The reason comes boxed in an object, so any value can be held.
    PAIRLINK_TRY(check(napi_create_reference(env, call.call.args[1], 1, &operation.abortReason)));
    cancelOperation(env, call.socket, operation);
    return undefinedResult(env);
  });
}

namespace {

constexpr std::array<napi_property_descriptor, 10> kAsyncSocketMembers = {{
    method("cancel", asyncCancel, kMemberAttributes),
    method("close", asyncClose, kMemberAttributes),
    method("connect", asyncConnect, kMemberAttributes),
    method("connected", asyncConnected, kMemberAttributes),
    method("listen", asyncListen, kMemberAttributes),
    method("next", asyncNext, kMemberAttributes),
    method("options", asyncOptions, kMemberAttributes),
    method("receive", asyncReceive, kMemberAttributes),
    method("request", asyncRequest, kMemberAttributes),
    method("send", asyncSend, kMemberAttributes),
}};

}  // namespace

void initAsyncSocketClass(napi_env env, napi_value exports) {
  defineClass(env, exports, "AsyncSocket", constructAsyncSocket, kAsyncSocketMembers);
}

}  // namespace pairlink
