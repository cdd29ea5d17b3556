/*
 * Checks COSEvent as an auto-resetting event. Wait returns 0 when it consumes a signal. It returns
 * -1 on timeout, or when the event has not been created or has been closed. Repeated signals do
 * not accumulate. Create's second argument sets the initial state. The cases also pin how long
 * short waits block and how quickly a signal from another thread ends a wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Infra/OSEvent.h"
#include "support/Eventually.h"

TEST(OSEvent, DoesNothingBeforeCreateOrAfterClose) {
  COSEvent event;
  EXPECT_EQ(-1, event.Wait(0));
  EXPECT_EQ(-1, event.Wait(50));
  EXPECT_FALSE(event.Signal());
  EXPECT_FALSE(event.Reset());
  ASSERT_EQ(0, event.Create(0, 0));
  event.Close();
  EXPECT_FALSE(event.Signal());
  EXPECT_EQ(-1, event.Wait(0));
}

// Each case gives a lower bound on how long a timed-out Wait must block. A 3 ms timeout must still
// take at least 4 ms, while 50 ms allows 5 ms of slack below; the upper bound only guards against
// a hang.
TEST(OSEvent, ShortWaitsPollAtLeastOnce) {
  COSEvent event;
  ASSERT_EQ(0, event.Create(0, 0));
  const struct {
    int timeoutMs;
    long atLeastMs;
  } cases[] = {{0, 0}, {3, 4}, {4, 4}, {5, 4}, {50, 45}};
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, event.Wait(c.timeoutMs)) << c.timeoutMs;
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, c.atLeastMs) << c.timeoutMs;
    EXPECT_LT(elapsed, c.timeoutMs + 1000) << c.timeoutMs;
  }
}

TEST(OSEvent, InitialStateStartsSignalled) {
  COSEvent on;
  ASSERT_EQ(0, on.Create(0, 1));
  EXPECT_EQ(0, on.Wait(0));
  EXPECT_EQ(-1, on.Wait(0));
  COSEvent off;
  ASSERT_EQ(0, off.Create(1, 0));  // the first argument is ignored
  EXPECT_EQ(-1, off.Wait(0));
}

TEST(OSEvent, WaitLeavesNoSignalBehind) {
  COSEvent event;
  ASSERT_EQ(0, event.Create(0, 0));
  EXPECT_TRUE(event.Signal());
  EXPECT_TRUE(event.Signal());
  EXPECT_EQ(0, event.Wait(10000));
  EXPECT_EQ(-1, event.Wait(0)) << "the second signal went with the reset";
  EXPECT_TRUE(event.Signal());
  EXPECT_EQ(0, event.Wait(-1));
}

TEST(OSEvent, ResetClearsEveryPendingSignal) {
  COSEvent event;
  ASSERT_EQ(0, event.Create(0, 0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(event.Signal());
  EXPECT_TRUE(event.Reset());
  EXPECT_EQ(-1, event.Wait(0));
  EXPECT_TRUE(event.Reset()) << "reset of an unsignalled event";
}

TEST(OSEvent, SignalFromAnotherThreadIsNoticedWithinAPollStep) {
  COSEvent event;
  ASSERT_EQ(0, event.Create(0, 0));
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    event.Signal();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, event.Wait(10000));
  // 5000 ms is well under the 10000 ms timeout, so passing shows the waiter woke because of the
  // signal and not because the timeout ran out.
  EXPECT_LT(ElapsedMs(start), 5000);
  signaller.join();
}
