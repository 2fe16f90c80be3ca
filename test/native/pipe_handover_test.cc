#include "core/pipe_handover.h"

#include <gtest/gtest.h>
#include <nng/protocol/pair1/pair.h>

#include <chrono>
#include <condition_variable>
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

enum class Step { Admit, Refused, Removed, Release, Eventually };

// Runs `steps` against `handover` while `hold` keeps the reaper busy, so a
// marker waits until Release; Eventually admits a pipe once the reaper has
// gone on (within 5 s).
void run(PipeHandover& handover, ReaperHold& hold,
         const std::vector<std::pair<Step, nng_pipe>>& steps, const std::string& name) {
  for (const auto& [step, pipe] : steps) {
    switch (step) {
      case Step::Admit:
      case Step::Refused:
        EXPECT_EQ(handover.admit(pipe), step == Step::Admit)
            << name << ", pipe " << nng_pipe_id(pipe);
        break;
      case Step::Removed: handover.removed(pipe); break;
      case Step::Release: hold.release(); break;
      case Step::Eventually: {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool admitted = handover.admit(pipe);
        while (!admitted && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          admitted = handover.admit(pipe);
        }
        EXPECT_TRUE(admitted) << name << ", pipe " << nng_pipe_id(pipe);
        break;
      }
    }
  }
}

TEST(PipeHandover, AdmissionFollowsTheLink) {
  const struct {
    std::string name;
    std::vector<std::pair<Step, nng_pipe>> steps;
  } cases[] = {
      {"an admitted pipe refuses the next; a pipe never admitted goes unnoticed",
       {{Step::Admit, pipeOf(1)},
        {Step::Refused, pipeOf(2)},
        {Step::Removed, pipeOf(2)},
        {Step::Refused, pipeOf(3)}}},
      {"the link went: the next is refused while it stops, admitted once it has",
       {{Step::Admit, pipeOf(1)},
        {Step::Removed, pipeOf(1)},
        {Step::Refused, pipeOf(2)},
        {Step::Release, {}},
        {Step::Eventually, pipeOf(3)},
        {Step::Refused, pipeOf(4)}}},
      // Whether the protocol took it or not (NNG may report its removal
      // before its addition), an admitted pipe is followed until it stops.
      {"the link went twice",
       {{Step::Admit, pipeOf(1)},
        {Step::Removed, pipeOf(1)},
        {Step::Removed, pipeOf(1)},
        {Step::Refused, pipeOf(2)},
        {Step::Release, {}},
        {Step::Eventually, pipeOf(3)}}},
      {"a pipe never admitted went", {{Step::Removed, pipeOf(3)}, {Step::Admit, pipeOf(4)}}},
  };
  for (const auto& each : cases) {
    PipeHandover handover;
    ReaperHold hold;
    run(handover, hold, each.steps, each.name);
  }
}

// A pipe of the link's own dialer is admitted while the link stops: NNG
// redials only once the link has stopped.
TEST(PipeHandover, TheLinksOwnDialerIsNotRefused) {
  const LinkedPair pair("inproc://pipe-handover-dialer");
  ASSERT_GT(nng_dialer_id(nng_pipe_dialer(pair.clientPipe)), 0);
  PipeHandover handover;
  ReaperHold hold;
  run(handover, hold,
      {{Step::Admit, pair.clientPipe},
       {Step::Removed, pair.clientPipe},
       {Step::Refused, pipeOf(99)},
       {Step::Admit, pair.clientPipe}},
      "own dialer");
}

// A stop not seen to end in 500 ms refuses no more pipes, and its marker,
// when it comes, is not counted against a later stop.
TEST(PipeHandover, AStopThatNeverEndsIsGivenUp) {
  PipeHandover handover;
  {
    ReaperHold hold;
    run(handover, hold,
        {{Step::Admit, pipeOf(1)}, {Step::Removed, pipeOf(1)}, {Step::Refused, pipeOf(2)}},
        "stop begun");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run(handover, hold,
        {{Step::Admit, pipeOf(3)},
         {Step::Removed, pipeOf(3)},
         {Step::Refused, pipeOf(4)},
         {Step::Release, {}},
         {Step::Eventually, pipeOf(5)}},
        "given up");
  }
  // Had the first marker counted, this stop would not refuse pipe 7.
  ReaperHold hold;
  run(handover, hold, {{Step::Removed, pipeOf(5)}, {Step::Refused, pipeOf(7)}}, "later stop");
}

}  // namespace
}  // namespace pairlink
