// Runs on the JavaScript thread: settles the promises of finished
// operations and emits the socket's events.
#include "promises/delivery.h"

#include "addon/convert.h"
#include "promises/async_socket.h"

#include <string>

namespace pairlink {

namespace {

// The prefix of an operation's failure, by what failed: the request's two
// steps keep the blocking send's texts.
std::string failurePrefix(const Operation& operation, Completion::Step step) {
  switch (operation.kind) {
    case OperationKind::Connect: return "Connect " + operation.url + " failed: ";
    case OperationKind::Listen: return "Listen " + operation.url + " failed: ";
    case OperationKind::Send: return "Send failed: ";
    case OperationKind::Request:
      return step == Completion::Step::Send ? "Send rpc failed: " : "Recv rpc failed: ";
    default: return "Recv failed: ";
  }
}

Result<napi_value> undefinedValue(napi_env env) { return undefinedResult(env); }

// The value a successful operation resolves with. A received message's
// body is copied out (into the caller's `into`, or a new Buffer); the
// message itself stays in `item`, to carry the next send.
Result<napi_value> resultOf(napi_env env, const Operation& operation, Completion& item) {
  switch (operation.kind) {
    case OperationKind::Listen: {
      napi_value url = nullptr;
      PAIRLINK_TRY(
          check(napi_create_string_utf8(env, item.boundUrl.data(), item.boundUrl.size(), &url)));
      return url;
    }
    case OperationKind::Receive:
    case OperationKind::Request:
    case OperationKind::Next: {
      if (operation.into.held()) {
        return operation.into.copyIn(env, item.message.get(),
                                     failurePrefix(operation, Completion::Step::Receive));
      }
      auto body = messageBuffer(env, item.message.get());
      if (!body || operation.kind != OperationKind::Next) return body;
      return iteratorResult(env, *body, false);
    }
    default: return undefinedValue(env);
  }
}

napi_value abortReasonOf(napi_env env, const Operation& operation) {
  napi_value box = nullptr;
  napi_value reason = nullptr;
  napi_get_reference_value(env, operation.abortReason, &box);
  if (box != nullptr) napi_get_named_property(env, box, "reason", &reason);
  if (reason == nullptr) napi_get_undefined(env, &reason);
  return reason;
}

void settle(napi_env env, AsyncSocket& socket, Completion& item) {
  Operation& operation = *item.operation;
  // An abort wins over a failure it caused; a step that completed anyway
  // keeps its result (a received message is never thrown away). A connect
  // or listen whose endpoint the abort closed never counts as done.
  const bool endpoint =
      operation.kind == OperationKind::Connect || operation.kind == OperationKind::Listen;
  if (operation.abortReason != nullptr && (item.result != 0 || endpoint)) {
    napi_reject_deferred(env, operation.deferred, abortReasonOf(env, operation));
  } else if (item.result == 0) {
    Result<napi_value> value = resultOf(env, operation, item);
    if (value) {
      napi_resolve_deferred(env, operation.deferred, *value);
    } else {
      rejectWith(env, operation.deferred, std::move(value.error()));
    }
  } else if (operation.kind == OperationKind::Next && item.result == NNG_ECLOSED) {
    // The iterator ends when the socket closes.
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    auto done = iteratorResult(env, undefined, true);
    if (done) {
      napi_resolve_deferred(env, operation.deferred, *done);
    } else {
      rejectWith(env, operation.deferred, std::move(done.error()));
    }
  } else {
    // Closing the socket cancels a blocking dial or listener start; to the
    // caller that is the close, like every other operation it ends.
    const int result =
        item.result == NNG_ECANCELED && socket.js.closing ? NNG_ECLOSED : item.result;
    AddonError error = fromMessagingError(failurePrefix(operation, item.step),
                                          fromCode(static_cast<std::uint32_t>(result)));
    if (!item.detail.empty()) error.reason += " (" + item.detail + ")";
    rejectWith(env, operation.deferred, std::move(error));
  }
  socket.keepSpare(std::move(item.message));
  socket.finish(env, &operation);
}

void emit(napi_env env, AsyncSocket& socket, std::string_view event) {
  napi_value owner = nullptr;
  if (socket.js.owner == nullptr ||
      napi_get_reference_value(env, socket.js.owner, &owner) != napi_ok || owner == nullptr) {
    return;  // collected: nobody can be listening
  }
  napi_value emitter = nullptr;
  napi_value name = nullptr;
  if (napi_get_named_property(env, owner, "emit", &emitter) != napi_ok ||
      napi_create_string_utf8(env, event.data(), event.size(), &name) != napi_ok) {
    return;
  }
  // A listener that throws makes an uncaught exception, as for any event.
  if (napi_call_function(env, owner, emitter, 1, &name, nullptr) == napi_pending_exception) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    napi_fatal_exception(env, exception);
  }
}

}  // namespace

Result<napi_value> messageBuffer(napi_env env, nng_msg* message) {
  return createJsBuffer(env, nng_msg_body(message), nng_msg_len(message));
}

Result<napi_value> iteratorResult(napi_env env, napi_value value, bool done) {
  auto object = objectResult(env);
  if (!object) return object;
  napi_value flag = nullptr;
  PAIRLINK_TRY(check(napi_get_boolean(env, done, &flag)));
  PAIRLINK_TRY(check(napi_set_named_property(env, *object, "value", value)));
  PAIRLINK_TRY(check(napi_set_named_property(env, *object, "done", flag)));
  return object;
}

void rejectWith(napi_env env, napi_deferred deferred, AddonError error) {
  napi_value reason = nullptr;
  if (error.status == StatusKind::PendingException) {
    // Script code run by a conversion threw: that exception is the reason.
    napi_get_and_clear_last_exception(env, &reason);
  } else {
    reason = toJsValue(env, std::move(error));
  }
  if (reason == nullptr) napi_get_undefined(env, &reason);
  napi_reject_deferred(env, deferred, reason);
}

void settleAborted(napi_env env, AsyncSocket& socket, Operation& operation) {
  napi_reject_deferred(env, operation.deferred, abortReasonOf(env, operation));
  socket.finish(env, &operation);
}

void settleNow(napi_env env, std::unique_ptr<Completion> item) {
  deliverCompletion(env, nullptr, nullptr, item.release());
}

void deliverCompletion(napi_env env, napi_value, void*, void* data) {
  const std::unique_ptr<Completion> item(static_cast<Completion*>(data));
  if (env == nullptr) return;
  AsyncSocket& socket = *item->socket;
  switch (item->what) {
    case Completion::What::PeerAttached:
    case Completion::What::PeerDetached: {
      if (socket.js.closed) return;
      const bool attached = item->what == Completion::What::PeerAttached;
      socket.js.connected = attached;
      emit(env, socket, attached ? "connect" : "disconnect");
      return;
    }
    case Completion::What::Closed: socket.finishClose(env); return;
    case Completion::What::Settled: settle(env, socket, *item); return;
  }
}

}  // namespace pairlink
