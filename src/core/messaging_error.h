// NNG error codes classified into kinds with fixed English texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pairlink {

enum class MessagingErrorKind : std::uint8_t {
  Interrupted,
  OutOfMemory,
  InvalidInput,
  Busy,
  TimedOut,
  ConnectionRefused,
  Closed,
  TryAgain,
  NotSupported,
  AddressInUse,
  IncorrectState,
  EntryNotFound,
  Protocol,
  DestUnreachable,
  AddressInvalid,
  PermissionDenied,
  MessageTooLarge,
  ConnectionAborted,
  ConnectionReset,
  Canceled,
  OutOfFiles,
  OutOfSpace,
  ResourceExists,
  ReadOnly,
  WriteOnly,
  Crypto,
  PeerAuth,
  NoArgument,
  Ambiguous,
  BadType,
  ConnectionShutdown,
  Internal,
  SystemErr,     // number: the operating system's error number
  TransportErr,  // number: the transport's own code
  Unknown,       // number: the code as NNG gave it
};

struct MessagingError {
  MessagingErrorKind kind;
  std::uint32_t number = 0;
};

// Classifies a nonzero NNG result code.
MessagingError fromCode(std::uint32_t code);

// The text that follows an operation's prefix, e.g. "Timed out".
std::string text(MessagingError error);

// The NNG result code the error was classified from (fromCode's inverse).
std::uint32_t codeOf(MessagingError error);

// NNG's name for the code, e.g. "NNG_ETIMEDOUT"; "NNG_ESYSERR" and
// "NNG_ETRANERR" for the two ranges, "NNG_EUNKNOWN" for a code NNG does not
// define.
std::string_view nngName(MessagingError error);

}  // namespace pairlink
