// Starting a detached thread without an exception: std::thread reports a
// failure to start by throwing, and nothing may throw across the Node-API
// boundary.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace pairlink {

// Runs std::thread(args...) detached; on failure the system's text, and
// the arguments are destroyed with the throw.
template <typename... Args>
std::expected<void, std::string> startDetached(Args&&... args) {
  try {
    std::thread(std::forward<Args>(args)...).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace pairlink
