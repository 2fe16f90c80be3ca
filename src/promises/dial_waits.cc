// Used from the module thread that starts a retrying dialer, NNG's pipe
// callbacks, the JavaScript thread's abort and the socket's close.
#include "promises/dial_waits.h"

#include "promises/async_socket.h"

namespace pairlink {

bool DialWaits::add(std::int32_t dialer, Operation* operation) {
  const std::lock_guard guard(lock_);
  // Checked under the lock closeAll() holds while it sets the flag, so an operation is either
  // refused here or in the list closeAll() returns, not stranded between them.
  if (closed_) return false;
  waiting_.emplace(dialer, operation);
  return true;
}

Operation* DialWaits::take(std::int32_t dialer) {
  const std::lock_guard guard(lock_);
  const auto found = waiting_.find(dialer);
  if (found == waiting_.end()) return nullptr;
  Operation* operation = found->second;
  // Found and erased under one lock: when a pipe and an abort race for dialer 7, the second gets
  // null and must not report.
  waiting_.erase(found);
  return operation;
}

std::vector<Operation*> DialWaits::closeAll() {
  const std::lock_guard guard(lock_);
  closed_ = true;
  std::vector<Operation*> all;
  all.reserve(waiting_.size());
  for (const auto& [dialer, operation] : waiting_) all.push_back(operation);
  waiting_.clear();
  return all;
}

std::unique_ptr<Completion> endpointSettled(AsyncSocket& socket, Operation* operation, int result,
                                            std::string detail) {
  auto item = std::make_unique<Completion>();
  // A shared reference, since deliverCompletion() uses the socket through the item later, on the
  // JavaScript thread.
  item->socket = socket.weak_from_this().lock();
  item->operation = operation;
  item->step = Completion::Step::Endpoint;
  item->result = result;
  item->detail = std::move(detail);
  return item;
}

}  // namespace pairlink
