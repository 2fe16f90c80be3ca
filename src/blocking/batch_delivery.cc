// Runs on the JavaScript thread only.
#include "blocking/batch_delivery.h"

#include "addon/convert.h"
#include "blocking/delivery_batch.h"

#include <array>
#include <memory>

namespace pairlink {

namespace {

constexpr std::string_view kCallFailedText =
    "Call JavaScript callback failed in threadsafe function";

// A callback that throws becomes an uncaught exception; any other failure
// of the call becomes one with the kind of its status.
void reportCallFailure(napi_env env, napi_status called) {
  if (called == napi_pending_exception) {
    raiseUncaught(env);
    return;
  }
  napi_fatal_exception(env, toJsValue(env, fromStatus(kindOfStatus(called), kCallFailedText)));
}

// Calls the callback with (null, Buffer), or with the error alone when the
// Buffer cannot be made. The message is freed once its bytes are in the
// Buffer, before the callback runs: a slow callback holds its Buffer only.
void deliverOne(napi_env env, napi_value callback, napi_value receiver, napi_value null,
                DeliveryBatch& batch, NngMessage& message) {
  Result<napi_value> buffer =
      createJsBuffer(env, nng_msg_body(message.get()), nng_msg_len(message.get()));
  batch.drop(message);
  napi_status called = napi_ok;
  if (buffer) {
    std::array<napi_value, 2> args{null, *buffer};
    called = napi_call_function(env, receiver, callback, args.size(), args.data(), nullptr);
  } else {
    napi_value error = toJsValue(env, std::move(buffer.error()));
    called = napi_call_function(env, receiver, callback, 1, &error, nullptr);
  }
  if (called != napi_ok) reportCallFailure(env, called);
}

}  // namespace

void deliverMessages(napi_env env, napi_value callback, void*, void* data) {
  const std::unique_ptr<DeliveryBatch> batch(static_cast<DeliveryBatch*>(data));
  if (env == nullptr || callback == nullptr) return;
  // The slot is free once this runs: let the receive thread queue the next
  // batch while these messages are delivered.
  batch->gate->slot.notifyTaken();
  napi_value receiver = nullptr;
  napi_value null = nullptr;
  napi_get_undefined(env, &receiver);
  napi_get_null(env, &null);
  for (NngMessage& message : batch->messages) {
    napi_handle_scope scope = nullptr;
    const bool scoped = napi_open_handle_scope(env, &scope) == napi_ok;
    deliverOne(env, callback, receiver, null, *batch, message);
    if (scoped) napi_close_handle_scope(env, scope);
  }
}

}  // namespace pairlink
