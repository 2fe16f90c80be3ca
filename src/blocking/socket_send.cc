// The blocking request exchange: one message out, the next message back.
#include "addon/convert.h"
#include "blocking/socket_handle.h"
#include "blocking/socket_members.h"
#include "core/messaging_error.h"
#include "core/nng_message.h"
#include "core/operation_prefixes.h"

namespace pairlink {

namespace {

// The message a request goes out in, with the request copied once into its
// body: the previous reply's message when it has room.
Result<NngMessage> requestMessage(SocketHandle& handle, BufferView request) {
  auto copied = copyToMessage(std::move(handle.spare), request.data, request.size);
  if (!copied) {
    AddonError failure(StatusKind::GenericFailure, "NNG failed to allocate memory");
    failure.nng = fromCode(static_cast<std::uint32_t>(copied.error()));
    return std::unexpected(std::move(failure));
  }
  return std::move(*copied);
}

}  // namespace

napi_value sendRequest(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    PAIRLINK_ASSIGN_OR_RETURN(auto call, readSocketCall(env, info, 1));
    PAIRLINK_ASSIGN_OR_RETURN(auto request, readBuffer(env, call.call.args[0]));
    SocketHandle& handle = *call.handle;
    const nng_socket socket = handle.core->socket();

    PAIRLINK_ASSIGN_OR_RETURN(auto message, requestMessage(handle, request));
    if (const int sent = nng_sendmsg(socket, message.get(), 0); sent != 0) {
      return failNng(kSendRpcFailed, sent);
    }
    message.release();  // NNG owns it once sent

    nng_msg* received = nullptr;
    if (const int got = nng_recvmsg(handle.core->socket(), &received, 0); got != 0) {
      return failNng(kRecvRpcFailed, got);
    }
    NngMessage reply(received);
    // The reply is copied once, from its body straight into the new Buffer.
    auto buffer = createJsBuffer(env, nng_msg_body(reply.get()), nng_msg_len(reply.get()));
    if (nng_msg_capacity(reply.get()) <= kSpareMessageBytes) handle.spare = std::move(reply);
    return buffer;
  });
}

}  // namespace pairlink
