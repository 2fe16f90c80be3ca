// The shared owner of one NNG pair1 socket.
#pragma once

#include "core/failure.h"
#include "core/messaging_error.h"
#include "core/socket_options.h"

#include <nng/nng.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace pairlink {

// Closes its socket once: through close(), or when the last share goes, on
// whichever thread that is.
class SocketCore {
 public:
  explicit SocketCore(nng_socket socket);
  ~SocketCore();
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;

  nng_socket socket() const { return socket_; }

  // Hands NNG's pipe events (added before and after the protocol saw the
  // pipe, removed) on to `listener`: NNG keeps one callback per event and
  // this core needs them itself. Called before the socket dials or listens.
  void forwardPipeEvents(nng_pipe_cb listener, void* arg) {
    listener_ = listener;
    listenerArg_ = arg;
  }

  // Idempotent and safe from any thread: the first call closes the socket,
  // later calls (and the destructor) do nothing.
  void close();

  // Synchronous dial; a URL holding a NUL is never handed to NNG.
  std::expected<void, MessagingError> dial(std::string_view url);

 private:
  static void onPipeEvent(nng_pipe pipe, nng_pipe_ev event, void* self);

  nng_socket socket_;
  std::atomic<bool> closed_{false};
  nng_pipe_cb listener_ = nullptr;
  void* listenerArg_ = nullptr;
};

// What a socket that receives in the background (a subscription, the
// non-blocking socket) reads ahead of its consumer, so the pipe goes on
// reading while JavaScript works: at most as many messages as a Node.js
// object stream buffers, and at most this many bytes, since NNG's own
// receive buffer counts messages only and a peer's messages may each be as
// large as the receive bound. One message is always taken, however large,
// so the budget never stops a link. Beyond it a slow consumer holds the
// peer back (pair1's backpressure), and NNG's one message read past it is
// all that waits besides. What is read ahead when the socket closes is
// never delivered.
inline constexpr std::size_t kReadAheadMessages = 16;
inline constexpr std::size_t kDefaultReadAheadBytes = std::size_t{4} << 20;

// The largest message a socket takes unless told otherwise: without a
// bound NNG allocates whatever a peer's length header announces. 1 GiB is
// NNG's own default: it ends the absurd announcements (3 GiB,
// 2^63) at the header, and still carries every message that worked before,
// which matters because the blocking API offers no way to raise it.
inline constexpr std::size_t kDefaultRecvMaxSize = std::size_t{1} << 30;

enum class PairProtocol : std::uint8_t { Pair1, Pair0 };

// What a socket is opened as; the blocking API always takes the defaults.
struct PairSocketSettings {
  PairProtocol protocol = PairProtocol::Pair1;
  std::size_t recvMaxSize = kDefaultRecvMaxSize;  // 0: unbounded, as in NNG
};

// A pair socket with the receive bound, the receive timeout, then the send
// timeout applied.
CoreResult<std::shared_ptr<SocketCore>> openPairSocket(const SocketOptions& options,
                                                       const PairSocketSettings& settings = {});

}  // namespace pairlink
