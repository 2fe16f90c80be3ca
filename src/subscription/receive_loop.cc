#include "subscription/receive_loop.h"

#include "addon/convert.h"
#include "socket/nng_message.h"

namespace pairlink {

namespace {

constexpr std::string_view kCallFailedText =
    "Call JavaScript callback failed in threadsafe function";

void reportCallFailure(napi_env env, napi_status status) {
  const std::string_view name = statusKindName(kindOfStatus(status));
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value error = nullptr;
  napi_create_string_utf8(env, name.data(), name.size(), &code);
  napi_create_string_utf8(env, kCallFailedText.data(), kCallFailedText.size(), &message);
  napi_create_error(env, code, message, &error);
  napi_fatal_exception(env, error);
}

}  // namespace

ReceiveTask::~ReceiveTask() {
  // Release order matters: the stop channel, then the socket, then the function.
  stop.close();
  socket.reset();
  callback.reset();
}

// Runs on the receive thread: never touches napi_env or a napi_value.
void runReceiveLoop(ReceiveTask task) {
  const nng_socket socket = task.socket->socket();
  CallbackCore& callback = *task.callback;
  while (task.stop.poll() != StopPoll::Stop) {
    nng_msg* received = nullptr;
    const int result = nng_recvmsg(socket, &received, 0);
    if (result == NNG_ECLOSED) return;
    if (result != 0) {
      // A torn-down environment is noticed here too, so a quiet peer does
      // not keep this thread and its socket alive forever.
      if (callback.aborted()) break;
      continue;
    }
    // The message itself is the delivery item: its one copy is made into
    // the Buffer on the JavaScript thread.
    NngMessage message(received);
    const CallbackCore::Delivery delivery = callback.deliver(message.get());
    if (delivery == CallbackCore::Delivery::Queued) message.release();
    if (delivery == CallbackCore::Delivery::Gone) break;
  }
  task.socket->close();
}

// Runs on the JavaScript thread; a null env means the queue is being emptied
// during teardown and the item only needs freeing.
void deliverMessage(napi_env env, napi_value callback, void*, void* data) {
  const NngMessage message(static_cast<nng_msg*>(data));
  if (env == nullptr || callback == nullptr) return;

  napi_value receiver = nullptr;
  napi_get_undefined(env, &receiver);
  Result<napi_value> buffer =
      createJsBuffer(env, nng_msg_body(message.get()), nng_msg_len(message.get()));
  napi_status called = napi_ok;
  if (buffer) {
    std::array<napi_value, 2> args{nullptr, *buffer};
    napi_get_null(env, &args[0]);
    called = napi_call_function(env, receiver, callback, args.size(), args.data(), nullptr);
  } else {
    napi_value error = toJsValue(env, std::move(buffer.error()));
    called = napi_call_function(env, receiver, callback, 1, &error, nullptr);
  }
  if (called == napi_ok) return;
  if (called == napi_pending_exception) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    napi_fatal_exception(env, exception);
    return;
  }
  reportCallFailure(env, called);
}

}  // namespace pairlink
