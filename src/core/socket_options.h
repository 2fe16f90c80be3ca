// The receive and send timeouts given to `new Socket` and `recvMessage`.
#pragma once

#include <cstdint>
#include <optional>

namespace pairlink {

constexpr std::int32_t kDefaultTimeoutMs = 5000;

// Stored exactly as the script gave them; the default applies only when a
// socket is opened.
struct SocketOptions {
  std::optional<std::int32_t> recvTimeout;
  std::optional<std::int32_t> sendTimeout;
};

// A missing or negative timeout means the default, so NNG's special
// durations (infinite, socket default) can never be asked for.
constexpr std::int32_t effectiveTimeout(std::optional<std::int32_t> timeout) {
  return timeout && *timeout >= 0 ? *timeout : kDefaultTimeoutMs;
}

}  // namespace pairlink
