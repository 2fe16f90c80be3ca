// The shared owner of one NNG pair1 socket.
#include "core/socket_core.h"

#include "core/nng_message.h"
#include "core/operation_prefixes.h"

#include <nng/protocol/pair0/pair.h>
#include <nng/protocol/pair1/pair.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pairlink {

namespace {

// nng_close that accepts 0 and NNG_ECLOSED and aborts on anything else: NNG
// gives no other result for a socket it opened.
void closeSocketOrAbort(nng_socket socket) {
  const int result = nng_close(socket);
  if (result == 0 || result == NNG_ECLOSED) return;
  std::fprintf(stderr, "Unexpected error code while closing socket (%d)\n", result);
  std::abort();
}

}  // namespace

SocketCore::SocketCore(nng_socket socket) : socket_(socket) {
  // NNG refuses a pipe callback only for an unknown socket or event, and
  // this socket and these events are known.
  for (const nng_pipe_ev event :
       {NNG_PIPE_EV_ADD_PRE, NNG_PIPE_EV_ADD_POST, NNG_PIPE_EV_REM_POST}) {
    nng_pipe_notify(socket, event, onPipeEvent, this);
  }
}

SocketCore::~SocketCore() { close(); }

// Runs on NNG's threads; NNG calls no pipe callback after nng_close returns.
void SocketCore::onPipeEvent(nng_pipe pipe, nng_pipe_ev event, void* self) {
  auto* core = static_cast<SocketCore*>(self);
  bool refuse = false;
  if (event == NNG_PIPE_EV_ADD_PRE) {
    // A link that comes once the close began (a peer redialing the
    // listener, the dialer's own redial) is turned away before pair1 reads
    // from it: nothing would ever receive what it carries.
    refuse = core->closed_.load(std::memory_order_acquire);
  }
  if (core->listener_ != nullptr) core->listener_(pipe, event, core->listenerArg_);
  // After the listener saw it added: its removal may follow at once.
  if (refuse) nng_pipe_close(pipe);
}

void SocketCore::close() {
  // Only the first caller closes, so a second close is a no-op.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  closeSocketOrAbort(socket_);
}

std::expected<void, MessagingError> SocketCore::dial(std::string_view url) {
  if (cutShortByNul(url)) {
    return std::unexpected(MessagingError{MessagingErrorKind::AddressInvalid});
  }
  // NNG wants a NUL-terminated copy that lives only for the call.
  const std::string terminated(url);
  const int result = nng_dial(socket_, terminated.c_str(), nullptr, 0);
  if (result != 0) return std::unexpected(fromCode(static_cast<std::uint32_t>(result)));
  return {};
}

CoreResult<std::shared_ptr<SocketCore>> openPairSocket(const SocketOptions& options,
                                                       const PairSocketSettings& settings) {
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  const int opened =
      settings.protocol == PairProtocol::Pair0 ? nng_pair0_open(&socket) : nng_pair1_open(&socket);
  if (opened != 0) return failNng(kInitiateSocketFailed, opened);
  auto core = std::make_shared<SocketCore>(socket);
  // Set before any endpoint exists: NNG copies it into each dialer and
  // listener, and a pipe closes on a header above it.
  if (const int bounded = nng_socket_set_size(socket, NNG_OPT_RECVMAXSZ, settings.recvMaxSize);
      bounded != 0) {
    return failNng(kInitiateSocketFailed, bounded);
  }
  // A refused timeout leaves NNG's own setting in force.
  nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, effectiveTimeout(options.recvTimeout));
  nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, effectiveTimeout(options.sendTimeout));
  return core;
}

}  // namespace pairlink
