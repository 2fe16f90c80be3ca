// The blocking steps of a promises socket, each run on a module thread.
#pragma once

#include <memory>

namespace pairlink {

class AsyncSocket;
struct Operation;

// Creates a dialer for the operation's URL, configures it and starts it,
// waiting for the first attempt's result.
void runDial(const std::shared_ptr<AsyncSocket>& socket, Operation* operation);

// Creates, configures and starts a listener; reports the URL as bound.
void runListen(const std::shared_ptr<AsyncSocket>& socket, Operation* operation);

// Closes the socket; NNG ends every operation still pending on it.
void runClose(const std::shared_ptr<AsyncSocket>& socket);

}  // namespace pairlink
