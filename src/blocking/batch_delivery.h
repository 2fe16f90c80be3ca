// Delivery of a subscription's messages to its callback, on the JavaScript
// thread.
#pragma once

#include <node_api.h>

namespace pairlink {

// The call_js callback of the thread-safe function; `data` is a
// DeliveryBatch*. A null env means the queue is being emptied during
// teardown, after the finalizer ran: the batch is only freed.
void deliverMessages(napi_env env, napi_value callback, void* context, void* data);

}  // namespace pairlink
