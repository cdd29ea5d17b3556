/*
 * Tests for CMutex and CGuard. The recursive type nests and needs one Leave for each entry. Every
 * other type value gives a plain lock that even its holder cannot enter again. Whether the lock is
 * held is always checked with TryEnter from a second thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Infra/Mutex.h"

namespace {

// Reports whether another thread can take the mutex right now; if it can, that thread leaves it
// again, so the probe never keeps the lock.
bool TryFromOtherThread(CMutex& mutex) {
  bool entered = false;
  std::thread other([&] {
    entered = mutex.TryEnter();
    if (entered) mutex.Leave();
  });
  other.join();
  return entered;
}

}  // namespace

// Two Enters and one TryEnter make three holds. After two Leaves one hold remains, so the other
// thread is still shut out until the third Leave.
TEST(Mutex, RecursiveTypeIsEnteredTwiceAndNeedsTwoLeaves) {
  CMutex mutex(CMutex::mutexRecursive);
  ASSERT_TRUE(mutex.Enter());
  ASSERT_TRUE(mutex.Enter());
  EXPECT_TRUE(mutex.TryEnter());
  EXPECT_TRUE(mutex.Leave());
  EXPECT_TRUE(mutex.Leave());
  EXPECT_FALSE(TryFromOtherThread(mutex)) << "still held once";
  EXPECT_TRUE(mutex.Leave());
  EXPECT_TRUE(TryFromOtherThread(mutex));
}

TEST(Mutex, EveryOtherTypeIsPlain) {
  // Types 0, 7 and -1 all give a non-recursive lock: TryEnter by the thread that holds it fails.
  for (int type : {0, 7, -1}) {
    CMutex mutex(type);
    ASSERT_TRUE(mutex.Enter());
    EXPECT_FALSE(mutex.TryEnter()) << "type " << type << " must not nest";
    EXPECT_FALSE(TryFromOtherThread(mutex));
    EXPECT_TRUE(mutex.Leave());
    EXPECT_TRUE(TryFromOtherThread(mutex));
  }
}

TEST(Mutex, GuardHoldsForItsScope) {
  CMutex mutex;
  {
    CGuard guard(mutex);
    EXPECT_FALSE(TryFromOtherThread(mutex));
  }
  EXPECT_TRUE(TryFromOtherThread(mutex));
}

TEST(Mutex, GuardsSharedCountersAcrossThreads) {
  CMutex mutex;
  int counter = 0;
  auto work = [&] {
    for (int i = 0; i < 10000; ++i) {
      CGuard guard(mutex);
      ++counter;
    }
  };
  // Two threads each add 10000 under the guard, so 20000 means no increment was lost.
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(20000, counter);
}
