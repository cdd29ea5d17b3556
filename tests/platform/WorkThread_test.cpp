#include "platform/WorkThread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/Eventually.h"
#include "support/ThreadStack.h"

namespace {

struct Probe {
  std::atomic<size_t> stackSize{0};
  std::atomic<int> calls{0};
  static int Run(void* self) {
    auto* p = static_cast<Probe*>(self);
    p->stackSize = CurrentThreadStackSize();
    ++p->calls;
    return 0;
  }
};

}  // namespace

// Both shapes of worker, one-shot and repeating, run on the platform workers'
// stack, also when started again after a one-shot body ended.
TEST(WorkThread, RunsOnTheWorkerStackOnceOrRepeatedly) {
  for (bool once : {true, false}) {
    SCOPED_TRACE(once ? "one-shot" : "repeating");
    Probe probe;
    CWorkThread worker;
    worker.Start(&Probe::Run, &probe, once, 1);
    ASSERT_TRUE(Eventually([&] { return probe.calls.load() >= (once ? 1 : 3); }));
    EXPECT_PRED2(StackIsAsRequested, probe.stackSize.load(), kWorkThreadStackSize);
    if (once) {
      ASSERT_TRUE(Eventually([&] { return !worker.IsRunning(); }));
      probe.stackSize = 0;
      worker.Start(&Probe::Run, &probe, true, 0);  // joins the ended thread first
      ASSERT_TRUE(Eventually([&] { return probe.calls.load() == 2; }));
      EXPECT_PRED2(StackIsAsRequested, probe.stackSize.load(), kWorkThreadStackSize);
    }
    worker.Stop();
    EXPECT_FALSE(worker.IsRunning());
  }
}
