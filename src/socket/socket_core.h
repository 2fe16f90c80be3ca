// The shared owner of one NNG pair1 socket.
#pragma once

#include "addon/addon_error.h"
#include "addon/messaging_error.h"
#include "socket/socket_options.h"

#include <nng/nng.h>

#include <atomic>
#include <expected>
#include <memory>
#include <string_view>

namespace pairlink {

// Closes its socket once: through close(), or when the last share goes, on
// whichever thread that is.
class SocketCore {
 public:
  explicit SocketCore(nng_socket socket) : socket_(socket) {}
  ~SocketCore();
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;

  nng_socket socket() const { return socket_; }

  // Idempotent and safe from any thread: the first call closes the socket,
  // later calls (and the destructor) do nothing.
  void close();

  // Synchronous dial; a URL holding a NUL is never handed to NNG.
  std::expected<void, MessagingError> dial(std::string_view url) const;

 private:
  nng_socket socket_;
  std::atomic<bool> closed_{false};
};

// A pair1 socket with the receive, then the send timeout applied.
Result<std::shared_ptr<SocketCore>> openPairSocket(const SocketOptions& options);

}  // namespace pairlink
