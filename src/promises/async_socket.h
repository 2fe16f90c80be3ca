// The native record of a pairlink/promises Socket: one pair1 socket with
// its pending operations, shared by the JavaScript object, the module's
// threads and the completions on their way back.
#pragma once

#include "addon/completion_queue.h"
#include "addon/convert.h"
#include "addon/socket_options_reader.h"
#include "core/pipe_info.h"
#include "core/socket_core.h"
#include "promises/dial_waits.h"
#include "promises/endpoint_config.h"
#include "promises/module_threads.h"
#include "promises/operation.h"
#include "promises/receive_queue.h"

#include <node_api.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
  NngAio trySendAio;  // JavaScript thread; no callback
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

  // Any thread; every path that ends the socket goes through here, and a
  // second call waits for the first. In order: waiting receives are ended,
  // endpoint starts are refused and a WebSocket dial in its first attempt
  // is let finish, every aio of ours is stopped (so no expiry or cancel of
  // NNG's can run into the socket while it is freed), and then the core
  // closes, which ends the rest with NNG_ECLOSED.
  void closeSocket();

  // JavaScript thread: a send aio starts; closeSocket() stops it first.
  void trackSendAio(const std::shared_ptr<nng_aio>& aio);

  // Module threads: claims `endpoint` for the dialer or listener just
  // created in it. False when an abort or the socket's close came first;
  // the endpoint, never started, is then closed here or left to the
  // socket's close.
  bool publishEndpoint(EndpointStart& endpoint);
  // Module threads, just before a dialer's start: false when an abort or
  // the socket's close came first (the dialer is then closed, or left to
  // the socket's close, and is not to be started).
  bool enterStart(EndpointStart& endpoint);
  // Module threads: the first attempt is over, with NNG's `result`;
  // whether an abort came meanwhile.
  bool endpointStarted(EndpointStart& endpoint, int result);
  // JavaScript thread: an abort. True when the endpoint is now to be closed
  // (off this thread: a close waits for NNG's dial callbacks).
  bool cancelEndpoint(EndpointStart& endpoint);
  // Any thread: closes the endpoint once, unless the socket's close has
  // taken over (nng_dialer_close meeting nng_close would end the dialer
  // twice). Never for a dialer whose link came first (claimDialerClose):
  // false then, the dialer stands.
  bool closeEndpoint(EndpointStart& endpoint);
  // Any thread, before an abort closes a dialer: false when a link of the
  // dialer was admitted first. Once it is true, every later link of the
  // dialer is turned away before pair1 reads from it: closing a dialer
  // closes its link, and an abort does not undo a link that is up.
  // `deferred`: a retrying connect's abort that found a link admitted
  // takes effect should that link go before it attached (pair1 refused
  // it), so the connect still ends as aborted.
  bool claimDialerClose(const EndpointStart& endpoint, bool deferred = false);
  // Module threads, a connect without retry, just before its dialer's
  // blocking start: the pipe events record what becomes of its first link,
  // which the start cannot tell (it succeeds for a link pair1 refuses).
  void expectFirstLink(const EndpointStart& endpoint);
  // Module threads, once that start succeeded: what became of the first
  // link, with the result the connect settles with (see FirstLink). Once
  // the link was up, no abort closes the dialer.
  FirstLink takeFirstLink(const EndpointStart& endpoint);

  // NNG threads: the pipe events of the socket. A pipe is announced as
  // attached once and as detached once, in that order, even when NNG
  // reports its removal first; a second peer, and a peer of another
  // protocol, are turned away before pair1 sees them and announced as
  // dropped instead.
  void pipeEvent(nng_pipe pipe, nng_pipe_ev event);

  PipeRecords pipeRecords;  // what the connect and disconnect events carry
  DialWaits dialWaits;      // retrying connects before their first link

  // JavaScript thread only: what the members, delivery and the close ask
  // of the socket's JavaScript state, which no other file edits.
  bool closing() const { return js_.closing; }
  bool closed() const { return js_.closed; }
  bool connected() const { return js_.connected; }
  // A link came or went; a closed socket keeps what it last reported.
  void noteLink(bool attached) { js_.connected = attached; }
  // The close is over and nothing else is pending: close() resolves at once.
  bool closeSettled() const { return js_.closed && js_.pending == 0; }
  // `deferred` resolves once the close is over; false when this call is
  // the first, which then begins the close.
  bool awaitClose(napi_deferred deferred) {
    js_.closeWaiters.push_back(deferred);
    return js_.closing;
  }
  // The Socket object, referenced weakly while idle.
  Result<void> holdOwner(napi_env env, napi_value object);
  void dropOwner(napi_env env);
  // The Socket object, or null once it was collected.
  napi_value ownerValue(napi_env env) const;
  // The running operation with the cancel id, or null.
  Operation* findCancellable(std::uint64_t id) const;
  // Served receives settle by serial: true when `item` came before its turn
  // and is now held until the earlier ones have settled.
  bool holdUntilTurn(std::unique_ptr<Completion>& item);
  // The receive in turn has been served: the next serial's turn comes.
  void advanceTurn() { ++js_.nextServed; }
  // The held receive whose turn it is, or null.
  std::unique_ptr<Completion> takeTurn();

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

 private:
  friend void finalizeAsyncSocketHandle(napi_env env, void* data, void* hint);
  // The last pending operation lets go of the loop and the object.
  static void letGo(napi_env env, AsyncSocket& socket);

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
    // Served receives settle by serial; one that arrived before an earlier
    // one waits here.
    std::uint64_t nextServed = 1;
    std::map<std::uint64_t, std::unique_ptr<Completion>> heldReceives;
    NngMessage spare;
  } js_;

  void announcePeer(Completion::What what, std::shared_ptr<const PipeInfo> info);

  std::mutex closeLock_;  // one closeSocket() at a time

  std::mutex aioLock_;
  std::vector<std::weak_ptr<nng_aio>> sendAios_;

  std::mutex endpointLock_;
  std::condition_variable endpointIdle_;
  bool endpointsRefused_ = false;         // the close began: no start from now on
  bool endpointsFrozen_ = false;          // nng_close owns every endpoint now
  std::vector<EndpointStart*> starting_;  // endpoints inside their NNG start
  bool startSettledLocked(const EndpointStart& endpoint) const;

  enum class PipeState : std::uint8_t { Admitted, Attached, RemovedFirst, TurnedAway };
  std::uint16_t peerProtocol_ = 0;  // what a peer must announce; set by open()
  std::mutex pipeLock_;
  std::unordered_map<std::uint32_t, PipeState> pipes_;
  std::uint32_t admitted_ = 0;  // the one pipe let through to pair1, or 0
  // Dialers with a link admitted (to the pipe's id), and dialers an abort
  // is closing: a dialer is in one of them at most (claimDialerClose). An
  // entry goes once its dialer is closed.
  std::unordered_map<std::int32_t, std::uint32_t> linkedDialers_;
  std::unordered_set<std::int32_t> closingDialers_;
  std::unordered_set<std::int32_t> abortsDeferred_;  // their link may yet go
  // Connects without retry in their blocking start, by dialer.
  std::unordered_map<std::int32_t, FirstLink> firstLinks_;
  void forgetDialer(std::int32_t dialer);
  void closeEndpointLocked(EndpointStart& endpoint);
  // NNG's reaper: a deferred abort whose link went before it attached.
  void settleDeferredAbort(std::int32_t dialer);
  // NNG threads: a connect taken from its waits ends with `result`; its
  // dialer is closed first, on a module thread.
  void settleTaken(Operation* waiting, int result, std::string detail = {});
};

// The record napi_wrap attaches to the native object.
struct AsyncSocketHandle {
  static constexpr NativeClass kClass = NativeClass::AsyncSocket;
  std::shared_ptr<AsyncSocket> socket;
};

void finalizeAsyncSocketHandle(napi_env env, void* data, void* hint);

}  // namespace pairlink
