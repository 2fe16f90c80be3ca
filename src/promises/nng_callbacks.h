// Callbacks NNG runs on its own threads for a promises socket. None of them
// touches napi_env or a napi_value: they hand completions to the queue.
#pragma once

#include <nng/nng.h>

namespace pairlink {

// The socket's receive aio finished; `arg` is the AsyncSocket.
void onReceiveFinished(void* arg);

// An operation's send aio finished; `arg` is the Operation.
void onSendFinished(void* arg);

// A peer attached or left; `arg` is the AsyncSocket.
void onPipeEvent(nng_pipe pipe, nng_pipe_ev event, void* arg);

}  // namespace pairlink
