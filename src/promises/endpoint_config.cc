#include "promises/endpoint_config.h"

namespace pairlink {

std::expected<void, MessagingError> configureDialer(const EndpointConfig&, nng_dialer) {
  return {};
}

std::expected<void, MessagingError> configureListener(const EndpointConfig&, nng_listener) {
  return {};
}

}  // namespace pairlink
