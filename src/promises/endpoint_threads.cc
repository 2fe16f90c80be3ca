// Runs on module threads: NNG's blocking calls, then one completion for the
// JavaScript thread. Nothing here touches napi_env or a napi_value.
#include "promises/endpoint_threads.h"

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

// Claims the endpoint for the operation unless an abort (or teardown) came
// first; from then on an abort closes it, which ends a blocking start.
template <typename Id>
bool publish(EndpointStart& endpoint, Id id, Id EndpointStart::*slot) {
  const std::lock_guard guard(endpoint.lock);
  if (endpoint.cancelled) return false;
  endpoint.*slot = id;
  endpoint.created = true;
  return true;
}

// "tcp://127.0.0.1:0" with the port the listener was given, for transports
// whose own URL keeps the 0 (WebSocket).
std::string withBoundPort(std::string url, int port) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos || port <= 0) return url;
  const std::size_t pathAt = url.find('/', scheme + 3);
  const std::size_t hostEnd = pathAt == std::string::npos ? url.size() : pathAt;
  const std::size_t colon = url.rfind(':', hostEnd);
  if (colon == std::string::npos || colon < scheme + 3 ||
      url.substr(colon, hostEnd - colon) != ":0") {
    return url;
  }
  return url.substr(0, colon + 1) + std::to_string(port) + url.substr(hostEnd);
}

std::string boundUrlOf(nng_listener listener, const std::string& given) {
  std::string url = given;
  char* reported = nullptr;
  if (nng_listener_get_string(listener, NNG_OPT_URL, &reported) == 0) {
    url = reported;
    nng_strfree(reported);
  }
  int port = 0;
  if (nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port) != 0) return url;
  return withBoundPort(url, port);
}

// Starts the dialer without waiting: NNG retries refused and unreachable
// attempts with its back-off, and the first pipe of this dialer (or an
// abort, or the close) settles the connect. The operation is registered
// before the start, so a link that comes at once is not missed; once
// registered, it is touched again only by whoever takes it back.
void startRetrying(const std::shared_ptr<AsyncSocket>& socket, Operation* operation,
                   nng_dialer dialer) {
  const std::int32_t id = nng_dialer_id(dialer);
  if (!socket->dialWaits.add(id, operation)) {
    nng_dialer_close(dialer);
    report(socket, operation, NNG_ECLOSED);
    return;
  }
  const int started = nng_dialer_start(dialer, NNG_FLAG_NONBLOCK);
  if (started == 0) return;
  if (socket->dialWaits.take(id) == operation) {
    nng_dialer_close(dialer);
    report(socket, operation, started);
  }
}

}  // namespace

void runDial(const std::shared_ptr<AsyncSocket>& socket, Operation* operation) {
  EndpointStart& endpoint = *operation->endpoint;
  nng_dialer dialer = NNG_DIALER_INITIALIZER;
  if (const int created =
          nng_dialer_create(&dialer, socket->core->socket(), operation->url.c_str());
      created != 0) {
    report(socket, operation, created);
    return;
  }
  if (!publish(endpoint, dialer, &EndpointStart::dialer)) {
    nng_dialer_close(dialer);
    report(socket, operation, NNG_ECANCELED);
    return;
  }
  int result = 0;
  std::string detail;
  if (auto configured = configureDialer(socket->endpoints, dialer, operation->url); !configured) {
    result = static_cast<int>(configured.error().code);
    detail = std::move(configured.error().detail);
  } else if (operation->retry) {
    startRetrying(socket, operation, dialer);
    return;
  } else {
    // Blocks until the first attempt has succeeded or failed; NNG redials
    // on its own after a successful start.
    result = nng_dialer_start(dialer, 0);
  }
  // A failed first attempt leaves no dialer behind, as a blocking connect does.
  if (result != 0) nng_dialer_close(dialer);
  report(socket, operation, result, {}, std::move(detail));
}

void runListen(const std::shared_ptr<AsyncSocket>& socket, Operation* operation) {
  EndpointStart& endpoint = *operation->endpoint;
  nng_listener listener = NNG_LISTENER_INITIALIZER;
  if (const int created =
          nng_listener_create(&listener, socket->core->socket(), operation->url.c_str());
      created != 0) {
    report(socket, operation, created);
    return;
  }
  if (!publish(endpoint, listener, &EndpointStart::listener)) {
    nng_listener_close(listener);
    report(socket, operation, NNG_ECANCELED);
    return;
  }
  int result = 0;
  std::string detail;
  if (auto configured = configureListener(socket->endpoints, listener, operation->url);
      !configured) {
    result = static_cast<int>(configured.error().code);
    detail = std::move(configured.error().detail);
  } else {
    result = nng_listener_start(listener, 0);
  }
  if (result != 0) {
    nng_listener_close(listener);
    report(socket, operation, result, {}, std::move(detail));
    return;
  }
  report(socket, operation, 0, boundUrlOf(listener, operation->url));
}

void runClose(const std::shared_ptr<AsyncSocket>& socket) {
  socket->closeSocket();
  auto item = std::make_unique<Completion>();
  item->socket = socket;
  item->what = Completion::What::Closed;
  socket->post(std::move(item));
}

}  // namespace pairlink
