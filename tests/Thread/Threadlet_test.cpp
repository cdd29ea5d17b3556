/*
 * Checks Threadlet, which runs one ThreadJob at a time on a PooledThread borrowed from
 * CThreadManager, and checks the manager's pool handling. Jobs are built from lambdas through
 * ThreadJob::From or from an object and a member function, receive the uint32_t argument given to
 * run, and report back through atomics and semaphores. When a job ends its worker returns to the
 * pool, and the Threadlet then reads as not running with thread id -1. The tests cover worker
 * reuse, refusal while busy, the watchdog armed by run's last argument, stop, and jobs that
 * outlive their Threadlet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "Infra/PooledThread.h"
#include "Infra/Semaphore.h"
#include "Infra/Thread.h"
#include "Infra/ThreadManager.h"
#include "Infra/Threadlet.h"
#include "support/Eventually.h"
#include "support/FakeTick.h"

namespace {

// A job that reports its start and then waits to be released.
struct GatedJob {
  // The job must be out of this object before it goes.
  ~GatedJob() {
    // The job's lambda captures this, so destruction waits until every call has made its last
    // increment; otherwise the worker could write into a freed object.
    EXPECT_TRUE(Eventually([&] { return finished == calls; }));
  }

  CSemaphore started{0};
  CSemaphore gate{0};
  std::atomic<uint32_t> argument{0};
  std::atomic<int> calls{0};
  std::atomic<int32_t> threadId{-1};
  std::atomic<int> finished{0};

  ThreadJob Job() {
    // Each call records its argument and worker id, signals started, then blocks on gate for up to
    // 10 s.
    return ThreadJob::From([this](uint32_t arg) {
      argument = arg;
      threadId = CThread::GetCurrentThreadID();
      ++calls;
      started.Post();
      gate.Pend(10000);
      ++finished;  // last touch of this object
    });
  }
};

struct Counter {
  std::atomic<uint32_t> total{0};
  CSemaphore done{0};
  void Add(uint32_t n) {
    total += n;
    // done is posted after total changes, so a test that pends on done can then read the sum.
    done.Post();
  }
};

}  // namespace

TEST(Threadlet, RunsTheJobWithItsArgumentOnAPooledThread) {
  Threadlet threadlet;
  GatedJob job;
  ASSERT_TRUE(threadlet.run("Job", job.Job(), 77, 0));
  ASSERT_TRUE(job.started.Pend(5000));
  EXPECT_EQ(77u, job.argument);
  EXPECT_TRUE(threadlet.isRunning());
  // The Threadlet reports the id of the pooled worker that ran the job, which differs from the
  // test's own thread.
  EXPECT_EQ(job.threadId.load(), threadlet.GetThreadID());
  EXPECT_NE(CThread::GetCurrentThreadID(), threadlet.GetThreadID());
  EXPECT_TRUE(threadlet.IsLoop());
  job.gate.Post();
  ASSERT_TRUE(Eventually([&] { return !threadlet.isRunning(); }));
  // The worker has gone back to the pool, so the threadlet no longer reports an id.
  EXPECT_EQ(-1, threadlet.GetThreadID());
}

TEST(Threadlet, MemberFunctionJobsAreBoundToTheirObject) {
  Counter counter;
  Threadlet threadlet;
  // The object and member-function form calls Add on counter with the run argument 5.
  ASSERT_TRUE(threadlet.run("Member", ThreadJob(&counter, &Counter::Add), 5, 0));
  ASSERT_TRUE(counter.done.Pend(5000));
  EXPECT_EQ(5u, counter.total);
}

TEST(Threadlet, SecondRunWhileBusyIsRefusedAndLeavesTheJobAlone) {
  Threadlet threadlet;
  GatedJob job;
  ASSERT_TRUE(threadlet.run("Busy", job.Job(), 1, 0));
  ASSERT_TRUE(job.started.Pend(5000));
  GatedJob other;
  // A busy threadlet refuses the new job and leaves the running one untouched.
  EXPECT_FALSE(threadlet.run("Other", other.Job(), 2, 0));
  EXPECT_EQ(1u, job.argument);
  job.gate.Post();
  ASSERT_TRUE(Eventually([&] { return !threadlet.isRunning(); }));
  EXPECT_EQ(0, other.calls);
  EXPECT_EQ(1, job.calls);
  // Free again: the next run goes through.
  ASSERT_TRUE(threadlet.run("Again", other.Job(), 3, 0));
  ASSERT_TRUE(other.started.Pend(5000));
  other.gate.Post();
}

TEST(Threadlet, IdleWorkerGoesBackToThePoolAndIsReused) {
  Threadlet first;
  GatedJob a;
  ASSERT_TRUE(first.run("A", a.Job(), 0, 0));
  ASSERT_TRUE(a.started.Pend(5000));
  a.gate.Post();
  ASSERT_TRUE(Eventually([&] { return !first.isRunning(); }));
  // Every pooled thread is idle now; a job still lands on a live one.
  for (int i = 0; i < 5; ++i) {
    Threadlet threadlet;
    GatedJob job;
    // Each pass borrows a worker; a job placed on a worker that had exited would never signal
    // started.
    ASSERT_TRUE(threadlet.run("Reuse", job.Job(), static_cast<uint32_t>(i), 0));
    ASSERT_TRUE(job.started.Pend(5000));
    EXPECT_EQ(static_cast<uint32_t>(i), job.argument);
    job.gate.Post();
    ASSERT_TRUE(Eventually([&] { return !threadlet.isRunning(); }));
  }
}

TEST(Threadlet, WithoutAJobTheForwardersAnswerNeutrally) {
  Threadlet threadlet;
  CMsgQue::tagMSG msg = {};
  EXPECT_FALSE(threadlet.isRunning());
  // With no job attached, sends and receives report success, IsTimeout and stop return true, and
  // the remaining forwarders do nothing.
  EXPECT_TRUE(threadlet.SendMessage(1, 0, 0, 0));
  EXPECT_TRUE(threadlet.RecvMessage(&msg, true));
  EXPECT_TRUE(threadlet.IsTimeout());
  EXPECT_FALSE(threadlet.IsLoop());
  EXPECT_EQ(-1, threadlet.GetThreadID());
  EXPECT_TRUE(threadlet.stop(true));
  threadlet.QuitMessage();
  threadlet.ClearMessage();
  threadlet.SetLoop(true);
}

TEST(Threadlet, WithAJobTheQueuelessWorkerRefusesMessages) {
  Threadlet threadlet;
  GatedJob job;
  ASSERT_TRUE(threadlet.run("NoQueue", job.Job(), 0, 0));
  ASSERT_TRUE(job.started.Pend(5000));
  CMsgQue::tagMSG msg = {};
  // A pooled worker has no queue, so messages are refused while a job is attached.
  EXPECT_FALSE(threadlet.SendMessage(1, 0, 0, 0));
  EXPECT_FALSE(threadlet.RecvMessage(&msg, false));
  job.gate.Post();
}

TEST(Threadlet, JobTimeoutArmsTheWorkersWatchdog) {
  FakeTick tick(1000);
  Threadlet threadlet;
  GatedJob job;
  // The last argument, 300, arms the watchdog at tick 1000 for a deadline of 1300; 1310 is past
  // it.
  ASSERT_TRUE(threadlet.run("Watched", job.Job(), 0, 300));
  ASSERT_TRUE(job.started.Pend(5000));
  EXPECT_FALSE(threadlet.IsTimeout());
  tick.Set(1310);
  EXPECT_TRUE(threadlet.IsTimeout());
  job.gate.Post();
  ASSERT_TRUE(Eventually([&] { return !threadlet.isRunning(); }));
}

TEST(Threadlet, StoppedWorkerIsNeverHandedAnotherJob) {
  Threadlet threadlet;
  CSemaphore started(0);
  ASSERT_TRUE(threadlet.run("Stoppable", ThreadJob::From([&](uint32_t) {
                              started.Post();
                              while (threadlet.IsLoop()) CTime::sleep(1);
                            }),
                            0, 0));
  ASSERT_TRUE(started.Pend(5000));
  // stop(true) clears the loop flag that the job polls and waits for the job to return.
  EXPECT_TRUE(threadlet.stop(true));
  EXPECT_FALSE(threadlet.isRunning());
  // Several jobs in a row: none may be handed to the stopped worker, where it
  // would never run.
  for (int i = 0; i < 4; ++i) {
    Threadlet next;
    Counter counter;
    // Each job must get a live worker; counter.done times out if one went to the stopped worker.
    ASSERT_TRUE(next.run("AfterStop", ThreadJob(&counter, &Counter::Add), 1, 0));
    ASSERT_TRUE(counter.done.Pend(5000)) << "job " << i << " was lost";
    ASSERT_TRUE(Eventually([&] { return !next.isRunning(); }));
  }
}

TEST(Threadlet, DestroyedThreadletLeavesItsJobRunning) {
  GatedJob job;
  {
    Threadlet threadlet;
    ASSERT_TRUE(threadlet.run("Orphan", job.Job(), 9, 0));
    ASSERT_TRUE(job.started.Pend(5000));
  }
  // Released after the threadlet is gone, the job still runs to its end.
  job.gate.Post();
  // The worker finishes and returns to the pool without touching the gone
  // threadlet; the next job runs normally.
  Threadlet next;
  Counter counter;
  ASSERT_TRUE(next.run("Next", ThreadJob(&counter, &Counter::Add), 2, 0));
  ASSERT_TRUE(counter.done.Pend(5000));
  EXPECT_EQ(1, job.calls);
}

TEST(ThreadManagerDeathTest, ReleasingANullPooledThreadIsAProgrammingError) {
  // The threadsafe style re-runs the test binary for the child, which matters here because the
  // pool already has running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is the failed-assertion message that names the null argument and the
  // function.
  EXPECT_DEATH(CThreadManager::instance()->ReleasePooledThread(nullptr),
               "pThread, module Source/Thread, line [0-9]+, function void "
               "CThreadManager::ReleasePooledThread\\(PooledThread\\*\\)");
}

TEST(ThreadManager, ReleasingAnIdleWorkerTwiceIsReported) {
  CThreadManager* manager = CThreadManager::instance();
  PooledThread* worker = manager->GetPooledThread();
  ASSERT_NE(nullptr, worker);
  // The first release of a borrowed worker is valid.
  manager->ReleasePooledThread(worker);
  fflush(stdout);
  testing::internal::CaptureStdout();
  // A second release of the same idle worker is refused with a printed message.
  manager->ReleasePooledThread(worker);
  fflush(stdout);
  EXPECT_EQ("ReleasePooledThread failed!\n", testing::internal::GetCapturedStdout());
}
