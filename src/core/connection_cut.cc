#include "core/connection_cut.h"

#include "core/socket_fds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

namespace pairlink {

namespace {

// What the sockets of this process noted, counted by key: a WebSocket
// port that several of them listen on, an ipc path that several dial.
class Registry {
 public:
  void add(const std::string& key) {
    const std::lock_guard guard(lock_);
    ++counts_[key];
  }
  void remove(const std::string& key) {
    const std::lock_guard guard(lock_);
    const auto found = counts_.find(key);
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

std::string listeningKey(std::uint16_t port) { return "ws-listen:" + std::to_string(port); }

bool isWebSocket(std::string_view url) {
  return url.starts_with("ws://") || url.starts_with("wss://") || url.starts_with("ws4://") ||
         url.starts_with("ws6://") || url.starts_with("wss4://") || url.starts_with("wss6://");
}

// The addresses a TCP-based URL dials ("scheme://host:port/..."), when its
// host needs no resolving: a numeric IPv4 or [IPv6] host, or localhost.
std::vector<nng_sockaddr> dialedAddresses(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string_view host;
  std::string_view portText;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return {};
    }
    host = rest.substr(1, close - 1);
    portText = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (error != std::errc{} || end != portText.data() + portText.size() || port == 0 ||
      port > 65535) {
    return {};
  }
  const std::string name(host);
  std::vector<std::string> numeric;
  if (name == "localhost") {
    numeric = {"127.0.0.1", "::1"};
  } else {
    numeric = {name};
  }
  std::vector<nng_sockaddr> addresses;
  for (const std::string& each : numeric) {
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

struct PipeAddresses {
  nng_sockaddr local{};
  nng_sockaddr remote{};
};

}  // namespace

ConnectionCut::~ConnectionCut() { forget(); }

void ConnectionCut::noteDialing(std::string_view url) {
  if (!isWebSocket(url)) return;
  Dialed dialed;
  dialed.addresses = dialedAddresses(url);
  if (dialed.addresses.empty()) return;
  char text[INET6_ADDRSTRLEN] = {};
  const nng_sockaddr& first = dialed.addresses.front();
  if (first.s_family == NNG_AF_INET) {
    inet_ntop(AF_INET, &first.s_in.sa_addr, text, sizeof text);
    dialed.key = "ws-dial:" + std::string(text) + ":" + std::to_string(ntohs(first.s_in.sa_port));
  } else {
    inet_ntop(AF_INET6, first.s_in6.sa_addr, text, sizeof text);
    dialed.key =
        "ws-dial:[" + std::string(text) + "]:" + std::to_string(ntohs(first.s_in6.sa_port));
  }
  const std::lock_guard guard(lock_);
  if (std::ranges::any_of(dialed_, [&](const Dialed& each) { return each.key == dialed.key; })) {
    return;
  }
  registry().add(dialed.key);
  dialed_.push_back(std::move(dialed));
}

void ConnectionCut::noteListening(std::string_view url, int boundPort) {
  if (!isWebSocket(url) || boundPort <= 0 || boundPort > 65535) return;
  const auto port = static_cast<std::uint16_t>(boundPort);
  const std::lock_guard guard(lock_);
  registry().add(listeningKey(port));
  listeningPorts_.push_back(port);
}

void ConnectionCut::forget() {
  const std::lock_guard guard(lock_);
  for (const std::uint16_t port : listeningPorts_) registry().remove(listeningKey(port));
  for (const Dialed& each : dialed_) registry().remove(each.key);
  listeningPorts_.clear();
  dialed_.clear();
}

bool ConnectionCut::gone(const Cut& cut) {
  struct stat status {};
  return fstat(cut.fd, &status) != 0 || status.st_ino != cut.inode;
}

std::vector<ConnectionCut::Cut> ConnectionCut::cut(std::span<const nng_pipe> pipes) {
  std::vector<std::uint16_t> ports;
  std::vector<Dialed> dialed;
  {
    const std::lock_guard guard(lock_);
    for (const std::uint16_t port : listeningPorts_) {
      if (registry().count(listeningKey(port)) == 1) ports.push_back(port);
    }
    for (const Dialed& each : dialed_) {
      if (registry().count(each.key) == 1) dialed.push_back(each);
    }
  }
  std::vector<Cut> cuts;
  if (ports.empty() && dialed.empty()) return cuts;

  std::vector<PipeAddresses> pipeAddresses;
  for (const nng_pipe pipe : pipes) {
    PipeAddresses addresses;
    if (nng_pipe_get_addr(pipe, NNG_OPT_LOCADDR, &addresses.local) == 0 &&
        nng_pipe_get_addr(pipe, NNG_OPT_REMADDR, &addresses.remote) == 0) {
      pipeAddresses.push_back(addresses);
    }
  }
  const auto listened = [&](const SocketFd& each) {
    return std::ranges::find(ports, inetPort(each.local)) != ports.end();
  };
  // The listening sockets first, so no connection accepted while the
  // connections are looked at escapes them.
  forEachSocketFd([&](const SocketFd& each) {
    if (each.remoteLength == 0 && listened(each)) shutdown(each.fd, SHUT_RDWR);
  });
  forEachSocketFd([&](const SocketFd& each) {
    if (each.remoteLength == 0) return;
    const bool ours =
        listened(each) || std::ranges::any_of(dialed, [&](const Dialed& target) {
          return std::ranges::any_of(target.addresses, [&](const nng_sockaddr& address) {
            return sameInet(address, each.remote);
          });
        });
    // A pipe is left to nng_close: cut, a dialer's pipe would be redialed
    // at once, and the redial's handshake would be under way at the close.
    const bool pipe = std::ranges::any_of(pipeAddresses, [&](const PipeAddresses& known) {
      return sameInet(known.local, each.local) && sameInet(known.remote, each.remote);
    });
    struct stat status {};
    if (!ours || pipe || fstat(each.fd, &status) != 0 || shutdown(each.fd, SHUT_RDWR) != 0) {
      return;
    }
    cuts.push_back({each.fd, static_cast<unsigned long>(status.st_ino)});
  });
  return cuts;
}

}  // namespace pairlink
