#include "core/pipe_handover.h"

#include <gtest/gtest.h>
#include <nng/protocol/pair1/pair.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pairlink {
namespace {

nng_pipe pipeOf(int id) {
  nng_pipe pipe = NNG_PIPE_INITIALIZER;
  pipe.id = static_cast<std::uint32_t>(id);
  return pipe;
}

// A connected inproc pair: `serverPipe` and `clientPipe` are the two ends of
// its link, the client's one of its dialer.
struct LinkedPair {
  nng_socket server = NNG_SOCKET_INITIALIZER;
  nng_socket client = NNG_SOCKET_INITIALIZER;
  nng_pipe serverPipe = NNG_PIPE_INITIALIZER;
  nng_pipe clientPipe = NNG_PIPE_INITIALIZER;

  explicit LinkedPair(const char* url) {
    EXPECT_EQ(nng_pair1_open(&server), 0);
    EXPECT_EQ(nng_pair1_open(&client), 0);
    EXPECT_EQ(nng_listen(server, url, nullptr, 0), 0);
    EXPECT_EQ(nng_dial(client, url, nullptr, 0), 0);
    serverPipe = pipeOfMessage(client, server);
    clientPipe = pipeOfMessage(server, client);
  }
  ~LinkedPair() {
    nng_close(client);
    nng_close(server);
  }
  LinkedPair(const LinkedPair&) = delete;
  LinkedPair& operator=(const LinkedPair&) = delete;

  static nng_pipe pipeOfMessage(nng_socket from, nng_socket to) {
    EXPECT_EQ(nng_send(from, const_cast<char*>("x"), 1, 0), 0);
    nng_msg* message = nullptr;
    if (nng_recvmsg(to, &message, 0) != 0) return NNG_PIPE_INITIALIZER;
    const nng_pipe pipe = nng_msg_get_pipe(message);
    nng_msg_free(message);
    return pipe;
  }
};

// Keeps NNG's one reaper thread inside a pipe's removal callback until
// released, so whatever is handed to it meanwhile waits behind that pipe,
// as behind a link that is stopping.
class ReaperHold {
 public:
  ReaperHold() : pair_("inproc://pipe-handover-hold") {
    EXPECT_EQ(nng_pipe_notify(pair_.server, NNG_PIPE_EV_REM_POST, onRemoved, this), 0);
    EXPECT_EQ(nng_pipe_close(pair_.serverPipe), 0);
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return entered_; });
  }
  ~ReaperHold() { release(); }
  ReaperHold(const ReaperHold&) = delete;
  ReaperHold& operator=(const ReaperHold&) = delete;

  void release() {
    {
      const std::lock_guard guard(lock_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  static void onRemoved(nng_pipe, nng_pipe_ev, void* self) {
    auto* hold = static_cast<ReaperHold*>(self);
    std::unique_lock guard(hold->lock_);
    hold->entered_ = true;
    hold->changed_.notify_all();
    hold->changed_.wait(guard, [&] { return hold->released_; });
  }

  LinkedPair pair_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// Events as NNG reports them while the reaper is busy elsewhere, then
// whether the next pipe is held, and whether it is admitted once the
// reaper has gone on.
TEST(PipeHandover, AdmissionFollowsTheLink) {
  enum class Step { Admit, Refused, Removed };
  const struct {
    std::string name;
    std::vector<std::pair<Step, int>> steps;
    bool held;
    bool admitted;
  } cases[] = {
      {"no link yet", {}, false, true},
      {"a pipe admitted", {{Step::Admit, 1}}, false, false},
      {"a second pipe is refused while one is admitted",
       {{Step::Admit, 1}, {Step::Refused, 2}, {Step::Removed, 2}},
       false,
       false},
      // Whether the protocol took it or not (NNG may report its removal
      // before its addition), an admitted pipe is followed until it stops.
      {"the link went", {{Step::Admit, 1}, {Step::Removed, 1}}, true, true},
      {"the link went twice",
       {{Step::Admit, 1}, {Step::Removed, 1}, {Step::Removed, 1}},
       true,
       true},
      {"a pipe never admitted went", {{Step::Removed, 3}}, false, true},
  };
  for (const auto& each : cases) {
    PipeHandover handover;
    {
      ReaperHold hold;
      for (const auto& [step, id] : each.steps) {
        switch (step) {
          case Step::Admit: EXPECT_TRUE(handover.admit(pipeOf(id))) << each.name; break;
          case Step::Refused: EXPECT_FALSE(handover.admit(pipeOf(id))) << each.name; break;
          case Step::Removed: handover.removed(pipeOf(id)); break;
        }
      }
      EXPECT_EQ(handover.wouldHold(pipeOf(99)), each.held) << each.name;
    }
    EXPECT_EQ(handover.admit(pipeOf(99)), each.admitted) << each.name;
    EXPECT_FALSE(handover.wouldHold(pipeOf(99))) << each.name;
  }
}

// A pipe of the link's own dialer is not held (NNG redials only once the
// link has stopped); any other one is, until close().
TEST(PipeHandover, TheLinksOwnDialerAndCloseEndTheHold) {
  const LinkedPair pair("inproc://pipe-handover-dialer");
  ASSERT_GT(nng_dialer_id(nng_pipe_dialer(pair.clientPipe)), 0);
  PipeHandover handover;
  ReaperHold hold;
  ASSERT_TRUE(handover.admit(pair.clientPipe));
  handover.removed(pair.clientPipe);
  EXPECT_FALSE(handover.wouldHold(pair.clientPipe));
  EXPECT_TRUE(handover.wouldHold(pipeOf(99)));

  auto waiting = std::async(std::launch::async, [&] { return handover.admit(pipeOf(99)); });
  handover.close();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(handover.wouldHold(pipeOf(99)));
}

// A stop that never ends holds a pipe for the bound only, and later pipes
// not at all; the marker that comes late leaves the count alone.
TEST(PipeHandover, AHoldThatRunsOutIsForgotten) {
  PipeHandover handover;
  ReaperHold hold;
  ASSERT_TRUE(handover.admit(pipeOf(1)));
  handover.removed(pipeOf(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(handover.admit(pipeOf(2)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(handover.wouldHold(pipeOf(99)));

  handover.removed(pipeOf(2));
  EXPECT_TRUE(handover.wouldHold(pipeOf(99)));
  hold.release();
  // Both markers are reaped soon, and only the second one counts: had the
  // first one counted too, the count would end below zero and hold for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (handover.wouldHold(pipeOf(99)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(handover.wouldHold(pipeOf(99)));
  EXPECT_TRUE(handover.admit(pipeOf(3)));
  EXPECT_FALSE(handover.admit(pipeOf(4)));
}

}  // namespace
}  // namespace pairlink
