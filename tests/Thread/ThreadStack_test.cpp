/*
 * Checks from inside each thread body that CThread and Threadlet run their code on stacks of the
 * expected size, measured with CurrentThreadStackSize and compared by StackIsAsRequested. Each
 * body posts a semaphore that the test waits on for up to 10 s before reading the atomic result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "Infra/Semaphore.h"
#include "Infra/StackSize.h"
#include "Infra/Thread.h"
#include "Infra/Threadlet.h"
#include "support/ThreadStack.h"

namespace {

// Records the size of the stack its body runs on.
class StackProbeThread : public CThread {
 public:
  explicit StackProbeThread(int32_t stackSize) : CThread("StackProbe", 39, 0, stackSize) {}
  ~StackProbeThread() override { DestroyThread(true); }
  CSemaphore done{0};
  // The thread writes this and the test reads it after Pend, so it is atomic.
  std::atomic<size_t> seen{0};

 protected:
  void ThreadProc() override {
    seen = CurrentThreadStackSize();
    done.Post();
  }
};

struct StackCase {
  const char* what;
  int32_t requested;
  size_t expected;
};

}  // namespace

TEST(ThreadStack, CThreadRunsOnTheStackItAskedFor) {
  // The last row asks for 1024 bytes and expects sysconf(_SC_THREAD_STACK_MIN) instead.
  const StackCase cases[] = {
      {"no size: the CThread default", 0, kThreadStackSize},
      {"an explicit size", 256 * 1024, 256 * 1024},
      {"below the platform minimum: raised to it", 1024, static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN))},
  };
  for (const StackCase& c : cases) {
    SCOPED_TRACE(c.what);
    StackProbeThread t(c.requested);
    ASSERT_TRUE(t.CreateThread());
    ASSERT_TRUE(t.done.Pend(10000));
    EXPECT_PRED2(StackIsAsRequested, t.seen.load(), c.expected);
  }
}

TEST(ThreadStack, PooledThreadsRunOnThePoolStack) {
  struct Probe {
    CSemaphore done{0};
    std::atomic<size_t> size{0};
    void Run(uint32_t) {
      size = CurrentThreadStackSize();
      done.Post();
    }
  } probe;
  Threadlet threadlet;
  // ThreadJob binds Run to probe; Run ignores its uint32_t argument.
  ASSERT_TRUE(threadlet.run("StackProbe", ThreadJob(&probe, &Probe::Run), 0, 0));
  ASSERT_TRUE(probe.done.Pend(10000));
  EXPECT_PRED2(StackIsAsRequested, probe.size.load(), kPooledThreadStackSize);
}

// The stack is really there: a body can use most of it.
TEST(ThreadStack, DefaultStackHoldsABodyUsingHalfOfIt) {
  class DeepThread : public CThread {
   public:
    DeepThread() : CThread("Deep", 39, 0, 0) {}
    ~DeepThread() override { DestroyThread(true); }
    CSemaphore done{0};
    std::atomic<int> sum{0};

   protected:
    void ThreadProc() override {
      // volatile, plus a write to every byte and a read every 4096 bytes, keeps the block from
      // being optimized away, so half the stack really is touched.
      volatile unsigned char block[kThreadStackSize / 2];
      std::memset(const_cast<unsigned char*>(block), 1, sizeof block);
      int s = 0;
      for (size_t i = 0; i < sizeof block; i += 4096) s += block[i];
      sum = s;
      done.Post();
    }
  } t;
  ASSERT_TRUE(t.CreateThread());
  ASSERT_TRUE(t.done.Pend(10000));
  // Each 4096-byte step adds one byte of value 1, so the expected sum is the number of steps.
  EXPECT_EQ(t.sum.load(), int(kThreadStackSize / 2 / 4096));
}
