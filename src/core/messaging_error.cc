/*
 * Turns NNG result codes into a kind plus number and back, and gives each error its text and NNG
 * name. fromCode does the classifying; text, codeOf and nngName then work from the kind alone,
 * reading the number just for system, transport and unknown errors. The kind's position in the
 * enum doubles as the index into both tables, so enum and tables must change together. Nothing
 * here keeps state between calls.
 */
#include "core/messaging_error.h"

#include "core/utf8.h"

#include <array>
#include <cstring>
#include <string_view>

// g++ defines _GNU_SOURCE, which turns strerror_r into the GNU variant; the
// XSI one that always fills the caller's buffer is exported under this name.
extern "C" int __xpg_strerror_r(int errnum, char* buf, std::size_t buflen);

namespace pairlink {

namespace {

constexpr std::uint32_t kSystemBit = 0x10000000;
constexpr std::uint32_t kTransportBit = 0x20000000;
constexpr std::uint32_t kInternalCode = 1000;
constexpr std::uint32_t kLastNumberedCode = 31;

// Texts of the kinds Interrupted..Internal, in kind order.
constexpr std::array<std::string_view, 32> kFixedTexts = {
    "Interrupted",
    "Out of memory",
    "Invalid argument",
    "Resource busy",
    "Timed out",
    "Connection refused",
    "Object closed",
    "Try again",
    "Not supported",
    "Address in use",
    "Incorrect state",
    "Entry not found",
    "Protocol error",
    "Destination unreachable",
    "Address invalid",
    "Permission denied",
    "Message too large",
    "Connection aborted",
    "Connection reset",
    "Operation canceled",
    "Out of files",
    "Out of space",
    "Resource already exists",
    "Read only resource",
    "Write only resource",
    "Cryptographic error",
    "Peer could not be authenticated",
    "Option requires argument",
    "Ambiguous option",
    "Incorrect type",
    "Connection shutdown",
    "Internal error detected",
};

// NNG's names of the same kinds, in the same order, then the two ranges and
// the name for codes outside them.
constexpr std::array<std::string_view, 35> kNngNames = {
    "NNG_EINTR",        "NNG_ENOMEM",    "NNG_EINVAL",       "NNG_EBUSY",        "NNG_ETIMEDOUT",
    "NNG_ECONNREFUSED", "NNG_ECLOSED",   "NNG_EAGAIN",       "NNG_ENOTSUP",      "NNG_EADDRINUSE",
    "NNG_ESTATE",       "NNG_ENOENT",    "NNG_EPROTO",       "NNG_EUNREACHABLE", "NNG_EADDRINVAL",
    "NNG_EPERM",        "NNG_EMSGSIZE",  "NNG_ECONNABORTED", "NNG_ECONNRESET",   "NNG_ECANCELED",
    "NNG_ENOFILES",     "NNG_ENOSPC",    "NNG_EEXIST",       "NNG_EREADONLY",    "NNG_EWRITEONLY",
    "NNG_ECRYPTO",      "NNG_EPEERAUTH", "NNG_ENOARG",       "NNG_EAMBIGUOUS",   "NNG_EBADTYPE",
    "NNG_ECONNSHUT",    "NNG_EINTERNAL", "NNG_ESYSERR",      "NNG_ETRANERR",     "NNG_EUNKNOWN",
};

std::string describeSystemError(std::int32_t number) {
  std::array<char, 128> buffer{};
  // Only a negative result gives the fallback; after a positive one the text in the buffer is
  // still used.
  if (__xpg_strerror_r(number, buffer.data(), buffer.size()) < 0) {
    return "Unknown system error";
  }
  // Bounded by the buffer size, so the scan stays inside it even without a terminator.
  const std::string_view raw(buffer.data(), strnlen(buffer.data(), buffer.size()));
  return replaceInvalidUtf8(raw);
}

}  // namespace

MessagingError fromCode(std::uint32_t code) {
  // Codes start at 1 and kinds at 0: code 5 becomes kind 4, TimedOut. Zero is no error and would
  // end up as Unknown.
  if (code >= 1 && code <= kLastNumberedCode) {
    return {static_cast<MessagingErrorKind>(code - 1)};
  }
  if (code == kInternalCode) return {MessagingErrorKind::Internal};
  // Tested before the transport bit, so a code with both bits is a system error that keeps the
  // other bit in its number. 0x10000002 gives number 2.
  if ((code & kSystemBit) != 0) return {MessagingErrorKind::SystemErr, code & ~kSystemBit};
  if ((code & kTransportBit) != 0) return {MessagingErrorKind::TransportErr, code & ~kTransportBit};
  return {MessagingErrorKind::Unknown, code};
}

std::string text(MessagingError error) {
  switch (error.kind) {
    case MessagingErrorKind::SystemErr: {
      const auto number = static_cast<std::int32_t>(error.number);
      return describeSystemError(number) + " (os error " + std::to_string(number) + ")";
    }
    case MessagingErrorKind::TransportErr:
      return "Transport error #" + std::to_string(error.number);
    case MessagingErrorKind::Unknown: return "Unknown error code #" + std::to_string(error.number);
    // Kinds 0 to 31 arrive here, exactly the table's 32 entries; a kind added after them needs its
    // own case.
    default: return std::string(kFixedTexts[static_cast<std::size_t>(error.kind)]);
  }
}

std::uint32_t codeOf(MessagingError error) {
  switch (error.kind) {
    // Internal sits at position 31, so the default's plus one would wrongly give 32.
    case MessagingErrorKind::Internal: return kInternalCode;
    case MessagingErrorKind::SystemErr: return error.number | kSystemBit;
    case MessagingErrorKind::TransportErr: return error.number | kTransportBit;
    case MessagingErrorKind::Unknown: return error.number;
    default: return static_cast<std::uint32_t>(error.kind) + 1;
  }
}

std::string_view nngName(MessagingError error) {
  // Unchecked index: Unknown, at 34, is the last of the 35 names.
  return kNngNames[static_cast<std::size_t>(error.kind)];
}

}  // namespace pairlink
