/*
 * Tracks the WebSocket endpoints a socket dials or listens on, and shuts down their unfinished
 * connections at the descriptor level when the socket closes. Each note goes both into the
 * object's own lists and into a process-wide count; cut() acts only on endpoints whose count is 1,
 * then walks the process's socket descriptors and matches them by address. forget() takes the
 * notes back out of the count, so it belongs after the cut. Locks nest one way, the object's
 * before the registry's, and the registry calls nothing that takes another.
 */
#include "core/connection_cut.h"

#include "core/bound_url.h"
#include "core/socket_fds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

namespace pairlink {

namespace {

// What the sockets of this process noted, counted by key: a WebSocket
// port that several of them listen on, an address that several dial.
class Registry {
 public:
  void add(const std::string& key) {
    const std::lock_guard guard(lock_);
    ++counts_[key];
  }
  void remove(const std::string& key) {
    const std::lock_guard guard(lock_);
    const auto found = counts_.find(key);
    // A key is erased when its last note goes, so the map holds only counts above zero; removing
    // an unknown key does nothing.
    if (found != counts_.end() && --found->second == 0) counts_.erase(found);
  }
  int count(const std::string& key) {
    const std::lock_guard guard(lock_);
    const auto found = counts_.find(key);
    return found == counts_.end() ? 0 : found->second;
  }

 private:
  std::mutex lock_;
  std::map<std::string, int> counts_;
};

// Never destroyed: sockets may be closed while the process exits.
Registry& registry() {
  static auto* shared = new Registry();
  return *shared;
}

// One HTTP server per port serves every WebSocket listener of the process
// on it, whatever their addresses: the port is the key.
std::string listeningKey(std::uint16_t port) { return "ws-listen:" + std::to_string(port); }

std::string keyOf(std::string_view kind, const nng_sockaddr& address) {
  const std::optional<InetText> text = inetText(address);
  return text ? std::string(kind) + "[" + text->address + "]:" + std::to_string(text->port)
              : std::string(kind);
}

// Expects a host as hostAndPort returns it, hence `::` without brackets.
bool isWildcardHost(const std::string& host) {
  return host.empty() || host == "*" || host == "0.0.0.0" || host == "::";
}

}  // namespace

std::optional<UrlHost> hostAndPort(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host;
  std::string_view portText;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    portText = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80 and only the
  // end check rejects it. An empty port text comes back as an error.
  if (error != std::errc{} || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  return UrlHost{std::string(host), port};
}

std::vector<nng_sockaddr> numericAddresses(const std::string& host, unsigned port) {
  const std::vector<std::string> names = host == "localhost"
                                             ? std::vector<std::string>{"127.0.0.1", "::1"}
                                             : std::vector<std::string>{host};
  std::vector<nng_sockaddr> addresses;
  // inet_pton accepts numeric text only, which is what keeps this free of name lookups; a name it
  // refuses is skipped and may leave the result empty. It writes addresses in network byte order,
  // so only the port needs htons.
  for (const std::string& each : names) {
    nng_sockaddr address{};
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, each.c_str(), &v4) == 1) {
      address.s_in.sa_family = NNG_AF_INET;
      address.s_in.sa_port = htons(static_cast<std::uint16_t>(port));
      address.s_in.sa_addr = v4.s_addr;
    } else if (inet_pton(AF_INET6, each.c_str(), &v6) == 1) {
      address.s_in6.sa_family = NNG_AF_INET6;
      address.s_in6.sa_port = htons(static_cast<std::uint16_t>(port));
      std::memcpy(address.s_in6.sa_addr, &v6, sizeof v6);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

ConnectionCut::~ConnectionCut() { forget(); }

void ConnectionCut::noteDialing(std::string_view url) {
  if (!isWebSocketUrl(url)) return;
  const auto target = hostAndPort(url);
  if (!target || target->port == 0) return;
  Dialed dialed;
  dialed.addresses = numericAddresses(target->host, target->port);
  if (dialed.addresses.empty()) return;
  const std::lock_guard guard(lock_);
  // Counted and listed under one lock, so a concurrent forget() sees both or neither and gives
  // back exactly what was added.
  for (const nng_sockaddr& address : dialed.addresses) registry().add(keyOf("ws-dial:", address));
  dialed_.push_back(std::move(dialed));
}

void ConnectionCut::noteListening(std::string_view url, int boundPort) {
  if (!isWebSocketUrl(url) || boundPort <= 0 || boundPort > 65535) return;
  const auto given = hostAndPort(url);
  if (!given) return;
  Listening listening;
  listening.port = static_cast<std::uint16_t>(boundPort);
  listening.wildcard = isWildcardHost(given->host);
  if (!listening.wildcard) {
    listening.addresses = numericAddresses(given->host, listening.port);
    // A host that needed resolving: which address it bound is not known.
    if (listening.addresses.empty()) return;
  }
  const std::lock_guard guard(lock_);
  registry().add(listeningKey(listening.port));
  listening_.push_back(std::move(listening));
}

void ConnectionCut::forget() {
  const std::lock_guard guard(lock_);
  for (const Listening& each : listening_) registry().remove(listeningKey(each.port));
  for (const Dialed& each : dialed_) {
    for (const nng_sockaddr& address : each.addresses) {
      registry().remove(keyOf("ws-dial:", address));
    }
  }
  // Emptied lists make a second call harmless: the destructor after an explicit forget() removes
  // nothing twice.
  listening_.clear();
  dialed_.clear();
}

bool ConnectionCut::gone(const Cut& cut) {
  struct stat status {};
  // A failing fstat means the number is closed; a different inode means it was closed and reused.
  // If descriptor 12 was cut with inode 9001 and now shows 9407, the old connection is gone.
  return fstat(cut.fd, &status) != 0 || status.st_ino != cut.inode;
}

std::vector<ConnectionCut::Cut> ConnectionCut::cut(std::span<const nng_pipe> pipes) {
  std::vector<Listening> listening;
  std::vector<nng_sockaddr> dialed;
  {
    const std::lock_guard guard(lock_);
    for (const Listening& each : listening_) {
      // The count includes this object's own note, so 1 means nobody else shares the port. Entries
      // are copied so that the lock is free again before the descriptors are walked.
      if (registry().count(listeningKey(each.port)) == 1) listening.push_back(each);
    }
    for (const Dialed& each : dialed_) {
      const bool alone = std::ranges::all_of(each.addresses, [](const nng_sockaddr& address) {
        return registry().count(keyOf("ws-dial:", address)) == 1;
      });
      if (alone) dialed.insert(dialed.end(), each.addresses.begin(), each.addresses.end());
    }
  }
  std::vector<Cut> cuts;
  if (listening.empty() && dialed.empty()) return cuts;

  const std::vector<PipeAddresses> pipeAddresses = pipeAddressesOf(pipes);
  // Bound by one of the listeners: its port, and its address unless it
  // listens on every address.
  const auto listened = [&](const SocketFd& each) {
    // Serves both walks below, because an accepted connection has the same local port as the
    // socket that accepted it.
    return std::ranges::any_of(listening, [&](const Listening& listener) {
      return inetPort(each.local) == listener.port &&
             (listener.wildcard ||
              std::ranges::any_of(listener.addresses, [&](const nng_sockaddr& address) {
                return sameInet(address, each.local);
              }));
    });
  };
  // The listening sockets first, so no connection accepted while the
  // connections are looked at escapes them.
  forEachSocketFd([&](const SocketFd& each) {
    if (each.stream && each.listening && listened(each)) shutdown(each.fd, SHUT_RDWR);
  });
  forEachSocketFd([&](const SocketFd& each) {
    if (!each.stream || each.remoteLength == 0) return;
    // Accepted connections are recognised by their local end, dialed ones by their remote end.
    const bool ours = listened(each) || std::ranges::any_of(dialed, [&](const nng_sockaddr& at) {
                        return sameInet(at, each.remote);
                      });
    // A pipe is left to nng_close: cut, a dialer's pipe would be redialed
    // at once, and the redial's handshake would be under way at the close.
    const bool pipe = std::ranges::any_of(
        pipeAddresses, [&](const PipeAddresses& known) { return sameConnection(known, each); });
    // shutdown ends the traffic but leaves the descriptor open and in NNG's hands, so number and
    // inode are recorded for gone() to check later. Listening sockets shut down in the first walk
    // are not in the result.
    if (ours && !pipe && shutdown(each.fd, SHUT_RDWR) == 0) {
      cuts.push_back({each.number, each.inode});
    }
  });
  return cuts;
}

}  // namespace pairlink
