/*
 * Checks a channel that carries stop requests from a sender to a receiver, which polls without
 * waiting. Each side can also learn that the other is gone: poll reports it once the queue is
 * empty, and send returns an error.
 */
#include "core/stop_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace pairlink {
namespace {

TEST(StopChannel, PollsEachStopOnceInOrder) {
  auto [sender, receiver] = makeStopChannel();
  EXPECT_EQ(receiver.poll(), StopPoll::Empty);
  ASSERT_TRUE(sender.send().has_value());
  ASSERT_TRUE(sender.send().has_value());
  // Two sends take two polls, as stops are queued and not merged into one flag.
  EXPECT_EQ(receiver.poll(), StopPoll::Stop);
  EXPECT_EQ(receiver.poll(), StopPoll::Stop);
  EXPECT_EQ(receiver.poll(), StopPoll::Empty);
}

TEST(StopChannel, GoneSenderIsNotAStop) {
  auto channel = makeStopChannel();
  // Both halves are moved out of the pair, and the moved-from sender left in it must not count as
  // alive.
  StopReceiver receiver = std::move(channel.second);
  { StopSender sender = std::move(channel.first); }
  EXPECT_EQ(receiver.poll(), StopPoll::EmptyAndSenderGone);
}

TEST(StopChannel, QueuedStopSurvivesTheSender) {
  auto channel = makeStopChannel();
  StopReceiver receiver = std::move(channel.second);
  {
    StopSender sender = std::move(channel.first);
    ASSERT_TRUE(sender.send().has_value());
  }
  EXPECT_EQ(receiver.poll(), StopPoll::Stop);
  EXPECT_EQ(receiver.poll(), StopPoll::EmptyAndSenderGone);
}

TEST(StopChannel, SendFailsOnceTheReceiverIsGone) {
  auto channel = makeStopChannel();
  StopSender sender = std::move(channel.first);
  channel.second.close();
  const auto sent = sender.send();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "sending on a closed channel");
  // The failure lasts: a later send does not succeed either.
  EXPECT_FALSE(sender.send().has_value());
}

TEST(StopChannel, StopsSentFromAnotherThreadAllArrive) {
  auto [sender, receiver] = makeStopChannel();
  constexpr int kStops = 10000;
  std::thread writer([&sender] {
    for (int i = 0; i < kStops; ++i) ASSERT_TRUE(sender.send().has_value());
  });
  int taken = 0;
  while (taken < kStops) {
    // Empty is a normal answer while the writer is still sending, so the loop just polls again.
    if (receiver.poll() == StopPoll::Stop) ++taken;
  }
  writer.join();
  EXPECT_EQ(receiver.poll(), StopPoll::Empty);
}

}  // namespace
}  // namespace pairlink
