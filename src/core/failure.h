// The failure record of every native operation, free of Node-API: the core
// returns it, and the addon adds only a held JavaScript exception to it.
#pragma once

#include "core/messaging_error.h"
#include "core/status_kind.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pairlink {

// `status` becomes the JavaScript `code`, `reason` its `message`; `nng` is
// set when the failure came from NNG, so the error also carries NNG's number
// and name.
struct Failure {
  StatusKind status = StatusKind::GenericFailure;
  std::string reason;
  std::optional<MessagingError> nng;
};

template <typename T>
using CoreResult = std::expected<T, Failure>;

inline Failure fromStatus(StatusKind kind, std::string_view reason) {
  return Failure{kind, std::string(reason), std::nullopt};
}

// A failed NNG operation: "GenericFailure", the step's prefix followed by the
// error's text, and the error itself for `errno` and `nngCode`.
inline Failure fromMessagingError(std::string_view prefix, MessagingError error) {
  return Failure{StatusKind::GenericFailure, std::string(prefix) + text(error), error};
}

// Shorthand for `return fail(...)` inside functions returning a result.
inline std::unexpected<Failure> fail(StatusKind kind, std::string_view reason) {
  return std::unexpected(fromStatus(kind, reason));
}

inline std::unexpected<Failure> failNng(std::string_view prefix, MessagingError error) {
  return std::unexpected(fromMessagingError(prefix, error));
}

// The same for a raw NNG result code.
inline std::unexpected<Failure> failNng(std::string_view prefix, int code) {
  return failNng(prefix, fromCode(static_cast<std::uint32_t>(code)));
}

}  // namespace pairlink

// Ends the enclosing function with the failure of `expr`, a result of any
// type, the way absl's RETURN_IF_ERROR does.
#define PAIRLINK_TRY(expr)                                      \
  do {                                                          \
    if (auto pairlink_try_ = (expr); !pairlink_try_) {          \
      return std::unexpected(std::move(pairlink_try_.error())); \
    }                                                           \
  } while (0)

// `PAIRLINK_ASSIGN_OR_RETURN(auto value, expr);` assigns the value of
// `expr`, a result (any std::expected), to its left side, or ends the
// enclosing function with its failure.
#define PAIRLINK_CONCAT_INNER_(a, b) a##b
#define PAIRLINK_CONCAT_(a, b) PAIRLINK_CONCAT_INNER_(a, b)
#define PAIRLINK_ASSIGN_OR_RETURN(lhs, expr) \
  PAIRLINK_ASSIGN_OR_RETURN_IMPL_(PAIRLINK_CONCAT_(pairlink_assign_, __LINE__), lhs, expr)
#define PAIRLINK_ASSIGN_OR_RETURN_IMPL_(name, lhs, expr)      \
  auto name = (expr);                                         \
  if (!name) return std::unexpected(std::move(name.error())); \
  lhs = std::move(*name)
