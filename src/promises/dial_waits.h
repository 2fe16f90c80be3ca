// The connects that wait for their dialer's first link (`retry`): the
// dialer was started without waiting, and whichever comes first of its
// first pipe, an abort or the socket's close settles the connect. Each
// taker gets the operation at most once, so exactly one of them reports it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pairlink {

class AsyncSocket;
struct Completion;
struct Operation;

// What became of the first link of a connect without retry, which its
// blocking dialer start does not tell: the start succeeds once the
// transport's handshake is done, also for a link the socket then refuses.
struct FirstLink {
  enum class Outcome : std::uint8_t {
    Pending,   // no pipe was made
    Admitted,  // let through to pair1, which has not started it
    Attached,  // pair1 started it: the link was up, if only for a moment
    Refused,   // turned away, `result` and `detail` say why
  };
  Outcome outcome = Outcome::Pending;
  // What the connect settles with: 0 (the link was up), NNG_EPROTO (the peer
  // speaks another protocol), NNG_EBUSY (the socket has a peer),
  // NNG_ECANCELED (an abort claimed the dialer first), NNG_ENOMEM.
  int result = 0;
  std::string detail;      // for the message: "the peer speaks pair0, not pair1"
  std::uint32_t pipe = 0;  // Admitted: the pipe's id
};

class DialWaits {
 public:
  DialWaits() = default;
  DialWaits(const DialWaits&) = delete;
  DialWaits& operator=(const DialWaits&) = delete;

  // Module thread, before the dialer starts. False once the socket closed:
  // the operation is still the caller's to report.
  bool add(std::int32_t dialer, Operation* operation);

  // Any thread: the operation waiting on `dialer`, no longer waiting, or
  // null when it is not (or no longer) there.
  Operation* take(std::int32_t dialer);

  // The socket's close: every waiting operation, and no more from now on.
  std::vector<Operation*> closeAll();

 private:
  std::mutex lock_;
  bool closed_ = false;
  std::unordered_map<std::int32_t, Operation*> waiting_;
};

// Any thread: the completion that settles a connect `socket` took from its
// waits, with NNG's result (0: the first link is up) and why, if known.
std::unique_ptr<Completion> endpointSettled(AsyncSocket& socket, Operation* operation, int result,
                                            std::string detail = {});

}  // namespace pairlink
