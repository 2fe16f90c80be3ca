// The records of pending operations and of what comes back for them.
#pragma once

#include "core/nng_message.h"
#include "core/pipe_info.h"
#include "promises/receive_into.h"
#include "promises/receive_queue.h"

#include <nng/nng.h>
#include <node_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pairlink {

class AsyncSocket;

enum class OperationKind : std::uint8_t { Connect, Listen, Send, Receive, Request, Next, Close };

// The dialer or listener a connect or listen works on. Created and started
// on a module thread; every field is read and written under the socket
// record's endpoint lock (AsyncSocket::publishEndpoint and its neighbours),
// and the record is shared, so a thread an abort starts may outlive the
// operation.
struct EndpointStart {
  bool isDialer = true;
  bool cancelled = false;  // an abort asked for it
  bool created = false;    // the id below is NNG's
  bool closed = false;     // closed once, by whoever came first
  // The start succeeded: a link may be up and reading, and closing the
  // endpoint would close it in the middle of a message; an abort that
  // comes now finds the work done.
  bool linked = false;
  nng_dialer dialer = NNG_DIALER_INITIALIZER;
  nng_listener listener = NNG_LISTENER_INITIALIZER;
};

// One pending promise. Created, settled and freed on the JavaScript thread;
// NNG's threads and the module's threads only reach it through the aio or
// the endpoint record while it is pending. Its destructor calls no
// Node-API function, so it may run wherever the socket record ends.
struct Operation {
  Operation(AsyncSocket& owner, OperationKind what, std::uint64_t cancelId)
      : socket(&owner), kind(what), id(cancelId) {}
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  AsyncSocket* socket;
  OperationKind kind;
  std::uint64_t id;  // the id an abort names it by; 0 without a signal
  napi_deferred deferred = nullptr;
  napi_ref abortReason = nullptr;  // set once an abort asked to cancel it

  // send, request. Shared with the socket record, which stops it before the
  // socket closes; NNG calls back with this operation as its argument only
  // while the operation is pending.
  std::shared_ptr<nng_aio> sendAio;
  ReceiveWaiter waiter;  // receive, request, next
  IntoTarget into;       // receive, request: the caller's memory, if given
  std::string url;       // connect, listen: quoted in messages
  bool retry = false;    // connect: settles at the dialer's first link
  std::shared_ptr<EndpointStart> endpoint;
};

// What a finished step hands to the JavaScript thread. Owns its message.
struct Completion {
  enum class What : std::uint8_t { Settled, PeerAttached, PeerDetached, PeerDropped, Closed };
  enum class Step : std::uint8_t { Send, Receive, Endpoint };

  std::shared_ptr<AsyncSocket> socket;
  What what = What::Settled;
  Operation* operation = nullptr;
  Step step = Step::Send;
  int result = 0;
  // A receive the queue served: its serial, by which the JavaScript thread
  // settles receives in the order they were served; 0 for anything else.
  std::uint64_t servedSerial = 0;
  NngMessage message;
  std::string boundUrl;                  // listen
  std::string detail;                    // connect, listen: why the endpoint failed, if known
  std::shared_ptr<const PipeInfo> pipe;  // PeerAttached, PeerDetached, PeerDropped
};

}  // namespace pairlink
