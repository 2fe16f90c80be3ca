#include "core/bound_url.h"

#include <array>
#include <string_view>

namespace pairlink {

namespace {

// The schemes whose URLs carry host:port; ipc:// and inproc:// name a path
// or a name, which is dialable as given.
bool hasHostAndPort(std::string_view scheme) {
  constexpr std::array kSchemes = {"tcp",     "tcp4",     "tcp6",     "ws",  "ws4",  "ws6",
                                   "tls+tcp", "tls+tcp4", "tls+tcp6", "wss", "wss4", "wss6"};
  for (std::string_view known : kSchemes) {
    if (scheme == known) return true;
  }
  return false;
}

// What a client dials instead of a host that means "every address": the
// loopback address of the same family. NNG takes an empty host and `*` as
// IPv4's any address.
std::string_view loopbackFor(std::string_view host) {
  if (host.empty() || host == "*" || host == "0.0.0.0") return "127.0.0.1";
  if (host == "[::]" || host == "[::0]" || host == "[0:0:0:0:0:0:0:0]") return "[::1]";
  return {};
}

}  // namespace

std::string dialableUrl(std::string url, int port) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos ||
      !hasHostAndPort(std::string_view(url).substr(0, schemeEnd))) {
    return url;
  }
  const std::size_t hostAt = schemeEnd + 3;
  const std::size_t pathAt = url.find('/', hostAt);
  const std::size_t authorityEnd = pathAt == std::string::npos ? url.size() : pathAt;
  // The port follows the last colon after an IPv6 literal's closing bracket.
  const std::size_t bracket = url.rfind(']', authorityEnd);
  const std::size_t searchFrom =
      bracket != std::string::npos && bracket >= hostAt ? bracket : hostAt;
  const std::size_t colon = url.find(':', searchFrom);
  const bool hasPort = colon != std::string::npos && colon < authorityEnd;
  const std::size_t hostEnd = hasPort ? colon : authorityEnd;

  std::string portText = hasPort ? url.substr(colon + 1, authorityEnd - colon - 1) : std::string();
  if (port > 0 && (portText == "0" || portText.empty())) portText = std::to_string(port);
  std::string host = url.substr(hostAt, hostEnd - hostAt);
  if (const std::string_view loopback = loopbackFor(host); !loopback.empty()) host = loopback;

  std::string rebuilt = url.substr(0, hostAt) + host;
  if (hasPort || !portText.empty()) rebuilt += ":" + portText;
  return rebuilt + url.substr(authorityEnd);
}

}  // namespace pairlink
