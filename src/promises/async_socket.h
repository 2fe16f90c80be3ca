// The native record of a pairlink/promises Socket: one pair1 socket with
// its pending operations, shared by the JavaScript object, the module's
// threads and the completions on their way back.
#pragma once

#include "addon/convert.h"
#include "promises/completion_queue.h"
#include "promises/endpoint_config.h"
#include "promises/module_threads.h"
#include "promises/operation.h"
#include "promises/receive_queue.h"
#include "socket/socket_core.h"
#include "socket/socket_options.h"

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pairlink {

class AsyncSocket : public std::enable_shared_from_this<AsyncSocket> {
 public:
  AsyncSocket(std::shared_ptr<SocketCore> socketCore, const SocketOptions& options,
              EndpointConfig endpointConfig);
  ~AsyncSocket();
  AsyncSocket(const AsyncSocket&) = delete;
  AsyncSocket& operator=(const AsyncSocket&) = delete;

  // JavaScript thread: the completion queue, the receive aio and the pipe
  // notifications; the record is usable once this succeeded.
  Result<void> open(napi_env env);

  // Fixed at construction, read from any thread.
  const std::shared_ptr<SocketCore> core;
  const SocketOptions options;  // as given, for the options getter
  const nng_duration sendTimeout;
  const nng_duration recvTimeout;
  const EndpointConfig endpoints;

  std::shared_ptr<CompletionQueue> queue;
  ReceiveQueue receives;
  nng_aio* trySendAio = nullptr;  // JavaScript thread; no callback
  ModuleThreads threads;

  // Any thread: hands `item` to the JavaScript thread, or frees it when the
  // environment is already gone.
  void post(std::unique_ptr<Completion> item);

  // The completion of a waiter the receive queue ended.
  std::unique_ptr<Completion> completionOf(const Served& served);

  // NNG threads and module threads: hands every served waiter to the
  // JavaScript thread, in order.
  void post(ServedList& served);

  // JavaScript thread: the latest message received, kept (when it is at
  // most kSpareMessageBytes) to carry the next send, as the blocking
  // request does; its memory is warm, where a new message's is not.
  // Dropped when the socket closes.
  void keepSpare(NngMessage message);
  NngMessage takeSpare();

  // JavaScript thread: hands `message` to NNG if it can take it now,
  // without waiting (the pipe is free); 0, or NNG's reason it could not, in
  // which case the message is still the caller's.
  int trySend(nng_msg* message);

  // Any thread; every path that ends the socket goes through here. Waiting
  // receives are ended first, then the core closes (idempotently) and NNG
  // ends the operations it holds with NNG_ECLOSED.
  void closeSocket();

  // NNG threads: peers whose attachment was announced, so a pipe that pair1
  // refused (it takes one peer at a time) is never announced as leaving.
  std::mutex pipeLock;
  std::unordered_set<std::uint32_t> attachedPipes;

  // JavaScript thread only.
  struct JsState {
    napi_ref owner = nullptr;  // the Socket object; strong while anything is pending
    unsigned pending = 0;      // operations, a running close included
    bool connected = false;
    bool closing = false;
    bool closed = false;
    bool tornDown = false;  // the environment is being torn down
    std::vector<napi_deferred> closeWaiters;
    std::unordered_set<Operation*> operations;
    std::unordered_map<std::uint64_t, Operation*> cancellable;
    NngMessage spare;
  } js;

  // JavaScript thread: an operation starts counting as pending; the first
  // one holds the event loop open and the Socket object alive.
  void begin(napi_env env, std::unique_ptr<Operation> operation);
  // JavaScript thread: a settled operation is freed; the last one lets go
  // of the loop and the object, and lets a finished close resolve.
  void finish(napi_env env, Operation* operation);
  void beginClose(napi_env env);
  void finishClose(napi_env env);

  // JavaScript thread, from the environment's cleanup hook: ends every NNG
  // operation and module thread before Node-API frees what they would touch.
  static void tearDown(void* self);
};

// The record napi_wrap attaches to the native object.
struct AsyncSocketHandle {
  static constexpr NativeClass kClass = NativeClass::AsyncSocket;
  std::shared_ptr<AsyncSocket> socket;
};

void finalizeAsyncSocketHandle(napi_env env, void* data, void* hint);

}  // namespace pairlink
