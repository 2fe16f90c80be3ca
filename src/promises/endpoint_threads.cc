// Runs on module threads: NNG's blocking calls, then one completion for the
// JavaScript thread. Nothing here touches napi_env or a napi_value.
#include "promises/endpoint_threads.h"

#include "core/bound_url.h"
#include "promises/async_socket.h"

#include <cstdint>
#include <string>

namespace pairlink {

namespace {

void report(const std::shared_ptr<AsyncSocket>& socket, Operation* operation, int result,
            std::string boundUrl = {}, std::string detail = {}) {
  auto item = std::make_unique<Completion>();
  item->socket = socket;
  item->operation = operation;
  item->step = Completion::Step::Endpoint;
  item->result = result;
  item->boundUrl = std::move(boundUrl);
  item->detail = std::move(detail);
  socket->post(std::move(item));
}

// Transports without a port (ipc, inproc) have 0.
int boundPortOf(nng_listener listener) {
  int port = 0;
  if (nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port) != 0) port = 0;
  return port;
}

std::string boundUrlOf(nng_listener listener, const std::string& given, int port) {
  std::string url = given;
  char* reported = nullptr;
  if (nng_listener_get_string(listener, NNG_OPT_URL, &reported) == 0) {
    url = reported;
    nng_strfree(reported);
  }
  return dialableUrl(std::move(url), port);
}

// Starts the dialer without waiting: NNG retries refused and unreachable
// attempts with its back-off, and the first pipe of this dialer (or an
// abort, or the close) settles the connect. The operation is registered
// before the start, so a link that comes at once is not missed; once
// registered, it is touched again only by whoever takes it back.
void startRetrying(const std::shared_ptr<AsyncSocket>& socket, Operation* operation,
                   EndpointStart& endpoint) {
  const std::int32_t id = nng_dialer_id(endpoint.dialer);
  if (!socket->dialWaits.add(id, operation)) {
    // The socket is closing; its close ends the dialer.
    report(socket, operation, NNG_ECLOSED);
    return;
  }
  if (!socket->enterStart(endpoint)) {
    if (socket->dialWaits.take(id) == operation) report(socket, operation, NNG_ECANCELED);
    return;
  }
  const int started = nng_dialer_start(endpoint.dialer, NNG_FLAG_NONBLOCK);
  // An abort that came before the wait was registered found nothing to
  // settle: it is settled here.
  // Started without waiting: no link yet, so an abort may still close it.
  const bool aborted = socket->endpointStarted(endpoint, started != 0 ? started : NNG_EAGAIN);
  if (started == 0 && !aborted) return;
  // A link that came first settles the connect at its addition.
  if (started == 0 && !socket->claimDialerClose(endpoint)) return;
  if (socket->dialWaits.take(id) == operation) {
    socket->closeEndpoint(endpoint);
    report(socket, operation, started != 0 ? started : NNG_ECANCELED);
  }
}

}  // namespace

void runDial(const std::shared_ptr<AsyncSocket>& socket, Operation* operation) {
  // Shared, since an abort's thread may still hold it once this reported.
  const std::shared_ptr<EndpointStart> endpoint = operation->endpoint;
  nng_dialer dialer = NNG_DIALER_INITIALIZER;
  if (const int created =
          nng_dialer_create(&dialer, socket->core->socket(), operation->url.c_str());
      created != 0) {
    report(socket, operation, created);
    return;
  }
  endpoint->dialer = dialer;
  if (!socket->publishEndpoint(*endpoint)) {
    report(socket, operation, NNG_ECANCELED);
    return;
  }
  int result = 0;
  std::string detail;
  if (auto configured = configureDialer(socket->endpoints, dialer, operation->url); !configured) {
    result = static_cast<int>(configured.error().code);
    detail = std::move(configured.error().detail);
  } else if (operation->retry) {
    startRetrying(socket, operation, *endpoint);
    return;
  } else if (!socket->enterStart(*endpoint)) {
    report(socket, operation, NNG_ECANCELED);
    return;
  } else {
    socket->expectFirstLink(*endpoint);
    // Blocks until the first attempt has succeeded or failed; NNG redials
    // on its own after a successful start. A success is the transport's:
    // the first link's pipe events, all run by now, tell whether the
    // socket took it.
    result = nng_dialer_start(dialer, 0);
  }
  if (result == 0) {
    FirstLink first = socket->takeFirstLink(*endpoint);
    result = first.result;
    if (result != 0) detail = std::move(first.detail);
  }
  // A failed first attempt leaves no dialer behind, as a blocking connect
  // does. One that succeeded stands, even when an abort came meanwhile
  // (its link may already be reading); so does one whose redial after a
  // refused first link came up before the close, and the connect resolves.
  socket->endpointStarted(*endpoint, result);
  if (result != 0 && !socket->closeEndpoint(*endpoint)) {
    result = 0;
    detail.clear();
  }
  report(socket, operation, result, {}, std::move(detail));
}

void runListen(const std::shared_ptr<AsyncSocket>& socket, Operation* operation) {
  const std::shared_ptr<EndpointStart> endpoint = operation->endpoint;
  nng_listener listener = NNG_LISTENER_INITIALIZER;
  if (const int created =
          nng_listener_create(&listener, socket->core->socket(), operation->url.c_str());
      created != 0) {
    report(socket, operation, created);
    return;
  }
  endpoint->listener = listener;
  if (!socket->publishEndpoint(*endpoint)) {
    report(socket, operation, NNG_ECANCELED);
    return;
  }
  int result = 0;
  std::string detail;
  if (auto configured = configureListener(socket->endpoints, listener, operation->url);
      !configured) {
    result = static_cast<int>(configured.error().code);
    detail = std::move(configured.error().detail);
  } else if (!socket->enterStart(*endpoint)) {
    report(socket, operation, NNG_ECANCELED);
    return;
  } else {
    result = nng_listener_start(listener, 0);
  }
  socket->endpointStarted(*endpoint, result);
  if (result != 0) {
    socket->closeEndpoint(*endpoint);
    report(socket, operation, result, {}, std::move(detail));
    return;
  }
  const int port = boundPortOf(listener);
  report(socket, operation, 0, boundUrlOf(listener, operation->url, port));
}

void runClose(const std::shared_ptr<AsyncSocket>& socket) {
  socket->closeSocket();
  auto item = std::make_unique<Completion>();
  item->socket = socket;
  item->what = Completion::What::Closed;
  socket->post(std::move(item));
}

}  // namespace pairlink
