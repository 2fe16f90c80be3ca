// Runs on NNG's threads: completions are built here and handed to the
// socket's queue; nothing here touches napi_env or a napi_value, and nothing
// touches an operation after its completion has been posted (the JavaScript
// thread may free it at once).
#include "promises/nng_callbacks.h"

#include "promises/async_socket.h"

namespace pairlink {

namespace {

std::unique_ptr<Completion> settled(std::shared_ptr<AsyncSocket> socket, Operation* operation,
                                    Completion::Step step, int result) {
  auto item = std::make_unique<Completion>();
  item->socket = std::move(socket);
  item->operation = operation;
  item->step = step;
  item->result = result;
  return item;
}

}  // namespace

void onReceiveFinished(void* arg) {
  auto* record = static_cast<AsyncSocket*>(arg);
  ServedList served;
  record->receives.finish(served);
  record->post(served);
}

void onSendFinished(void* arg) {
  auto* operation = static_cast<Operation*>(arg);
  AsyncSocket* record = operation->socket;
  const int result = nng_aio_result(operation->sendAio);
  if (result != 0) {
    // A message NNG did not take is still ours.
    NngMessage unsent(nng_aio_get_msg(operation->sendAio));
    nng_aio_set_msg(operation->sendAio, nullptr);
  }
  std::shared_ptr<AsyncSocket> socket = record->weak_from_this().lock();
  if (!socket) return;
  ServedList served;
  if (operation->kind == OperationKind::Request) {
    if (result == 0) {
      // The reply step now takes its turn; the receive queue reports it.
      // Otherwise an abort or the socket's close ended it while it was sending.
      const int queued = record->receives.markReady(operation->waiter, served);
      if (queued != 0) {
        record->post(settled(std::move(socket), operation, Completion::Step::Receive, queued));
      }
      record->post(served);
      return;
    }
    record->receives.withdraw(operation->waiter, served);
  }
  record->post(settled(std::move(socket), operation, Completion::Step::Send, result));
  record->post(served);
}

void onPipeEvent(nng_pipe pipe, nng_pipe_ev event, void* arg) {
  auto* record = static_cast<AsyncSocket*>(arg);
  const auto id = static_cast<std::uint32_t>(nng_pipe_id(pipe));
  std::shared_ptr<const PipeInfo> info = event == NNG_PIPE_EV_ADD_POST
                                             ? record->pipeRecords.remember(pipe)
                                             : record->pipeRecords.forget(id);
  {
    const std::lock_guard guard(record->pipeLock);
    if (event == NNG_PIPE_EV_ADD_POST) {
      record->attachedPipes.insert(id);
    } else if (record->attachedPipes.erase(id) == 0) {
      return;
    }
  }
  std::shared_ptr<AsyncSocket> socket = record->weak_from_this().lock();
  if (!socket) return;
  auto item = std::make_unique<Completion>();
  item->socket = std::move(socket);
  item->what = event == NNG_PIPE_EV_ADD_POST ? Completion::What::PeerAttached
                                             : Completion::What::PeerDetached;
  item->pipe = std::move(info);
  record->post(std::move(item));
  // A connect waiting for its dialer's first link has it now.
  if (event != NNG_PIPE_EV_ADD_POST) return;
  if (Operation* waiting = record->dialWaits.take(nng_dialer_id(nng_pipe_dialer(pipe)))) {
    record->post(endpointSettled(*record, waiting, 0));
  }
}

}  // namespace pairlink
