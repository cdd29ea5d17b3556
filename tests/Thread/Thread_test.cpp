/*
 * Exercises CThread's lifecycle, naming, message queue, priorities and watchdog, and the
 * CThreadManager registry, through small CThread subclasses whose bodies differ only in how they
 * end: looping on m_bLoop, waiting on a semaphore, stopping themselves, returning at once or
 * draining a queue. Each test starts a body with CreateThread, follows it through atomics or
 * semaphores the body updates, and ends it with DestroyThread(true), which each subclass
 * destructor also calls so a failed assertion does not leave a body running past its object. Table
 * and error prints are captured from stdout, and the watchdog tests drive the millisecond tick
 * through FakeTick.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>
#include <fstream>
#include <string>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "Infra/Semaphore.h"
#include "Infra/Thread.h"
#include "Infra/ThreadManager.h"
#include "Infra/Time.h"
#include "support/Eventually.h"
#include "support/FakeTick.h"

namespace {

// A worker in the system's shape: loops on m_bLoop, sleeping 1 ms per pass.
class LoopThread : public CThread {
 public:
  // Priority 39 is the value most tests use; the priority test shows that it, like 2, 64 and -5,
  // ends up reported as 50.
  explicit LoopThread(const char* name = "Loop", int32_t priority = 39) : CThread(name, priority, 0, 0) {}
  // Destroying with a wait here joins the body before the atomics it writes are freed.
  ~LoopThread() override { DestroyThread(true); }

  std::atomic<int> passes{0};
  std::atomic<int> runs{0};
  // Starts at -1, the same value GetThreadID gives for a thread that was never started.
  std::atomic<int32_t> seenId{-1};
  bool Loop() const { return m_bLoop; }

 protected:
  void ThreadProc() override {
    // Records the kernel thread id from inside the body so the test can compare it with
    // GetThreadID.
    seenId = static_cast<int32_t>(syscall(SYS_gettid));
    ++runs;
    while (m_bLoop) {
      ++passes;
      // One millisecond per pass keeps passes growing slowly, so a test can wait for a few passes
      // and then see the count freeze once the body returns.
      CTime::sleep(1);
    }
  }
};

// A body that ignores m_bLoop and ends only when released.
class GatedThread : public CThread {
 public:
  GatedThread() : CThread("Gated", 39, 0, 0) {}
  ~GatedThread() override { DestroyThread(true); }
  CSemaphore started{0};
  CSemaphore gate{0};
  std::atomic<int> runs{0};

 protected:
  void ThreadProc() override {
    ++runs;
    started.Post();
    // Because this body ignores m_bLoop, DestroyThread(true) waits until gate is posted; the 10 s
    // limit bounds that wait if a test fails before posting.
    gate.Pend(10000);
  }
};

// Stops itself from inside its body.
class SelfStoppingThread : public CThread {
 public:
  SelfStoppingThread() : CThread("SelfStop", 39, 0, 0) {}
  ~SelfStoppingThread() override { DestroyThread(true); }
  std::atomic<bool> returned{false};
  CSemaphore done{0};

 protected:
  void ThreadProc() override {
    // Called on the thread's own body, DestroyThread must return rather than join itself; done is
    // posted only if it does.
    returned = DestroyThread(true);  // must not wait for itself
    done.Post();
  }
};

// Ends at once, without looking at m_bLoop.
class OneShotThread : public CThread {
 public:
  OneShotThread() : CThread(nullptr, 39, 0, 0) {}
  ~OneShotThread() override { DestroyThread(true); }

 protected:
  void ThreadProc() override {}
};

// Waits on its own queue until told to quit.
class QueueThread : public CThread {
 public:
  // The nonzero third argument gives this thread a working queue, while LoopThread's 0 leaves it
  // without one.
  QueueThread() : CThread("Queue", 39, 8, 0) {}
  ~QueueThread() override { DestroyThread(true); }
  std::atomic<uint32_t> sum{0};
  std::atomic<uint32_t> lastMsg{0};

 protected:
  void ThreadProc() override {
    while (m_bLoop) {
      CMsgQue::tagMSG msg = {};
      // With true, RecvMessage waits for a message; a false return loops back to recheck m_bLoop.
      if (!RecvMessage(&msg, true)) continue;
      lastMsg = msg.msg;
      if (msg.msg == MSG_QUIT_THREAD) break;
      sum += msg.wParam;
    }
  }
};

std::string DumpThreadTable() {
  // Flushing before the capture keeps earlier buffered output out of the table, and flushing after
  // makes sure the whole table is written before it is read.
  fflush(stdout);
  testing::internal::CaptureStdout();
  CThreadManager::instance()->DumpThreads();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Thread, RunsTheBodyUntilDestroyed) {
  LoopThread thread;
  // A thread that was never started counts as over and has id -1.
  EXPECT_TRUE(thread.IsThreadOver());
  EXPECT_EQ(-1, thread.GetThreadID());
  ASSERT_TRUE(thread.CreateThread());
  EXPECT_FALSE(thread.IsThreadOver());
  ASSERT_TRUE(Eventually([&] { return thread.passes > 2; }));
  EXPECT_TRUE(CThreadManager::instance()->HasThread(&thread));
  EXPECT_EQ(thread.seenId.load(), thread.GetThreadID()) << "the kernel thread id of the body";
  // The body runs on its own kernel thread, not on the process's main thread.
  EXPECT_NE(static_cast<int32_t>(getpid()), thread.GetThreadID());

  EXPECT_TRUE(thread.DestroyThread(true));
  EXPECT_TRUE(thread.IsThreadOver());
  EXPECT_FALSE(CThreadManager::instance()->HasThread(&thread)) << "unregistered once the wait returns";
  // Takes a snapshot, waits 20 ms (about twenty passes if the body were still alive) and expects
  // no change.
  int passes = thread.passes;
  CTime::sleep(20);
  EXPECT_EQ(passes, thread.passes) << "the body has returned";
}

TEST(Thread, DestroyOnAThreadThatIsNotRunningChangesNothing) {
  LoopThread thread;
  // Destroy on a thread that was never started succeeds with either wait flag and never runs the
  // body.
  EXPECT_TRUE(thread.DestroyThread(true));
  EXPECT_TRUE(thread.DestroyThread(false));
  EXPECT_TRUE(thread.IsThreadOver());
  EXPECT_EQ(0, thread.runs);
}

TEST(Thread, CanBeStartedAgainAfterItEnded) {
  LoopThread thread;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(thread.CreateThread());
    // Waits for each run to begin before destroying it, so runs grows by exactly one per
    // CreateThread.
    ASSERT_TRUE(Eventually([&] { return thread.runs == i; }));
    thread.DestroyThread(true);
  }
  EXPECT_EQ(3, thread.runs);
}

TEST(Thread, SecondCreateBlocksUntilThePreviousRunHasEnded) {
  GatedThread thread;
  ASSERT_TRUE(thread.CreateThread());
  ASSERT_TRUE(thread.started.Pend(5000));
  std::atomic<bool> secondReturned{false};
  // CreateThread from another thread, while the first body is held on gate, must block rather than
  // refuse or start a second body alongside.
  std::thread second([&] {
    EXPECT_TRUE(thread.CreateThread());
    secondReturned = true;
  });
  // 100 ms gives the second CreateThread time to return if it fails to wait.
  CTime::sleep(100);
  EXPECT_FALSE(secondReturned) << "the first body is still running";
  EXPECT_EQ(1, thread.runs);
  thread.gate.Post();
  second.join();
  EXPECT_TRUE(secondReturned);
  // The second CreateThread started a new body, which posts started again.
  ASSERT_TRUE(thread.started.Pend(5000));
  EXPECT_EQ(2, thread.runs);
  // Releases the second body so the destructor's DestroyThread can join it.
  thread.gate.Post();
}

TEST(Thread, DestroyFromInsideTheBodyDoesNotWait) {
  SelfStoppingThread thread;
  ASSERT_TRUE(thread.CreateThread());
  ASSERT_TRUE(thread.done.Pend(5000)) << "the body went on after stopping itself";
  EXPECT_TRUE(thread.returned);
  EXPECT_TRUE(thread.IsThreadOver());
}

// A body that ends on its own before the owner stops it: the owner's wait
// must still return (the end and the wait meet under one lock).
TEST(Thread, WaitForABodyThatAlreadyEndedReturns) {
  // Repeated because the race between the body ending and the owner's wait shows only sometimes;
  // odd passes sleep so the body has likely ended first, even passes destroy at once.
  for (int i = 0; i < 200; ++i) {
    OneShotThread thread;
    ASSERT_TRUE(thread.CreateThread());
    if (i % 2) CTime::sleep(1);
    ASSERT_TRUE(thread.DestroyThread(true));
  }
}

TEST(Thread, NamelessThreadIsCalledNonamed) {
  OneShotThread thread;
  // A null name reads back as Nonamed; SetThreadName returns 0, and passing null restores that
  // default.
  EXPECT_EQ("Nonamed", thread.GetThreadName());
  EXPECT_EQ(0, thread.SetThreadName("Renamed"));
  EXPECT_EQ("Renamed", thread.GetThreadName());
  EXPECT_EQ(0, thread.SetThreadName(nullptr));
  EXPECT_EQ("Nonamed", thread.GetThreadName());
}

// The running thread carries its name in the kernel (cut to 15 characters),
// so top -H and /proc tell the workers apart.
TEST(Thread, RunningThreadCarriesItsNameInTheKernel) {
  GatedThread thread;
  ASSERT_EQ(0, thread.SetThreadName("AVeryLongThreadName"));
  ASSERT_TRUE(thread.CreateThread());
  ASSERT_TRUE(thread.started.Pend(5000));
  // The kernel's name for the thread is read from /proc/self/task/<tid>/comm, where tid is the id
  // GetThreadID returns.
  std::ifstream comm("/proc/self/task/" + std::to_string(thread.GetThreadID()) + "/comm");
  std::string name;
  std::getline(comm, name);
  // AVeryLongThreadName is cut to its first 15 characters.
  EXPECT_EQ("AVeryLongThread", name);
  thread.gate.Post();
}

TEST(Thread, OwnQueueCarriesMessagesAndTheQuitMessage) {
  QueueThread thread;
  ASSERT_TRUE(thread.CreateThread());
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_TRUE(thread.SendMessage(1, i, 0, 0));
  ASSERT_TRUE(Eventually([&] { return thread.sum == 10; }));
  thread.DestroyThread(true);
  // Destroying cleared m_bLoop and woke the blocked body with the quit message, so that message
  // was the last one seen.
  EXPECT_EQ(MSG_QUIT_THREAD, thread.lastMsg) << "DestroyThread wakes a body waiting on its queue";

  // Without a queue, sending and receiving fail and clearing does nothing.
  LoopThread noQueue;
  CMsgQue::tagMSG msg = {};
  EXPECT_FALSE(noQueue.SendMessage(1, 0, 0, 0));
  EXPECT_FALSE(noQueue.RecvMessage(&msg, false));
  noQueue.ClearMessage();
}

TEST(Thread, TimeSharingPrioritiesShowAsFiftyInTheTable) {
  // Priorities inside and outside the usual range all map to the time-sharing value 50.
  LoopThread a("PrioA", 39), b("PrioB", 2), c("PrioC", 64), d("PrioD", -5);
  for (LoopThread* t : {&a, &b, &c, &d}) ASSERT_TRUE(t->CreateThread());
  // The table lists only registered threads, so the test waits until all four are in.
  ASSERT_TRUE(Eventually([&] {
    for (LoopThread* t : {&a, &b, &c, &d})
      if (!CThreadManager::instance()->HasThread(t)) return false;
    return true;
  }));
  // Sets the main thread's id so the first table row is fixed text.
  CThreadManager::instance()->SetMainThreadID(4321);
  std::string table = DumpThreadTable();
  // The table must begin with the header, a rule of 55 underscores and the Main row, with each
  // name right-aligned in 24 columns.
  EXPECT_EQ(0u, table.find("Threads:\n               Name            PID  Prior State\n" +
                           std::string(55, '_') + "\n                    Main       4321   64  Normal\n"))
      << table;
  for (LoopThread* t : {&a, &b, &c, &d}) {
    char row[128];
    snprintf(row, sizeof row, "%24s   %8d  %3d  %s\n", t->GetThreadName().c_str(), t->GetThreadID(), 50,
             "Normal");
    EXPECT_NE(std::string::npos, table.find(row)) << row << table;
    EXPECT_EQ(50, t->GetPriority());
  }
}

TEST(Thread, RoundRobinStartEitherWorksOrFailsCleanly) {
  // Priority 0 asks for the real-time policy, which needs privileges this
  // machine may not grant. Either way the object stays usable.
  LoopThread thread("RealTime", 0);
  // Calling instance() before the capture keeps its first-use print out of out.
  CThreadManager::instance();  // its first-use line would mix into the capture
  fflush(stdout);
  testing::internal::CaptureStdout();
  bool started = thread.CreateThread();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // This line is printed first, whether or not the start succeeds.
  EXPECT_EQ(0u, out.find("sched set 98, 2\n")) << out;
  // On failure both errors are printed and the object is left as if it had never been started.
  if (!started) {
    EXPECT_NE(std::string::npos, out.find("set pthread_setschedparam fail, ")) << out;
    EXPECT_NE(std::string::npos, out.find("CThread::CreateThread  faild  errID:0  errno:")) << out;
    EXPECT_TRUE(thread.IsThreadOver());
  }
  thread.DestroyThread(true);
  // Priority 0 is stored as 98 either way.
  EXPECT_EQ(98, thread.GetPriority());
}

TEST(Thread, DuplicateRegistrationIsRefused) {
  LoopThread thread;
  CThreadManager* manager = CThreadManager::instance();
  fflush(stdout);
  testing::internal::CaptureStdout();
  // Adding the same pointer a second time fails and prints AddThread failed!.
  EXPECT_TRUE(manager->AddThread(&thread));
  EXPECT_FALSE(CThreadManager::instance()->AddThread(&thread));
  fflush(stdout);
  EXPECT_EQ("AddThread failed!\n", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(CThreadManager::instance()->RemoveThread(&thread));
  // Removing a thread that is no longer registered still returns true.
  EXPECT_TRUE(CThreadManager::instance()->RemoveThread(&thread));
  EXPECT_FALSE(CThreadManager::instance()->HasThread(&thread));
}

// The deadline is armedAt + timeoutMs in 32-bit arithmetic, and IsTimeout turns true only once the
// tick is past it: 1000 + 500 is not due at 1500 but is at 1510. A sum that wraps or lands on 0
// leaves the watchdog disarmed.
TEST(Watchdog, DeadlineOnTheThirtyTwoBitTick) {
  const struct {
    uint32_t armedAt;
    uint32_t timeoutMs;
    uint32_t checkedAt;
    bool timedOut;
  } cases[] = {
      {1000, 500, 1400, false},
      {1000, 500, 1500, false},  // due, not yet earlier than the tick
      {1000, 500, 1510, true},
      {1000, 0, 999999, false},                  // 0 disarms
      {0xffffff00u, 0x100, 0xfffffff0u, false},  // deadline would be 0: disarmed
      {0xffffff00u, 0x200, 0xfffffff0u, false},  // wraps: disarmed
      {0xffffff00u, 0x200, 0x00000200u, false},  // still disarmed after the tick wrapped
      {0xffffff00u, 0xf0, 0xfffffff5u, true},    // just below the wrap still works
  };
  FakeTick tick(0);
  for (const auto& c : cases) {
    LoopThread thread;
    tick.Set(c.armedAt);
    thread.SetTimeout(c.timeoutMs);
    tick.Set(c.checkedAt);
    EXPECT_EQ(c.timedOut, thread.IsTimeout())
        << std::hex << c.armedAt << " + " << c.timeoutMs << " at " << c.checkedAt;
    // SetTimeout(0) disarms whatever was armed.
    thread.SetTimeout(0);
    EXPECT_FALSE(thread.IsTimeout());
  }
}

TEST(Watchdog, TimedOutThreadIsMarkedInTheTable) {
  // The tick is fixed at 5000 before arming, so SetTimeout(100) puts the deadline at 5100, and
  // 5200 is past it.
  FakeTick tick(5000);
  LoopThread thread("Watched", 39);
  ASSERT_TRUE(thread.CreateThread());
  ASSERT_TRUE(Eventually([&] { return CThreadManager::instance()->HasThread(&thread); }));
  thread.SetTimeout(100);
  tick.Set(5200);
  char row[128];
  // A timed-out thread's row says Timeout where the others say Normal.
  snprintf(row, sizeof row, "%24s   %8d  %3d  %s\n", "Watched", thread.GetThreadID(), 50, "Timeout");
  std::string table = DumpThreadTable();
  EXPECT_NE(std::string::npos, table.find(row)) << table;
  thread.DestroyThread(true);
}
