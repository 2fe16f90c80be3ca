// Runs on NNG's threads, in the pipe callbacks: reads a pipe's options.
#include "core/pipe_info.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace pairlink {

namespace {

struct InetText {
  std::string address;  // as inet_ntop writes it
  std::uint16_t port = 0;
};

// An IPv4 or IPv6 address of NNG's as text and port; none for any other.
std::optional<InetText> inetText(const nng_sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.s_family == NNG_AF_INET &&
      inet_ntop(AF_INET, &address.s_in.sa_addr, text, sizeof text) != nullptr) {
    return InetText{text, ntohs(address.s_in.sa_port)};
  }
  if (address.s_family == NNG_AF_INET6 &&
      inet_ntop(AF_INET6, address.s_in6.sa_addr, text, sizeof text) != nullptr) {
    return InetText{text, ntohs(address.s_in6.sa_port)};
  }
  return std::nullopt;
}

// "tls+tcp4://host:port" -> "tls+tcp": the address family a URL may pin is
// visible in the address itself.
std::string transportOf(std::string_view url) {
  std::string_view scheme = url.substr(0, url.find("://"));
  if (scheme.ends_with('4') || scheme.ends_with('6')) scheme.remove_suffix(1);
  return std::string(scheme);
}

// The URL of the endpoint that made the pipe.
std::string urlOf(nng_pipe pipe) {
  char* url = nullptr;
  int got = NNG_ENOENT;
  if (const nng_dialer dialer = nng_pipe_dialer(pipe); nng_dialer_id(dialer) > 0) {
    got = nng_dialer_get_string(dialer, NNG_OPT_URL, &url);
  } else if (const nng_listener listener = nng_pipe_listener(pipe); nng_listener_id(listener) > 0) {
    got = nng_listener_get_string(listener, NNG_OPT_URL, &url);
  }
  if (got != 0) return {};
  std::string text(url);
  nng_strfree(url);
  return text;
}

void readAddress(nng_pipe pipe, const char* option, std::string& address,
                 std::optional<std::uint16_t>& port) {
  nng_sockaddr sa{};
  if (nng_pipe_get_addr(pipe, option, &sa) != 0) return;
  switch (sa.s_family) {
    case NNG_AF_INET:
    case NNG_AF_INET6:
      if (const std::optional<InetText> text = inetText(sa)) {
        address = text->address;
        port = text->port;
      }
      return;
    case NNG_AF_IPC:
      address.assign(sa.s_ipc.sa_path, strnlen(sa.s_ipc.sa_path, sizeof(sa.s_ipc.sa_path)));
      return;
    case NNG_AF_INPROC: {
      // NNG names an inproc address by its whole URL; the record gives the
      // name alone, as it gives an ipc path without its scheme.
      std::string_view name(sa.s_inproc.sa_name,
                            strnlen(sa.s_inproc.sa_name, sizeof(sa.s_inproc.sa_name)));
      if (name.starts_with("inproc://")) name.remove_prefix(sizeof("inproc://") - 1);
      address = name;
      return;
    }
    case NNG_AF_ABSTRACT:
      address.assign(reinterpret_cast<const char*>(sa.s_abstract.sa_name),
                     std::min<std::size_t>(sa.s_abstract.sa_len, sizeof(sa.s_abstract.sa_name)));
      return;
    default: return;
  }
}

}  // namespace

PipeInfo readPipeInfo(nng_pipe pipe) {
  PipeInfo info;
  info.id = static_cast<std::uint32_t>(nng_pipe_id(pipe));
  info.transport = transportOf(urlOf(pipe));
  readAddress(pipe, NNG_OPT_REMADDR, info.remoteAddress, info.remotePort);
  readAddress(pipe, NNG_OPT_LOCADDR, info.localAddress, info.localPort);
  if (info.transport == "ipc" || info.transport == "abstract") {
    std::uint64_t pid = 0;
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &pid) == 0) info.remotePid = pid;
  }
  return info;
}

std::optional<std::uint16_t> peerProtocolOf(nng_pipe pipe) {
  int peer = 0;
  if (nng_pipe_get_int(pipe, NNG_OPT_PEER, &peer) != 0 || peer < 0 || peer > 0xffff) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(peer);
}

int pipeErrorOf(nng_pipe pipe) {
  int error = 0;
  if (nng_pipe_get_int(pipe, NNG_OPT_PIPE_ERROR, &error) != 0) return 0;
  return error;
}

std::string protocolName(std::uint16_t number) {
  // The numbers of NNG's protocol headers (NNI_PROTO(major, minor)).
  switch (number) {
    case 0x10: return "pair0";
    case 0x11: return "pair1";
    case 0x20: return "pub0";
    case 0x21: return "sub0";
    case 0x30: return "req0";
    case 0x31: return "rep0";
    case 0x50: return "push0";
    case 0x51: return "pull0";
    case 0x62: return "surveyor0";
    case 0x63: return "respondent0";
    case 0x70: return "bus0";
    default: return "protocol " + std::to_string(number);
  }
}

std::shared_ptr<const PipeInfo> PipeRecords::remember(nng_pipe pipe) {
  auto info = std::make_shared<const PipeInfo>(readPipeInfo(pipe));
  const std::lock_guard guard(lock_);
  records_.insert_or_assign(info->id, info);
  return info;
}

std::shared_ptr<const PipeInfo> PipeRecords::forget(std::uint32_t id) {
  const std::lock_guard guard(lock_);
  const auto found = records_.find(id);
  if (found == records_.end()) return nullptr;
  std::shared_ptr<const PipeInfo> info = std::move(found->second);
  records_.erase(found);
  return info;
}

}  // namespace pairlink
