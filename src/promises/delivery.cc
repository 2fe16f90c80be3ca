// Runs on the JavaScript thread: settles the promises of finished
// operations and emits the socket's events.
#include "promises/delivery.h"

#include "addon/convert.h"
#include "core/operation_prefixes.h"
#include "promises/async_socket.h"
#include "promises/pipe_info_value.h"

#include <array>
#include <string>

namespace pairlink {

namespace {

// The prefix of an operation's failure, by what failed: the request's two
// steps keep the blocking send's texts.
std::string failurePrefix(const Operation& operation, Completion::Step step) {
  switch (operation.kind) {
    case OperationKind::Connect: return endpointFailed("Connect", operation.url);
    case OperationKind::Listen: return endpointFailed("Listen", operation.url);
    case OperationKind::Send: return std::string(kSendFailed);
    case OperationKind::Request:
      return std::string(step == Completion::Step::Send ? kSendRpcFailed : kRecvRpcFailed);
    default: return std::string(kRecvFailed);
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
  // Closing the socket stops its aios and cancels a blocking dial or
  // listener start (or, for a WebSocket dial, lets it run out); to the
  // caller that is the close, like every other operation it ends.
  const bool endpoint =
      operation.kind == OperationKind::Connect || operation.kind == OperationKind::Listen;
  const bool endedByClose =
      socket.closing() && (item.result == NNG_ECANCELED || (endpoint && item.result != 0));
  const int result = endedByClose ? NNG_ECLOSED : item.result;
  // An abort wins over a failure it caused; a step that completed anyway
  // keeps its result (a received message is never thrown away, a link
  // that came up is not torn down).
  if (operation.abortReason != nullptr && result != 0) {
    napi_reject_deferred(env, operation.deferred, abortReasonOf(env, operation));
  } else if (result == 0) {
    Result<napi_value> value = resultOf(env, operation, item);
    if (value) {
      napi_resolve_deferred(env, operation.deferred, *value);
    } else {
      rejectWith(env, operation.deferred, std::move(value.error()));
    }
  } else if (operation.kind == OperationKind::Next && result == NNG_ECLOSED) {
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
    AddonError error = fromMessagingError(failurePrefix(operation, item.step),
                                          fromCode(static_cast<std::uint32_t>(result)));
    // The detail belongs to the failure the close replaced.
    if (!item.detail.empty() && !endedByClose) error.reason += " (" + item.detail + ")";
    rejectWith(env, operation.deferred, std::move(error));
  }
  socket.keepSpare(std::move(item.message));
  socket.finish(env, &operation);
}

// Served receives settle in the order they were served, which is the order
// they were called in: one that overtook an earlier one on its way here
// (settled on the spot while the earlier one was still queued) waits.
void settleServed(napi_env env, AsyncSocket& socket, std::unique_ptr<Completion> item) {
  if (socket.holdUntilTurn(item)) return;
  for (;;) {
    socket.advanceTurn();
    socket.receives.delivered();
    settle(env, socket, *item);
    item = socket.takeTurn();
    if (item == nullptr) return;
  }
}

void emit(napi_env env, AsyncSocket& socket, std::string_view event,
          const PipeInfo* pipe = nullptr) {
  napi_value owner = socket.ownerValue(env);
  if (owner == nullptr) return;  // collected: nobody can be listening
  napi_value emitter = nullptr;
  std::array<napi_value, 2> args{};
  if (napi_get_named_property(env, owner, "emit", &emitter) != napi_ok ||
      napi_create_string_utf8(env, event.data(), event.size(), &args[0]) != napi_ok) {
    return;
  }
  std::size_t argc = 1;
  if (pipe != nullptr) {
    auto record = pipeInfoToJs(env, *pipe);
    if (!record) return;
    args[argc++] = *record;
  }
  // A listener that throws makes an uncaught exception, as for any event.
  if (napi_call_function(env, owner, emitter, argc, args.data(), nullptr) ==
      napi_pending_exception) {
    raiseUncaught(env);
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
  std::unique_ptr<Completion> item(static_cast<Completion*>(data));
  if (env == nullptr) return;
  // Kept for the whole delivery, whatever happens to the item.
  const std::shared_ptr<AsyncSocket> owner = item->socket;
  AsyncSocket& socket = *owner;
  switch (item->what) {
    case Completion::What::PeerAttached:
    case Completion::What::PeerDetached: {
      if (socket.closed()) return;
      const bool attached = item->what == Completion::What::PeerAttached;
      socket.noteLink(attached);
      // Links that come and go once close() has begun are part of the
      // socket's end, which JavaScript reports as one `close` event.
      if (socket.closing()) return;
      emit(env, socket, attached ? "connect" : "disconnect", item->pipe.get());
      return;
    }
    case Completion::What::PeerDropped:
      // A peer turned away leaves the link as it was.
      if (socket.closing()) return;
      emit(env, socket, "drop", item->pipe.get());
      return;
    case Completion::What::Closed: socket.finishClose(env); return;
    case Completion::What::Settled:
      if (item->servedSerial != 0) {
        settleServed(env, socket, std::move(item));
      } else {
        settle(env, socket, *item);
      }
      return;
  }
}

}  // namespace pairlink
