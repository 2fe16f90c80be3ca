// Runs on NNG's threads, in the socket's pipe callbacks, and on the module
// thread of a connect that reads what they recorded of its first link: the
// pipe state of a promises socket, kept under its pipe lock. Nothing here
// touches napi_env or a napi_value.
#include "promises/async_socket.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pairlink {

namespace {

// Why a peer of another protocol is turned away, for the rejection of a
// connect it decides: "the peer speaks pair0, not pair1".
std::string mismatchDetail(std::uint16_t peer, std::uint16_t expected) {
  return "the peer speaks " + protocolName(peer) + ", not " + protocolName(expected);
}

constexpr std::string_view kBusyDetail = "this socket already has a peer";

// What the drop event tells of a peer turned away.
std::shared_ptr<const PipeInfo> droppedRecord(nng_pipe pipe, std::string reason,
                                              std::optional<std::uint16_t> peer) {
  PipeInfo info = readPipeInfo(pipe);
  info.reason = std::move(reason);
  if (peer) info.peerProtocol = protocolName(*peer);
  return std::make_shared<const PipeInfo>(std::move(info));
}

}  // namespace

void AsyncSocket::pipeEvent(nng_pipe pipe, nng_pipe_ev event) {
  const auto id = static_cast<std::uint32_t>(nng_pipe_id(pipe));
  const std::int32_t dialer = nng_dialer_id(nng_pipe_dialer(pipe));
  bool turnAway = false;
  bool abortNow = false;
  // A connect waiting for its dialer's link whose peer speaks another
  // protocol, and why it ends.
  Operation* refused = nullptr;
  std::string refusal;
  {
    // Announced under the lock, so the leaving of one peer is always
    // posted before the arrival of the next.
    const std::lock_guard guard(pipeLock_);
    switch (event) {
      case NNG_PIPE_EV_ADD_PRE: {
        // pair1 takes one peer at a time and would refuse a second one
        // later, keeping its connection open meanwhile, and it refuses a
        // peer of another protocol right after this event, saying nothing;
        // both are turned away now, and reported. A link of a dialer that
        // an abort is closing is refused too: pair1 has not begun to read
        // from it yet.
        const bool aborting = dialer > 0 && closingDialers_.contains(dialer);
        const std::optional<std::uint16_t> peer = peerProtocolOf(pipe);
        const bool mismatch = peer && *peer != peerProtocol_;
        const bool busy = admitted_ != 0;
        turnAway = aborting || mismatch || busy;
        const auto first = firstLinks_.find(dialer);
        const bool deciding =
            first != firstLinks_.end() && first->second.outcome == FirstLink::Outcome::Pending;
        if (!turnAway) {
          admitted_ = id;
          if (dialer > 0) linkedDialers_[dialer] = id;
          if (deciding) first->second = FirstLink{FirstLink::Outcome::Admitted, 0, {}, id};
        }
        pipes_[id] = turnAway ? PipeState::TurnedAway : PipeState::Admitted;
        if (aborting || !turnAway) break;
        announcePeer(Completion::What::PeerDropped,
                     droppedRecord(pipe, mismatch ? "protocol" : "busy", peer));
        if (dialer <= 0) break;
        const int result = mismatch ? NNG_EPROTO : NNG_EBUSY;
        std::string detail =
            mismatch ? mismatchDetail(*peer, peerProtocol_) : std::string(kBusyDetail);
        // The first attempt of a connect without retry decides it; a
        // retrying connect ends when its peer speaks another protocol,
        // which no retry can change, but waits on while the socket is busy.
        if (deciding) {
          first->second = FirstLink{FirstLink::Outcome::Refused, result, std::move(detail), 0};
        } else if (mismatch) {
          refused = dialWaits.take(dialer);
          refusal = std::move(detail);
        }
        break;
      }
      case NNG_PIPE_EV_ADD_POST: {
        // pair1 started the pipe: a connect without retry whose first link
        // this is has had its link, even if it is gone already. Found by
        // the pipe: once the removal has been reported, NNG no longer
        // knows the pipe's dialer.
        for (auto& [owner, first] : firstLinks_) {
          if (first.outcome == FirstLink::Outcome::Admitted && first.pipe == id) {
            first.outcome = FirstLink::Outcome::Attached;
          }
        }
        const auto found = pipes_.find(id);
        if (found == pipes_.end() || found->second != PipeState::Admitted) {
          // Removed before its addition was reported: neither is announced.
          if (found != pipes_.end()) pipes_.erase(found);
          return;
        }
        found->second = PipeState::Attached;
        announcePeer(Completion::What::PeerAttached, pipeRecords.remember(pipe));
        // A connect waiting for its dialer's first link has it now, and an
        // abort deferred behind that link has lost to it.
        if (dialer > 0) abortsDeferred_.erase(dialer);
        if (Operation* waiting = dialWaits.take(dialer)) {
          post(endpointSettled(*this, waiting, 0));
        }
        return;
      }
      case NNG_PIPE_EV_REM_POST: {
        if (admitted_ == id) admitted_ = 0;
        const auto found = pipes_.find(id);
        if (found == pipes_.end()) return;
        if (found->second == PipeState::Admitted) {
          // Its ADD_POST may still be on its way: it finds this mark. The
          // link never attached (pair1 refused it, or it closed at once),
          // so an abort may close its dialer again.
          found->second = PipeState::RemovedFirst;
          if (const auto link = linkedDialers_.find(dialer);
              dialer > 0 && link != linkedDialers_.end() && link->second == id) {
            linkedDialers_.erase(link);
            abortNow = abortsDeferred_.erase(dialer) > 0;
            if (abortNow) closingDialers_.insert(dialer);
          }
          break;
        }
        if (found->second == PipeState::Attached) {
          std::shared_ptr<const PipeInfo> record = pipeRecords.forget(id);
          // The transport closed the link for a message over recvMaxSize.
          if (record && pipeErrorOf(pipe) == NNG_EMSGSIZE) {
            auto closedFor = std::make_shared<PipeInfo>(*record);
            closedFor->reason = "messageTooLarge";
            record = std::move(closedFor);
          }
          announcePeer(Completion::What::PeerDetached, std::move(record));
        }
        pipes_.erase(found);
        return;
      }
      default: return;
    }
  }
  // NNG runs no pipe callback from inside nng_pipe_close: the removal
  // comes later, from its reaper.
  if (turnAway) nng_pipe_close(pipe);
  if (abortNow) settleDeferredAbort(dialer);
  if (refused != nullptr) settleTaken(refused, NNG_EPROTO, std::move(refusal));
}

void AsyncSocket::announcePeer(Completion::What what, std::shared_ptr<const PipeInfo> info) {
  std::shared_ptr<AsyncSocket> socket = weak_from_this().lock();
  if (!socket) return;
  auto item = std::make_unique<Completion>();
  item->socket = std::move(socket);
  item->what = what;
  item->pipe = std::move(info);
  post(std::move(item));
}

void AsyncSocket::expectFirstLink(const EndpointStart& endpoint) {
  const std::lock_guard guard(pipeLock_);
  firstLinks_.insert_or_assign(nng_dialer_id(endpoint.dialer), FirstLink{});
}

FirstLink AsyncSocket::takeFirstLink(const EndpointStart& endpoint) {
  const std::int32_t dialer = nng_dialer_id(endpoint.dialer);
  const std::lock_guard guard(pipeLock_);
  FirstLink first;
  if (auto node = firstLinks_.extract(dialer)) first = std::move(node.mapped());
  // An abort that claimed the dialer first turned its link away.
  if (closingDialers_.contains(dialer)) {
    first.result = NNG_ECANCELED;
    return first;
  }
  switch (first.outcome) {
    case FirstLink::Outcome::Attached:
      // No abort closes the dialer from now on.
      linkedDialers_.try_emplace(dialer, 0);
      first.result = 0;
      return first;
    case FirstLink::Outcome::Admitted:
      // pair1 refused it: it still held the socket's previous link, which
      // had only just gone.
      first.result = NNG_EBUSY;
      first.detail = kBusyDetail;
      return first;
    case FirstLink::Outcome::Pending:
      // NNG made no pipe of the connection, which only running out of
      // memory does; the dialer does not redial then.
      first.result = NNG_ENOMEM;
      return first;
    case FirstLink::Outcome::Refused: return first;
  }
  return first;
}

void AsyncSocket::settleDeferredAbort(std::int32_t dialer) {
  // Whoever takes the wait settles the connect: a close may have taken it,
  // and then closes the dialer too.
  Operation* waiting = dialWaits.take(dialer);
  if (waiting == nullptr) {
    const std::lock_guard guard(pipeLock_);
    closingDialers_.erase(dialer);
    return;
  }
  settleTaken(waiting, NNG_ECANCELED);
}

void AsyncSocket::settleTaken(Operation* waiting, int result, std::string detail) {
  std::shared_ptr<AsyncSocket> self = weak_from_this().lock();
  if (!self) return;
  const std::shared_ptr<EndpointStart> endpoint = waiting->endpoint;
  // Off NNG's threads: closing a dialer waits for its connect callbacks.
  auto started = threads.start([self, waiting, endpoint, result, detail] {
    self->closeEndpoint(*endpoint);
    self->post(endpointSettled(*self, waiting, result, detail));
  });
  // No thread could start: the connect ends all the same, and the dialer
  // is left to the socket's close.
  if (!started) post(endpointSettled(*this, waiting, result, std::move(detail)));
}

}  // namespace pairlink
