// The shared owner of one NNG pair1 socket.
#pragma once

#include "addon/addon_error.h"
#include "addon/messaging_error.h"
#include "socket/socket_options.h"

#include <nng/nng.h>

#include <expected>
#include <memory>
#include <string_view>

namespace pairlink {

// Closes its socket when the last share goes, on whichever thread that is.
// Closing earlier through the identifier (close(), the receive loop) leaves
// the record in place; NNG then answers the final close with NNG_ECLOSED.
class SocketCore {
 public:
  explicit SocketCore(nng_socket socket) : socket_(socket) {}
  ~SocketCore();
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;

  nng_socket socket() const { return socket_; }

  // Synchronous dial; a URL holding a NUL is never handed to NNG.
  std::expected<void, MessagingError> dial(std::string_view url) const;

 private:
  nng_socket socket_;
};

// nng_close that accepts 0 and NNG_ECLOSED and aborts on anything else: NNG
// gives no other result for a socket it opened.
void closeSocketOrAbort(nng_socket socket);

// A pair1 socket with the receive, then the send timeout applied.
Result<std::shared_ptr<SocketCore>> openPairSocket(const SocketOptions& options);

}  // namespace pairlink
