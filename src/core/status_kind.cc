/*
 * Turns a status number into a StatusKind and a StatusKind into its name, with the same range
 * check both ways, so a number outside the table becomes Unknown.
 */
#include "core/status_kind.h"

#include <array>

namespace pairlink {

namespace {

// Must equal the count of names below: too many fail to compile, while too few would leave empty
// names at the end.
constexpr std::int32_t kKnownStatusCount = 23;

// Indexed by the kind's value for 0..22.
constexpr std::array<std::string_view, kKnownStatusCount> kStatusKindNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

}  // namespace

StatusKind kindOfStatusCode(std::int32_t value) {
  if (value >= 0 && value < kKnownStatusCount) {
    return static_cast<StatusKind>(value);
  }
  return StatusKind::Unknown;
}

std::string_view statusKindName(StatusKind kind) {
  const auto value = static_cast<std::int32_t>(kind);
  // Unknown is 1024, so it fails this check and never indexes the table.
  if (value >= 0 && value < kKnownStatusCount) {
    return kStatusKindNames[static_cast<std::size_t>(value)];
  }
  return "Unknown";
}

}  // namespace pairlink
