#include "core/bound_url.h"

#include <gtest/gtest.h>

#include <string>

namespace pairlink {
namespace {

struct BoundCase {
  const char* name;
  const char* reported;
  int port;
  const char* dialable;
};

class DialableUrl : public testing::TestWithParam<BoundCase> {};

TEST_P(DialableUrl, IsWhatAClientOnThisHostCanDial) {
  EXPECT_EQ(dialableUrl(GetParam().reported, GetParam().port), GetParam().dialable);
}

// What NNG reports for a started listener (tcp drops a `*` and fills
// in the port; ws keeps both as given), and what JavaScript gets.
INSTANTIATE_TEST_SUITE_P(
    Listeners, DialableUrl,
    testing::Values(
        BoundCase{"TcpStarDropped", "tcp://:45555", 45555, "tcp://127.0.0.1:45555"},
        BoundCase{"TcpStar", "tcp://*:0", 45555, "tcp://127.0.0.1:45555"},
        BoundCase{"TcpAnyV4", "tcp://0.0.0.0:45555", 45555, "tcp://127.0.0.1:45555"},
        BoundCase{"TcpAnyV6", "tcp://[::]:45555", 45555, "tcp://[::1]:45555"},
        BoundCase{"TcpLoopbackKept", "tcp://127.0.0.1:45555", 45555, "tcp://127.0.0.1:45555"},
        BoundCase{"TcpNamedHostKept", "tcp://localhost:0", 45555, "tcp://localhost:45555"},
        BoundCase{"TcpV6LoopbackKept", "tcp://[::1]:0", 45555, "tcp://[::1]:45555"},
        BoundCase{"TcpFixedPortKept", "tcp://*:5555", 5555, "tcp://127.0.0.1:5555"},
        BoundCase{"Tcp4Star", "tcp4://*:0", 45555, "tcp4://127.0.0.1:45555"},
        BoundCase{"TlsStar", "tls+tcp://:45555", 45555, "tls+tcp://127.0.0.1:45555"},
        BoundCase{"WsStarWithPath", "ws://*:0/p", 45555, "ws://127.0.0.1:45555/p"},
        BoundCase{"WsEmptyHost", "ws://:0/p", 45555, "ws://127.0.0.1:45555/p"},
        BoundCase{"WsAnyV6", "ws://[::]:0/a/b", 45555, "ws://[::1]:45555/a/b"},
        BoundCase{"WssAnyV4", "wss://0.0.0.0:0/p", 45555, "wss://127.0.0.1:45555/p"},
        BoundCase{"WsNoPortGiven", "ws://*/p", 80, "ws://127.0.0.1:80/p"},
        BoundCase{"IpcUnchanged", "ipc:///tmp/a:0", 0, "ipc:///tmp/a:0"},
        BoundCase{"InprocUnchanged", "inproc://*:0", 0, "inproc://*:0"},
        BoundCase{"PortUnknownKept", "tcp://*:0", 0, "tcp://127.0.0.1:0"},
        BoundCase{"NotAUrl", "nothing", 45555, "nothing"}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pairlink
