// What the connect and disconnect events tell about a link: its transport
// and the addresses of both ends, read from the pipe when it is added and
// kept by pipe id until it is removed, so both events carry the same record.
#pragma once

#include <nng/nng.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pairlink {

struct PipeInfo {
  std::uint32_t id = 0;
  std::string transport;      // "tcp", "ipc", "ws", "tls+tcp", "wss", "inproc", "abstract"
  std::string remoteAddress;  // an IP address, or the ipc path / inproc name
  std::optional<std::uint16_t> remotePort;
  std::string localAddress;
  std::optional<std::uint16_t> localPort;
  std::optional<std::uint64_t> remotePid;  // ipc, where the system tells
  // Why the socket turned the peer away, or why the link closed, where the
  // module knows; empty otherwise.
  std::string reason;
  std::string peerProtocol;  // the protocol a peer turned away for it speaks
};

// NNG threads: the record of a pipe that was just added.
PipeInfo readPipeInfo(nng_pipe pipe);

// NNG threads, in the pipe callbacks: the protocol number the peer
// announced in its SP header, or none where NNG does not say.
std::optional<std::uint16_t> peerProtocolOf(nng_pipe pipe);

// NNG threads, in the removal callback: the error that ended the pipe's
// connection as its transport reported it (NNG_EMSGSIZE for a message over
// the receive bound), 0 for none.
int pipeErrorOf(nng_pipe pipe);

// The name of an SP protocol number, as the module's options name pair0
// and pair1 ("pair0", "req0", ...), or "protocol <number>" for one NNG
// does not define.
std::string protocolName(std::uint16_t number);

// The records of the pipes a socket announced; any thread.
class PipeRecords {
 public:
  PipeRecords() = default;
  PipeRecords(const PipeRecords&) = delete;
  PipeRecords& operator=(const PipeRecords&) = delete;

  // Reads and keeps the record of a pipe just added.
  std::shared_ptr<const PipeInfo> remember(nng_pipe pipe);
  // The record of a pipe being removed, no longer kept; null for a pipe
  // that was never announced.
  std::shared_ptr<const PipeInfo> forget(std::uint32_t id);

 private:
  std::mutex lock_;
  std::unordered_map<std::uint32_t, std::shared_ptr<const PipeInfo>> records_;
};

}  // namespace pairlink
