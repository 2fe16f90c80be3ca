// Runs on the JavaScript thread, in the constructor of the non-blocking
// Socket.
#include "promises/link_options.h"

#include "addon/convert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

namespace pairlink {

namespace {

// Every field the constructor reads, its own and the blocking Socket's; a
// misspelt option would otherwise silently do nothing.
constexpr std::array<std::string_view, 11> kSocketFields = {
    "recvTimeout",      "sendTimeout",      "tls",
    "protocol",         "recvMaxSize",      "recvBufferSize",
    "reconnectMinTime", "reconnectMaxTime", "tcpKeepAlive",
    "tcpNoDelay",       "ipcPermissions"};

// The order matters: addLinkOptionsToJs() uses the PairProtocol value as an index here, and
// readProtocolField() pairs position 0 with Pair1 and position 1 with Pair0.
constexpr std::array<std::string_view, 2> kProtocolNames = {"pair1", "pair0"};

// NNG takes receive bounds up to 4 GiB - 1 (its NNI_MAXSZ).
constexpr double kMaxRecvSize = 4294967295.0;
// NNG doubles the redial wait in a signed 32-bit count of
// milliseconds: past 2^30 - 1 the doubling overflows and the wait goes
// wrong (negative, so often none at all).
constexpr double kMaxBackOffMs = 1073741823.0;
// NNG waits a random time below the current step, so a step of 0 or 1 ms
// is no wait at all (and 0 doubled stays 0), and a few ms hardly more:
// the redial spins on a core. 10 ms is the shortest step taken, for the
// minimum and for a maximum that is not 0 (a maximum below it would cut
// every wait after the first down to it).
constexpr double kMinBackOffMs = 10.0;
constexpr double kMaxMode = 0777;
// The bound counts the message on the wire, and every pair1 message
// carries a 4-byte hop count ahead of its body: with a bound of 1 to 3
// bytes not even an empty message could arrive.
constexpr std::uint64_t kPair1Header = 4;

// Goes by the names alone and stops at the first one not in kSocketFields. The values are left to
// the field readers below.
Result<void> refuseUnknownFields(napi_env env, napi_value options) {
  // A number, string or boolean is read like its wrapper object, as the
  // timeouts are: a string's characters are no fields of anyone's.
  PAIRLINK_ASSIGN_OR_RETURN(auto type, typeOfValue(env, options));
  // typeof tells functions from objects, yet a function can carry option fields too, so its keys
  // are checked as well.
  if (type != napi_object && type != napi_function) return {};
  PAIRLINK_ASSIGN_OR_RETURN(auto keys, readOwnKeys(env, options));
  for (const std::string& key : keys) {
    if (std::ranges::find(kSocketFields, key) != kSocketFields.end()) continue;
    // The list of accepted names is put together once a key has failed, so a correct record never
    // pays for it.
    std::string known;
    for (std::string_view field : kSocketFields) {
      if (!known.empty()) known += ", ";
      known += field;
    }
    return fail(StatusKind::InvalidArg, key + " is not a Socket option (" + known + ")");
  }
  return {};
}

// The field with its type; undefined and null are left for the caller to
// take as absent.
struct Field {
  napi_value value = nullptr;
  napi_valuetype type = napi_undefined;
  bool present() const { return type != napi_undefined && type != napi_null; }
};

// Fetches the field once and keeps the value with its type, so that a getter on the options cannot
// show one value to the type check and another to the conversion.
Result<Field> readTypedField(napi_env env, napi_value options, const char* name) {
  PAIRLINK_ASSIGN_OR_RETURN(auto value, readField(env, options, name));
  PAIRLINK_ASSIGN_OR_RETURN(auto type, typeOfValue(env, value));
  return Field{value, type};
}

// The whole numbers from `low` to `high`, and 0 when `zeroToo`.
struct WholeRange {
  double low = 0;
  double high = 0;
  bool zeroToo = false;
  bool admits(double value) const {
    return (zeroToo && value == 0) || (value >= low && value <= high);
  }
};

// A whole number in `range`; `what` completes "<name> must be ".
Result<std::optional<double>> readWholeField(napi_env env, napi_value options, const char* name,
                                             WholeRange range, std::string_view what) {
  PAIRLINK_ASSIGN_OR_RETURN(auto field, readTypedField(env, options, name));
  if (!field.present()) return std::nullopt;
  const std::string wanted = std::string(name) + " must be " + std::string(what);
  if (field.type != napi_number) return fail(StatusKind::NumberExpected, wanted);
  double value = 0;
  PAIRLINK_TRY(check(napi_get_value_double(env, field.value, &value)));
  if (!std::isfinite(value) || std::trunc(value) != value || !range.admits(value)) {
    return fail(StatusKind::InvalidArg, wanted);
  }
  return value;
}

Result<std::optional<std::int32_t>> readBackOffField(napi_env env, napi_value options,
                                                     const char* name, bool zeroToo,
                                                     std::string_view what) {
  auto value = readWholeField(env, options, name, {kMinBackOffMs, kMaxBackOffMs, zeroToo}, what);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::nullopt;
  return static_cast<std::int32_t>(**value);
}

Result<std::optional<bool>> readFlagField(napi_env env, napi_value options, const char* name) {
  PAIRLINK_ASSIGN_OR_RETURN(auto field, readTypedField(env, options, name));
  if (!field.present()) return std::nullopt;
  if (field.type != napi_boolean) {
    return fail(StatusKind::BooleanExpected, std::string(name) + " must be true or false");
  }
  bool flag = false;
  PAIRLINK_TRY(check(napi_get_value_bool(env, field.value, &flag)));
  return flag;
}

// The match is exact, including case: "Pair1" is refused with InvalidArg, and a value that is no
// string with StringExpected, both under the same text.
Result<std::optional<PairProtocol>> readProtocolField(napi_env env, napi_value options) {
  constexpr std::string_view kWanted = "protocol must be \"pair1\" or \"pair0\"";
  PAIRLINK_ASSIGN_OR_RETURN(auto field, readTypedField(env, options, "protocol"));
  if (!field.present()) return std::nullopt;
  if (field.type != napi_string) return fail(StatusKind::StringExpected, kWanted);
  PAIRLINK_ASSIGN_OR_RETURN(auto name, readText(env, field.value));
  if (name == kProtocolNames[0]) return PairProtocol::Pair1;
  if (name == kProtocolNames[1]) return PairProtocol::Pair0;
  return fail(StatusKind::InvalidArg, kWanted);
}

}  // namespace

// Copies what the script gave over a default-constructed record, so an absent field keeps the
// default of PairSocketSettings. The back-off times are not part of it; applyReconnectTimes() sets
// those.
PairSocketSettings LinkOptions::socketSettings() const {
  PairSocketSettings settings;
  if (protocol) settings.protocol = *protocol;
  if (recvMaxSize) settings.recvMaxSize = static_cast<std::size_t>(*recvMaxSize);
  return settings;
}

std::size_t LinkOptions::readAheadBytes() const {
  return recvBufferSize ? static_cast<std::size_t>(*recvBufferSize) : kDefaultReadAheadBytes;
}

Result<SocketOptions> readTimeoutOptions(napi_env env, napi_value options) {
  SocketOptions timeouts;
  PAIRLINK_ASSIGN_OR_RETURN(auto absent, isAbsent(env, options));
  if (absent) return timeouts;
  for (auto [name, field] : {std::pair{"recvTimeout", &SocketOptions::recvTimeout},
                             std::pair{"sendTimeout", &SocketOptions::sendTimeout}}) {
    auto value = readOptionalInt32Field(env, options, name);
    if (!value && value.error().status == StatusKind::NumberExpected) {
      return fail(StatusKind::NumberExpected,
                  std::string(name) + " must be a number of milliseconds");
    }
    if (!value) return std::unexpected(std::move(value.error()));
    timeouts.*field = *value;
  }
  return timeouts;
}

Result<LinkOptions> readLinkOptions(napi_env env, napi_value options) {
  PAIRLINK_ASSIGN_OR_RETURN(auto absent, isAbsent(env, options));
  if (absent) return LinkOptions{};
  PAIRLINK_TRY(refuseUnknownFields(env, options));

  LinkOptions link;
  PAIRLINK_ASSIGN_OR_RETURN(auto protocol, readProtocolField(env, options));
  link.protocol = protocol;
  auto maxSize = readWholeField(env, options, "recvMaxSize", {0, kMaxRecvSize},
                                "a whole number of bytes from 0 (no bound) to 4294967295");
  if (!maxSize) return std::unexpected(std::move(maxSize.error()));
  if (*maxSize) link.recvMaxSize = static_cast<std::uint64_t>(**maxSize);
  if (link.protocol.value_or(PairProtocol::Pair1) == PairProtocol::Pair1 && link.recvMaxSize &&
      *link.recvMaxSize != 0 && *link.recvMaxSize < kPair1Header) {
    return fail(StatusKind::InvalidArg,
                "recvMaxSize must be 0 (no bound) or at least 4 with pair1, whose messages each "
                "carry a 4-byte hop count");
  }
  auto bufferSize = readWholeField(env, options, "recvBufferSize", {0, kMaxRecvSize},
                                   "a whole number of bytes from 0 to 4294967295");
  if (!bufferSize) return std::unexpected(std::move(bufferSize.error()));
  if (*bufferSize) link.recvBufferSize = static_cast<std::uint64_t>(**bufferSize);
  PAIRLINK_ASSIGN_OR_RETURN(
      auto minTime, readBackOffField(env, options, "reconnectMinTime", false,
                                     "a whole number of milliseconds from 10 to 1073741823"));
  link.reconnectMinTime = minTime;
  PAIRLINK_ASSIGN_OR_RETURN(
      auto maxTime,
      readBackOffField(env, options, "reconnectMaxTime", true,
                       "0 (no growth) or a whole number of milliseconds from 10 to 1073741823"));
  link.reconnectMaxTime = maxTime;
  // NNG would take a ceiling below the floor and wait the floor every time;
  // 0 is NNG's "no growth".
  if (link.reconnectMinTime && link.reconnectMaxTime && *link.reconnectMaxTime != 0 &&
      *link.reconnectMaxTime < *link.reconnectMinTime) {
    return fail(StatusKind::InvalidArg, "reconnectMaxTime must be 0 or at least reconnectMinTime");
  }
  PAIRLINK_ASSIGN_OR_RETURN(auto keepAlive, readFlagField(env, options, "tcpKeepAlive"));
  link.tcpKeepAlive = keepAlive;
  PAIRLINK_ASSIGN_OR_RETURN(auto noDelay, readFlagField(env, options, "tcpNoDelay"));
  link.tcpNoDelay = noDelay;
  auto mode =
      readWholeField(env, options, "ipcPermissions", {0, kMaxMode}, "a file mode from 0 to 0o777");
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode) link.ipcPermissions = static_cast<std::int32_t>(**mode);
  return link;
}

Result<void> addLinkOptionsToJs(napi_env env, napi_value object, const LinkOptions& options) {
  const auto setNumber = [&](const char* name, double value) -> Result<void> {
    napi_value number = nullptr;
    PAIRLINK_TRY(check(napi_create_double(env, value, &number)));
    return setField(env, object, name, number);
  };
  const auto setFlag = [&](const char* name, bool value) -> Result<void> {
    napi_value flag = nullptr;
    PAIRLINK_TRY(check(napi_get_boolean(env, value, &flag)));
    return setField(env, object, name, flag);
  };
  if (options.protocol) {
    PAIRLINK_TRY(setTextField(env, object, "protocol",
                              kProtocolNames[static_cast<std::size_t>(*options.protocol)]));
  }
  if (options.recvMaxSize) {
    PAIRLINK_TRY(setNumber("recvMaxSize", static_cast<double>(*options.recvMaxSize)));
  }
  if (options.recvBufferSize) {
    PAIRLINK_TRY(setNumber("recvBufferSize", static_cast<double>(*options.recvBufferSize)));
  }
  if (options.reconnectMinTime) {
    PAIRLINK_TRY(setNumber("reconnectMinTime", *options.reconnectMinTime));
  }
  if (options.reconnectMaxTime) {
    PAIRLINK_TRY(setNumber("reconnectMaxTime", *options.reconnectMaxTime));
  }
  if (options.tcpKeepAlive) PAIRLINK_TRY(setFlag("tcpKeepAlive", *options.tcpKeepAlive));
  if (options.tcpNoDelay) PAIRLINK_TRY(setFlag("tcpNoDelay", *options.tcpNoDelay));
  if (options.ipcPermissions) PAIRLINK_TRY(setNumber("ipcPermissions", *options.ipcPermissions));
  return {};
}

// Returns NNG's code, 0 for success. If the minimum is refused the maximum is not tried; if the
// maximum is refused the minimum stays set. With neither given, NNG is not called at all.
int applyReconnectTimes(nng_socket socket, const LinkOptions& options) {
  if (options.reconnectMinTime) {
    if (const int set = nng_socket_set_ms(socket, NNG_OPT_RECONNMINT, *options.reconnectMinTime);
        set != 0) {
      return set;
    }
  }
  if (options.reconnectMaxTime) {
    return nng_socket_set_ms(socket, NNG_OPT_RECONNMAXT, *options.reconnectMaxTime);
  }
  return 0;
}

}  // namespace pairlink
