#include "socket/socket_core.h"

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

SocketCore::~SocketCore() { close(); }

void SocketCore::close() {
  // Only the first caller closes, so a second close is a no-op.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  closeSocketOrAbort(socket_);
}

std::expected<void, MessagingError> SocketCore::dial(std::string_view url) const {
  if (url.find('\0') != std::string_view::npos) {
    return std::unexpected(MessagingError{MessagingErrorKind::AddressInvalid});
  }
  // NNG wants a NUL-terminated copy that lives only for the call.
  const std::string terminated(url);
  const int result = nng_dial(socket_, terminated.c_str(), nullptr, 0);
  if (result != 0) return std::unexpected(fromCode(static_cast<std::uint32_t>(result)));
  return {};
}

Result<std::shared_ptr<SocketCore>> openPairSocket(const SocketOptions& options) {
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  if (const int opened = nng_pair1_open(&socket); opened != 0) {
    return failNng("Initiate socket failed: ", opened);
  }
  auto core = std::make_shared<SocketCore>(socket);
  // A refused timeout leaves NNG's own setting in force.
  nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, effectiveTimeout(options.recvTimeout));
  nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, effectiveTimeout(options.sendTimeout));
  return core;
}

}  // namespace pairlink
