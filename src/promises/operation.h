// The records of pending operations and of what comes back for them.
#pragma once

#include "promises/receive_into.h"
#include "promises/receive_queue.h"
#include "socket/nng_message.h"

#include <nng/nng.h>
#include <node_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace pairlink {

class AsyncSocket;

enum class OperationKind : std::uint8_t { Connect, Listen, Send, Receive, Request, Next, Close };

// The dialer or listener a connect or listen works on. Created and started
// on a module thread; an abort on the JavaScript thread closes it.
struct EndpointStart {
  std::mutex lock;
  bool cancelled = false;
  bool created = false;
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

  nng_aio* sendAio = nullptr;  // send, request
  ReceiveWaiter waiter;        // receive, request, next
  IntoTarget into;             // receive, request: the caller's memory, if given
  std::string url;             // connect, listen: quoted in messages
  std::unique_ptr<EndpointStart> endpoint;
};

// What a finished step hands to the JavaScript thread. Owns its message.
struct Completion {
  enum class What : std::uint8_t { Settled, PeerAttached, PeerDetached, Closed };
  enum class Step : std::uint8_t { Send, Receive, Endpoint };

  std::shared_ptr<AsyncSocket> socket;
  What what = What::Settled;
  Operation* operation = nullptr;
  Step step = Step::Send;
  int result = 0;
  NngMessage message;
  std::string boundUrl;  // listen
  std::string detail;    // connect, listen: why the endpoint's configuration failed
};

}  // namespace pairlink
