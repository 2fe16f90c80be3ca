#include "core/pipe_handover.h"

#include <gtest/gtest.h>
#include <nng/protocol/pair1/pair.h>

#include <string>
#include <vector>

namespace pairlink {
namespace {

nng_pipe pipeOf(int id) {
  nng_pipe pipe = NNG_PIPE_INITIALIZER;
  pipe.id = static_cast<std::uint32_t>(id);
  return pipe;
}

// Events as NNG reports them, then what the next pipe to arrive is told;
// with `awaited`, after a wait for the links that went to stop.
TEST(PipeHandover, AdmissionFollowsTheLink) {
  using Admission = PipeHandover::Admission;
  enum class Step { Attached, AttachedAfterRemoval, Removed };
  const struct {
    std::string name;
    std::vector<std::pair<Step, int>> steps;
    Admission next;
    Admission awaited;
  } cases[] = {
      {"no link yet", {}, Admission::Admit, Admission::Admit},
      {"a link holds", {{Step::Attached, 1}}, Admission::Refuse, Admission::Refuse},
      {"the link went",
       {{Step::Attached, 1}, {Step::Removed, 1}},
       Admission::AwaitStop,
       Admission::Admit},
      {"a refused pipe went: the link holds",
       {{Step::Attached, 1}, {Step::Removed, 2}},
       Admission::Refuse,
       Admission::Refuse},
      {"a refused pipe went, with no link",
       {{Step::Removed, 2}},
       Admission::Admit,
       Admission::Admit},
      // NNG may report a removal before the addition: the pipe never holds
      // the link, but pair1 took it and it stops after its ADD_POST.
      {"removed before its ADD_POST",
       {{Step::Removed, 3}, {Step::AttachedAfterRemoval, 3}},
       Admission::AwaitStop,
       Admission::Admit},
      {"a link that went twice is followed once",
       {{Step::Attached, 1}, {Step::Removed, 1}, {Step::Removed, 1}},
       Admission::AwaitStop,
       Admission::Admit},
      {"the next link holds after a handover",
       {{Step::Attached, 1}, {Step::Removed, 1}, {Step::Attached, 4}},
       Admission::Refuse,
       Admission::Refuse},
  };
  for (const auto& each : cases) {
    PipeHandover handover;
    for (const auto& [step, id] : each.steps) {
      switch (step) {
        case Step::Attached: handover.attached(pipeOf(id), true); break;
        case Step::AttachedAfterRemoval: handover.attached(pipeOf(id), false); break;
        case Step::Removed: handover.removed(pipeOf(id)); break;
      }
    }
    EXPECT_EQ(handover.arrived(pipeOf(99)), each.next) << each.name;
    // Nothing else is being reaped, so NNG's reaper reaches the marker at
    // once; a wait that ran out its bound instead would leave AwaitStop.
    handover.awaitStopped([] { return false; });
    EXPECT_EQ(handover.arrived(pipeOf(99)), each.awaited) << each.name;
  }
}

// A real dialer's pipe: one of that dialer need not wait for the link it
// replaces, another one must.
TEST(PipeHandover, TheLinksOwnDialerNeedNotWait) {
  nng_socket server = NNG_SOCKET_INITIALIZER;
  nng_socket client = NNG_SOCKET_INITIALIZER;
  ASSERT_EQ(nng_pair1_open(&server), 0);
  ASSERT_EQ(nng_pair1_open(&client), 0);
  ASSERT_EQ(nng_listen(server, "inproc://pipe-handover", nullptr, 0), 0);
  ASSERT_EQ(nng_dial(client, "inproc://pipe-handover", nullptr, 0), 0);
  ASSERT_EQ(nng_send(server, const_cast<char*>("x"), 1, 0), 0);
  nng_msg* message = nullptr;
  ASSERT_EQ(nng_recvmsg(client, &message, 0), 0);
  const nng_pipe dialed = nng_msg_get_pipe(message);
  nng_msg_free(message);
  ASSERT_GT(nng_dialer_id(nng_pipe_dialer(dialed)), 0);

  PipeHandover handover;
  handover.attached(dialed, true);
  handover.removed(dialed);
  EXPECT_EQ(handover.arrived(dialed), PipeHandover::Admission::Admit);
  EXPECT_EQ(handover.arrived(pipeOf(99)), PipeHandover::Admission::AwaitStop);
  nng_close(client);
  nng_close(server);
}

}  // namespace
}  // namespace pairlink
