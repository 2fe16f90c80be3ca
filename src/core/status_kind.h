// Failure kinds reported to JavaScript as an error's `code`.
#pragma once

#include <cstdint>
#include <string_view>

namespace pairlink {

// Numbered like the Node-API statuses; everything past the known range is
// folded into Unknown so a newer runtime's status still has a name.
enum class StatusKind : std::int32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

// The kind of a Node-API status given as its number (addon/status_kind.h
// takes the status itself).
StatusKind kindOfStatusCode(std::int32_t status);

// The name that becomes the JavaScript `code`, e.g. "GenericFailure".
std::string_view statusKindName(StatusKind kind);

}  // namespace pairlink
