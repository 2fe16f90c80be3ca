// Settings a socket applies to every dialer and listener it creates, after
// creating it and before starting it. The one place where per-socket
// endpoint configuration goes.
#pragma once

#include "addon/messaging_error.h"

#include <nng/nng.h>

#include <expected>

namespace pairlink {

// Fixed when the socket is constructed; read by the module threads that
// create endpoints, so it is never changed afterwards.
struct EndpointConfig {};

std::expected<void, MessagingError> configureDialer(const EndpointConfig& config,
                                                    nng_dialer dialer);
std::expected<void, MessagingError> configureListener(const EndpointConfig& config,
                                                      nng_listener listener);

}  // namespace pairlink
