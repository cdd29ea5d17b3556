/*
 * Checks CSemaphore as a counting semaphore. Pend(ms) takes one unit and returns true, or returns
 * false once the timeout passes with nothing posted. Post adds one unit, which a waiter on another
 * thread receives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Infra/Semaphore.h"
#include "support/Eventually.h"

TEST(Semaphore, InitialCountIsTakenWithoutWaiting) {
  CSemaphore sem(2);
  EXPECT_TRUE(sem.Pend(0));
  EXPECT_TRUE(sem.Pend(0));
  EXPECT_FALSE(sem.Pend(0));
  EXPECT_TRUE(sem.Post());
  EXPECT_TRUE(sem.Pend(CSemaphore::kForever));
}

TEST(Semaphore, TimesOutAfterRoughlyTheGivenTime) {
  const struct {
    uint32_t timeoutMs;
    long atLeastMs;
  } cases[] = {{0, 0}, {30, 25}, {120, 110}, {1005, 990}};
  CSemaphore sem(0);
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sem.Pend(c.timeoutMs)) << c.timeoutMs;
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, c.atLeastMs) << c.timeoutMs;
    EXPECT_LT(elapsed, static_cast<long>(c.timeoutMs) + 1000) << c.timeoutMs;
  }
}

TEST(Semaphore, PostFromAnotherThreadEndsTheWait) {
  CSemaphore sem(0);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sem.Post();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sem.Pend(10000));
  EXPECT_LT(ElapsedMs(start), 5000);
  poster.join();
}

TEST(Semaphore, CountsEveryPost) {
  CSemaphore sem(0);
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i) sem.Post();
  });
  // The 5000 ms bound on each Pend ends the loop if a post were lost, so the count check fails
  // instead of the test hanging.
  int taken = 0;
  while (taken < 1000 && sem.Pend(5000)) ++taken;
  poster.join();
  EXPECT_EQ(1000, taken);
  EXPECT_FALSE(sem.Pend(0));
}
