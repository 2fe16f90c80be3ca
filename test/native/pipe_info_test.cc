#include "core/pipe_info.h"

#include <gtest/gtest.h>
#include <nng/protocol/pair0/pair.h>
#include <nng/protocol/pair1/pair.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>

namespace pairlink {
namespace {

// The first pipe NNG adds to the listening socket, and the record read
// from it in the pipe callback, on NNG's thread, as the addon reads it.
struct Link {
  std::mutex lock;
  std::promise<PipeInfo> added;
  bool seen = false;
  std::uint32_t pipeId = 0;
};

void onAdded(nng_pipe pipe, nng_pipe_ev, void* arg) {
  auto& link = *static_cast<Link*>(arg);
  const std::lock_guard guard(link.lock);
  // A promise takes one value, and a second set_value would throw out of NNG's callback, so later
  // pipes are ignored.
  if (link.seen) return;
  link.seen = true;
  // Written before set_value, which makes it visible to the thread that returns from the future's
  // get. That thread reads it without the lock.
  link.pipeId = static_cast<std::uint32_t>(nng_pipe_id(pipe));
  link.added.set_value(readPipeInfo(pipe));
}

// Listens on `url`, dials what it bound, and returns the listener side's
// record with the bound port (0 where there is none).
std::pair<PipeInfo, int> linkOver(const std::string& url) {
  nng_socket server;
  nng_socket client;
  EXPECT_EQ(nng_pair1_open(&server), 0);
  EXPECT_EQ(nng_pair1_open(&client), 0);
  Link link;
  // Has to come before the dial: a pipe added earlier would go unnoticed, and the wait on the
  // future would never end.
  EXPECT_EQ(nng_pipe_notify(server, NNG_PIPE_EV_ADD_POST, onAdded, &link), 0);
  nng_listener listener;
  EXPECT_EQ(nng_listener_create(&listener, server, url.c_str()), 0);
  EXPECT_EQ(nng_listener_start(listener, 0), 0) << url;
  int port = 0;
  std::string dialed = url;
  if (nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port) == 0) {
    // Built anew rather than replaced in place, which g++ 12 warns about.
    dialed = url.substr(0, url.rfind(":0")) + ":" + std::to_string(port);
  }
  EXPECT_EQ(nng_dial(client, dialed.c_str(), nullptr, 0), 0) << dialed;
  PipeInfo info = link.added.get_future().get();
  EXPECT_EQ(info.id, link.pipeId);
  // NNG holds a pointer to `link`, a local variable, so the sockets are closed before it goes out
  // of scope.
  nng_close(client);
  nng_close(server);
  return {info, port};
}

TEST(PipeInfo, TcpNamesBothEndsAndDropsTheFamilyDigit) {
  for (const std::string url : {"tcp://127.0.0.1:0", "tcp4://127.0.0.1:0"}) {
    const auto [info, port] = linkOver(url);
    EXPECT_EQ(info.transport, "tcp") << url;
    EXPECT_EQ(info.remoteAddress, "127.0.0.1");
    EXPECT_EQ(info.localAddress, "127.0.0.1");
    ASSERT_TRUE(info.localPort.has_value());
    ASSERT_TRUE(info.remotePort.has_value());
    EXPECT_EQ(*info.localPort, port);
    // The client's end has a port picked by the system, which cannot be the listener's on the same
    // address.
    EXPECT_NE(*info.remotePort, port);
    EXPECT_FALSE(info.remotePid.has_value());
  }
}

TEST(PipeInfo, IpcGivesThePathAndThePeersProcess) {
  // The process id in the path keeps test runs at the same time from sharing a socket file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("pairlink-pipe-" + std::to_string(getpid())))
          .string();
  const auto [info, port] = linkOver("ipc://" + path);
  EXPECT_EQ(info.transport, "ipc");
  EXPECT_EQ(info.remoteAddress, path);
  EXPECT_FALSE(info.remotePort.has_value());
  ASSERT_TRUE(info.remotePid.has_value());
  // Both ends live in this process, so the peer's id is our own.
  EXPECT_EQ(*info.remotePid, static_cast<std::uint64_t>(getpid()));
  std::filesystem::remove(path);
}

TEST(PipeInfo, InprocGivesTheNameWithoutItsScheme) {
  const auto [info, port] = linkOver("inproc://pairlink-pipe-info");
  EXPECT_EQ(info.transport, "inproc");
  EXPECT_EQ(info.remoteAddress, "pairlink-pipe-info");
  EXPECT_EQ(info.localAddress, "pairlink-pipe-info");
  EXPECT_FALSE(info.remotePort.has_value());
}

TEST(PipeRecords, ForgetHandsBackTheRecordOnce) {
  nng_socket server;
  nng_socket client;
  ASSERT_EQ(nng_pair1_open(&server), 0);
  ASSERT_EQ(nng_pair1_open(&client), 0);
  ASSERT_EQ(nng_listen(server, "inproc://pairlink-pipe-records", nullptr, 0), 0);
  ASSERT_EQ(nng_dial(client, "inproc://pairlink-pipe-records", nullptr, 0), 0);
  // The client's one pipe, found through a message's pipe.
  nng_msg* message = nullptr;
  ASSERT_EQ(nng_msg_alloc(&message, 0), 0);
  // A successful send hands the message over to NNG, so the variable is free to take the received
  // one, the only one freed here.
  ASSERT_EQ(nng_sendmsg(server, message, 0), 0);
  ASSERT_EQ(nng_recvmsg(client, &message, 0), 0);
  const nng_pipe pipe = nng_msg_get_pipe(message);
  // The pipe is a small handle held by value and stays usable without the message.
  nng_msg_free(message);

  PipeRecords records;
  const auto remembered = records.remember(pipe);
  const auto id = static_cast<std::uint32_t>(nng_pipe_id(pipe));
  EXPECT_EQ(remembered->id, id);
  // The very object that was remembered comes back, not an equal copy. After that its id is as
  // unknown as one never remembered, and both give null.
  EXPECT_EQ(records.forget(id), remembered);
  EXPECT_EQ(records.forget(id), nullptr);
  EXPECT_EQ(records.forget(id + 1), nullptr);
  nng_close(client);
  nng_close(server);
}

// The peer's protocol as the listening pair1 socket's ADD_PRE callback
// reads it, before pair1 has looked at the pipe (and refused a pair0 one).
struct Announced {
  std::mutex lock;
  std::promise<std::optional<std::uint16_t>> peer;
  bool seen = false;
};

void onAnnounced(nng_pipe pipe, nng_pipe_ev, void* arg) {
  auto& announced = *static_cast<Announced*>(arg);
  const std::lock_guard guard(announced.lock);
  if (announced.seen) return;
  announced.seen = true;
  announced.peer.set_value(peerProtocolOf(pipe));
}

TEST(PipeInfo, PeerProtocolIsWhatThePeerAnnounced) {
  for (const bool pair0 : {true, false}) {
    nng_socket server;
    nng_socket client;
    ASSERT_EQ(nng_pair1_open(&server), 0);
    ASSERT_EQ(pair0 ? nng_pair0_open(&client) : nng_pair1_open(&client), 0);
    Announced announced;
    ASSERT_EQ(nng_pipe_notify(server, NNG_PIPE_EV_ADD_PRE, onAnnounced, &announced), 0);
    ASSERT_EQ(nng_listen(server, "inproc://pairlink-peer-protocol", nullptr, 0), 0);
    ASSERT_EQ(nng_dial(client, "inproc://pairlink-peer-protocol", nullptr, 0), 0);
    const std::optional<std::uint16_t> peer = announced.peer.get_future().get();
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(*peer, pair0 ? 0x10 : 0x11);
    EXPECT_EQ(protocolName(*peer), pair0 ? "pair0" : "pair1");
    nng_close(client);
    nng_close(server);
  }
}

TEST(PipeInfo, ProtocolNamesFollowTheModulesNaming) {
  EXPECT_EQ(protocolName(0x10), "pair0");
  EXPECT_EQ(protocolName(0x11), "pair1");
  EXPECT_EQ(protocolName(0x30), "req0");
  EXPECT_EQ(protocolName(0x63), "respondent0");
  EXPECT_EQ(protocolName(0x1234), "protocol 4660");
}

}  // namespace
}  // namespace pairlink
