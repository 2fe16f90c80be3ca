#include "core/byte_budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace pairlink {
namespace {

using std::chrono::milliseconds;

TEST(ByteBudget, RoomUntilTheHeldBytesReachTheBudget) {
  ByteBudget budget(100);
  EXPECT_TRUE(budget.hasRoom());
  budget.take(60);
  EXPECT_TRUE(budget.hasRoom());
  budget.take(40);
  EXPECT_FALSE(budget.hasRoom());
  EXPECT_EQ(budget.held(), 100u);
  budget.release(1);
  EXPECT_TRUE(budget.hasRoom());
}

TEST(ByteBudget, OneMessageLargerThanTheBudgetStillComes) {
  ByteBudget budget(100);
  budget.take(1000);
  EXPECT_FALSE(budget.hasRoom());
  budget.release(1000);
  EXPECT_TRUE(budget.hasRoom());
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ByteBudget, AZeroBudgetTakesOneMessageAtATime) {
  ByteBudget budget(0);
  EXPECT_TRUE(budget.hasRoom());
  budget.take(0);
  // An empty message holds no bytes: the next one may come.
  EXPECT_TRUE(budget.hasRoom());
  budget.take(1);
  EXPECT_FALSE(budget.hasRoom());
}

TEST(ByteBudget, ReleasingMoreThanHeldLeavesNothingHeld) {
  ByteBudget budget(10);
  budget.take(5);
  budget.release(50);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ByteBudget, AWaitEndsWhenAnotherThreadMakesRoom) {
  ByteBudget budget(10);
  budget.take(10);
  EXPECT_FALSE(budget.waitForRoom(milliseconds(1)));
  std::thread releaser([&] { budget.release(10); });
  EXPECT_TRUE(budget.waitForRoom(milliseconds(60000)));
  releaser.join();
}

}  // namespace
}  // namespace pairlink
