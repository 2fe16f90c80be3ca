// The blocking request exchange: one message out, the next message back.
#include "addon/convert.h"
#include "addon/messaging_error.h"
#include "socket/nng_message.h"
#include "socket/socket_handle.h"
#include "socket/socket_members.h"

#include <cstring>

namespace pairlink {

napi_value sendRequest(napi_env env, napi_callback_info info) {
  return runMember(env, [&]() -> Result<napi_value> {
    auto call = readSocketCall(env, info, 1);
    if (!call) return std::unexpected(std::move(call.error()));
    auto request = readBuffer(env, call->call.args[0]);
    if (!request) return std::unexpected(std::move(request.error()));
    const nng_socket socket = call->handle->core->socket();

    // The request is copied once, from the Buffer straight into the body.
    nng_msg* raw = nullptr;
    if (const int allocated = nng_msg_alloc(&raw, request->size); allocated != 0) {
      AddonError failure(StatusKind::GenericFailure, "NNG failed to allocate memory");
      failure.nng = fromCode(static_cast<std::uint32_t>(allocated));
      return std::unexpected(std::move(failure));
    }
    NngMessage message(raw);
    if (request->size > 0) std::memcpy(nng_msg_body(message.get()), request->data, request->size);
    if (const int sent = nng_sendmsg(socket, message.get(), 0); sent != 0) {
      return failNng("Send rpc failed: ", sent);
    }
    message.release();  // NNG owns it once sent

    nng_msg* received = nullptr;
    if (const int got = nng_recvmsg(socket, &received, 0); got != 0) {
      return failNng("Recv rpc failed: ", got);
    }
    const NngMessage reply(received);
    // The reply is copied once, from its body straight into the new Buffer.
    return createJsBuffer(env, nng_msg_body(reply.get()), nng_msg_len(reply.get()));
  });
}

}  // namespace pairlink
