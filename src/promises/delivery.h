// The JavaScript thread's side of the completion queue.
#pragma once

#include "addon/addon_error.h"
#include "core/nng_message.h"

#include <node_api.h>

#include <memory>

namespace pairlink {

// The call_js callback of a socket's thread-safe function; `data` is a
// Completion. A null env means the queue is being emptied during teardown:
// the item is only freed.
void deliverCompletion(napi_env env, napi_value callback, void* context, void* data);

class AsyncSocket;
struct Completion;
struct Operation;

// Rejects an operation that an abort took out before NNG worked on it, and
// frees it.
void settleAborted(napi_env env, AsyncSocket& socket, Operation& operation);

// JavaScript thread: settles what a completion reports right away, as the
// queue's delivery would.
void settleNow(napi_env env, std::unique_ptr<Completion> item);

// The body of a received message, copied into a new Buffer that V8 owns,
// at every size: V8 frees such Buffers in scavenges, where a Buffer over the
// message itself (an external one) waits for a full collection, so a loop
// of 1 MiB requests held twice the memory that way, and lost the message
// that carries the next send.
Result<napi_value> messageBuffer(napi_env env, nng_msg* message);

// What one step of the async iterator resolves with: { value, done }.
Result<napi_value> iteratorResult(napi_env env, napi_value value, bool done);

// Settles a promise with an error record (a pending JavaScript exception
// included) instead of raising it.
void rejectWith(napi_env env, napi_deferred deferred, AddonError error);

}  // namespace pairlink
