#include "core/function_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace pairlink {
namespace {

using std::chrono::milliseconds;

TEST(SlotSignal, AHandOverBeforeTheWaitIsNotMissed) {
  SlotSignal slot;
  const std::uint64_t seen = slot.taken();
  slot.notifyTaken();
  EXPECT_TRUE(slot.waitTakenSince(seen, milliseconds(0)));
  EXPECT_FALSE(slot.waitTakenSince(slot.taken(), milliseconds(1)));
}

TEST(SlotSignal, WakesAWaiterFromAnotherThread) {
  SlotSignal slot;
  const std::uint64_t seen = slot.taken();
  std::thread notifier([&] { slot.notifyTaken(); });
  EXPECT_TRUE(slot.waitTakenSince(seen, milliseconds(60000)));
  notifier.join();
}

TEST(FunctionGate, NothingRunsOnceAborted) {
  FunctionGate gate;
  EXPECT_EQ(gate.useUnlessAborted([] { return 1; }), std::optional<int>(1));
  const std::uint64_t seen = gate.slot.taken();
  gate.markAborted();
  EXPECT_TRUE(gate.aborted());
  EXPECT_EQ(gate.useUnlessAborted([] { return 1; }), std::nullopt);
  // The abort also ends a wait for the slot.
  EXPECT_TRUE(gate.slot.waitTakenSince(seen, milliseconds(0)));
}

TEST(FunctionGate, AbortWaitsForAUseInProgress) {
  FunctionGate gate;
  std::atomic<bool> using_{false};
  std::atomic<bool> release{false};
  std::atomic<bool> aborted{false};
  std::thread user([&] {
    gate.useUnlessAborted([&] {
      using_ = true;
      while (!release) std::this_thread::yield();
      // The finalizer cannot have marked the gate while this runs.
      EXPECT_FALSE(aborted.load());
      return 0;
    });
  });
  while (!using_) std::this_thread::yield();
  std::thread finalizer([&] {
    gate.markAborted();
    aborted = true;
  });
  release = true;
  user.join();
  finalizer.join();
  EXPECT_TRUE(gate.aborted());
}

// The receive thread's last share and the finalizer race: whichever order
// they take, the function is released at most once and never after the
// finalizer, and the gate outlives both sides.
TEST(FunctionGate, LastReleaseAndFinalizerAlwaysAgree) {
  for (int round = 0; round < 2000; ++round) {
    auto gate = std::make_shared<FunctionGate>();
    auto finalizerShare = std::make_unique<std::shared_ptr<FunctionGate>>(gate);
    std::atomic<int> releases{0};
    std::atomic<bool> finalized{false};
    std::thread receiveThread([&, share = std::move(gate)]() mutable {
      share->useUnlessAborted([&] {
        EXPECT_FALSE(finalized.load());
        return ++releases;
      });
      share.reset();
    });
    std::thread jsThread([&] {
      (*finalizerShare)->markAborted();
      finalized = true;
      finalizerShare.reset();
    });
    receiveThread.join();
    jsThread.join();
    EXPECT_LE(releases.load(), 1);
  }
}

}  // namespace
}  // namespace pairlink
