// The openings of failure messages, one per operation: NNG's text follows
// them ("Send failed: Timed out"). Scripts and tests match these byte for
// byte, typos and capitals included, so they change only with the API.
#pragma once

#include <string>
#include <string_view>

namespace pairlink {

inline constexpr std::string_view kInitiateSocketFailed = "Initiate socket failed: ";
inline constexpr std::string_view kSendFailed = "Send failed: ";
inline constexpr std::string_view kRecvFailed = "Recv failed: ";
inline constexpr std::string_view kSendRpcFailed = "Send rpc failed: ";
inline constexpr std::string_view kRecvRpcFailed = "Recv rpc failed: ";

// "Connect tcp://127.0.0.1:5555 failed: ", "Listen ... failed: ".
inline std::string endpointFailed(std::string_view verb, std::string_view url) {
  std::string prefix(verb);
  prefix += ' ';
  prefix += url;
  prefix += " failed: ";
  return prefix;
}

}  // namespace pairlink
