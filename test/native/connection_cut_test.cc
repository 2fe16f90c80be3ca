/*
 * Checks which socket addresses can be read straight out of a WebSocket URL. Each URL is split by
 * hostAndPort, its host and port go through numericAddresses, and inetText turns the resulting
 * addresses back into text to compare with the table row.
 */
#include "core/connection_cut.h"

#include "core/socket_fds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pairlink {
namespace {

// The addresses a WebSocket URL names, as "address port" each, or "none".
std::string addressesOf(const char* url) {
  const auto given = hostAndPort(url);
  if (!given) return "none";
  std::string text;
  for (const nng_sockaddr& address : numericAddresses(given->host, given->port)) {
    const auto shown = inetText(address);
    text +=
        std::string(text.empty() ? "" : ", ") + shown->address + " " + std::to_string(shown->port);
  }
  // A URL that could not be split and a host without numeric addresses both read `none`, so a row
  // does not tell which step turned it down.
  return text.empty() ? "none" : text;
}

struct UrlCase {
  const char* name;
  const char* url;
  const char* addresses;
};

class DialedAddresses : public testing::TestWithParam<UrlCase> {};

TEST_P(DialedAddresses, AreOnlyThoseNamedWithoutResolving) {
  EXPECT_EQ(addressesOf(GetParam().url), GetParam().addresses);
}

// A port must be written out, all digits and at most 65535, so 65536 and `80x` give nothing. An
// IPv6 host needs its brackets, since in `::1:8080` the port could not be told from the address.
INSTANTIATE_TEST_SUITE_P(
    WebSocketUrls, DialedAddresses,
    testing::Values(UrlCase{"V4WithPath", "ws://127.0.0.1:5555/pair", "127.0.0.1 5555"},
                    UrlCase{"V4NoPath", "wss://10.1.2.3:443", "10.1.2.3 443"},
                    UrlCase{"V4Query", "ws://127.0.0.1:8080?x=1", "127.0.0.1 8080"},
                    UrlCase{"V6Bracketed", "ws://[::1]:8080/p", "::1 8080"},
                    UrlCase{"Localhost", "ws://localhost:9000/p", "127.0.0.1 9000, ::1 9000"},
                    UrlCase{"NamedHost", "ws://example.com:80/p", "none"},
                    UrlCase{"NoPort", "ws://127.0.0.1/p", "none"},
                    UrlCase{"V6Unbracketed", "ws://::1:8080/p", "none"},
                    UrlCase{"V6NoPort", "ws://[::1]/p", "none"},
                    UrlCase{"PortTooLarge", "ws://127.0.0.1:65536/p", "none"},
                    UrlCase{"PortNotANumber", "ws://127.0.0.1:80x/p", "none"},
                    UrlCase{"NoScheme", "127.0.0.1:80", "none"},
                    UrlCase{"Wildcard", "ws://*:0/p", "none"}),
    [](const testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pairlink
