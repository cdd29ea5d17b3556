/*
 * Checks the timer manager and its timers by stepping a fake millisecond tick and calling the
 * manager's Check by hand, so each expiry happens at a chosen instant. Start places a timer in the
 * manager's list by due time. Check fires each timer whose due time has passed and hands its job
 * to pooled threads. DumpTimers prints the list, which the tests capture from stdout and compare
 * row by row. Calls gathers each callback's argument and thread id so a test can block until a
 * given number of expiries has arrived.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Infra/Infra.h"
#include "Infra/Semaphore.h"
#include "Infra/Thread.h"
#include "Infra/ThreadManager.h"
#include "Infra/Timer.h"
#include "Infra/TimerManager.h"
#include "support/Eventually.h"
#include "support/FakeTick.h"

namespace {

// Collects the arguments of expired callbacks, which run on pooled threads.
class Calls {
 public:
  // Each job stores its argument and the calling thread's id under the mutex, then posts the
  // semaphore once, so WaitFor can match posts against stored arguments.
  ThreadJob Job() {
    return ThreadJob::From([this](uint32_t arg) {
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Args.push_back(arg);
        m_ThreadIds.push_back(CThread::GetCurrentThreadID());
      }
      m_Done.Post();
    });
  }
  // Loops on Count rather than counting posts, so posts left over from earlier calls do no harm;
  // each wait is bounded at 5000 ms, and one timeout returns false even if some calls already
  // arrived.
  bool WaitFor(size_t n) {
    while (Count() < n)
      if (!m_Done.Pend(5000)) return false;
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Args.size();
  }
  std::vector<uint32_t> Args() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Args;
  }
  // at throws when fewer than i+1 calls were stored, so reading a thread id before the calls
  // arrive fails the test instead of reading garbage.
  int32_t ThreadOf(size_t i) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ThreadIds.at(i);
  }

 private:
  std::mutex m_Mutex;
  std::vector<uint32_t> m_Args;
  std::vector<int32_t> m_ThreadIds;
  CSemaphore m_Done{0};
};

// Flushes before capturing so earlier buffered output stays out of the table, and after DumpTimers
// so the whole table is in the captured text.
std::string TimerTable() {
  CTimerManager* manager = CTimerManager::instance();
  fflush(stdout);
  testing::internal::CaptureStdout();
  manager->DumpTimers();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Builds one row of the DumpTimers table: name right-aligned in 16 columns, due time in 11, then
// the state; e.g. Row("a", 100010, "Idel") gives 15 spaces and "a", a space, 5 spaces and
// "100010", a space and "Idel".
std::string Row(const char* name, unsigned long long due, const char* state) {
  char row[96];
  snprintf(row, sizeof row, "%16s %11llu %s\n", name, due, state);
  return row;
}

// Drives the manager by hand on a fake tick; its thread is not started.
class TimerTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kBase = 100000;
  TimerTest() : m_Tick(kBase) {}
  // Every test starts with the manager's current time at kBase, so expected due times are written
  // as kBase plus the delay.
  void SetUp() override { ASSERT_EQ(kBase, SyncTo(kBase)); }
  // A previous test may leave the tick above kBase, so this can be a step back; the second Check
  // lets CurrentTime catch up to the new tick after the re-base, and callers assert that it did.
  uint64_t SyncTo(uint64_t tick) {
    m_Tick.Set(tick);
    CTimerManager* manager = CTimerManager::instance();
    manager->Check();  // a step back is taken for a wrap and re-bases to 0
    manager->Check();
    return manager->CurrentTime();
  }
  // Only one Check, so a step back here is treated as a wrap, as the wrap test relies on.
  void Pass(uint64_t tick) {
    m_Tick.Set(tick);
    CTimerManager::instance()->Check();
  }
  FakeTick m_Tick;
};

}  // namespace

// early (10) comes first and late (30) last; tieA and tieB share kBase+20, and tieB, armed later,
// is listed first. The header shows the 100000 ms set by SetUp, followed by a line of 41
// underscores.
TEST_F(TimerTest, ListIsOrderedByDueTimeAndLatestArmedFirstAmongEquals) {
  Calls calls;
  CTimer late("late"), early("early"), tieA("tieA"), tieB("tieB");
  late.Start(calls.Job(), 30);
  early.Start(calls.Job(), 10);
  tieA.Start(calls.Job(), 20);
  tieB.Start(calls.Job(), 20);
  std::string expected = "Timers: ( 100000 Milli-Seconds Elapsed )\n" + std::string(41, '_') + "\n" +
                         Row("early", kBase + 10, "Idel") + Row("tieB", kBase + 20, "Idel") +
                         Row("tieA", kBase + 20, "Idel") + Row("late", kBase + 30, "Idel");
  EXPECT_EQ(expected, TimerTable());
}

TEST_F(TimerTest, ExpiresOnlyTimersWhoseDueTimeHasPassed) {
  Calls calls;
  CTimer a("a"), b("b"), c("c");
  a.Start(calls.Job(), 10, 0, 1);
  b.Start(calls.Job(), 20, 0, 2);
  c.Start(calls.Job(), 30, 0, 3);
  // At exactly a's due tick nothing fires; at kBase+25 both a (10) and b (20) have passed, while c
  // (30) has not.
  Pass(kBase + 10);
  EXPECT_FALSE(a.IsFired()) << "due, but not yet passed";
  Pass(kBase + 25);
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_TRUE(a.IsFired());
  EXPECT_TRUE(b.IsFired());
  EXPECT_FALSE(a.IsStarted());
  EXPECT_TRUE(c.IsStarted());
  EXPECT_FALSE(c.IsFired());
  std::vector<uint32_t> args = calls.Args();
  // Sorted because the two callbacks run on pooled threads in either order.
  std::sort(args.begin(), args.end());
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), args);
  EXPECT_NE(CThread::GetCurrentThreadID(), calls.ThreadOf(0)) << "callbacks run on pooled threads";
}

TEST_F(TimerTest, LatePeriodicTimerCatchesUpFromItsDueTime) {
  Calls calls;
  CTimer periodic("periodic");
  periodic.Start(calls.Job(), 100, 100, 5);
  Pass(kBase + 450);  // 350 ms late for the first expiry
  ASSERT_TRUE(calls.WaitFor(1));
  // A periodic timer stays armed after it expires and is not marked fired.
  EXPECT_TRUE(periodic.IsStarted());
  EXPECT_FALSE(periodic.IsFired());
  // Due times 100, 200, 300 and 400 have all passed; the next is 500.
  ASSERT_TRUE(Eventually([&] { return TimerTable().find("Idel") != std::string::npos; }));
  EXPECT_NE(std::string::npos, TimerTable().find(Row("periodic", kBase + 500, "Idel")));
  // At most one call per passed due time: four have passed, and WaitFor already proved at least
  // one.
  EXPECT_LE(calls.Count(), 4u);
}

TEST_F(TimerTest, ExpiryWhileThePreviousCallRunsIsSkipped) {
  CSemaphore gate(0);
  std::atomic<int> calls{0};
  std::atomic<int> finished{0};
  CTimer slow("slow");
  slow.Start(ThreadJob::From([&](uint32_t) {
               ++calls;
               gate.Pend(10000);
               ++finished;
             }),
             10, 10);
  // With a 10 ms period the first call starts at kBase+11; at kBase+21 and kBase+31 it is still
  // blocked on gate, so those expiries are dropped and the row shows Running with the next due
  // time, kBase+40.
  Pass(kBase + 11);
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  Pass(kBase + 21);
  Pass(kBase + 31);
  EXPECT_NE(std::string::npos, TimerTable().find(Row("slow", kBase + 40, "Running")));
  gate.Post();
  ASSERT_TRUE(Eventually([&] { return TimerTable().find("Idel") != std::string::npos; }));
  EXPECT_EQ(1, calls) << "the skipped expiries are not made up later";
  Pass(kBase + 41);
  ASSERT_TRUE(Eventually([&] { return calls == 2; }));
  // Stop comes before the second gate post, so no third call can start; finished reaching 2 shows
  // that both calls returned before the lambda's captured locals go out of scope.
  slow.Stop();
  gate.Post();
  EXPECT_TRUE(Eventually([&] { return finished == 2; }));
}

TEST_F(TimerTest, StopWithCallNowRunsAOneShotOnTheCaller) {
  Calls calls;
  CTimer once("once"), periodic("periodic");
  once.Start(calls.Job(), 1000, 0, 7);
  periodic.Start(calls.Job(), 1000, 100, 8);
  // Stop(true) on an armed one-shot runs its job at once on the caller's thread and returns true.
  EXPECT_TRUE(once.Stop(true));
  ASSERT_EQ(1u, calls.Count()) << "called synchronously";
  EXPECT_EQ(7u, calls.Args()[0]);
  EXPECT_EQ(CThread::GetCurrentThreadID(), calls.ThreadOf(0));
  EXPECT_FALSE(once.IsStarted());
  EXPECT_TRUE(periodic.Stop(true));
  EXPECT_FALSE(once.Stop(true)) << "not armed any more";
  EXPECT_EQ(1u, calls.Count()) << "a periodic timer is only disarmed";
  // The periodic timer was disarmed without a call, so even a tick far past its due time and a
  // short sleep bring no further calls.
  Pass(kBase + 5000);
  CTime::sleep(20);
  EXPECT_EQ(1u, calls.Count());
}

TEST_F(TimerTest, RestartMovesAnArmedTimer) {
  Calls calls;
  CTimer t("moved");
  t.Start(calls.Job(), 10);
  // A second Start on an armed timer replaces the first arming rather than adding a second list
  // entry.
  t.Start(calls.Job(), 500, 0, 3);
  Pass(kBase + 100);
  CTime::sleep(20);
  EXPECT_EQ(0u, calls.Count());
  // The header line ends at index 40, so searching from 45 finds the newline after the 41
  // underscores, at index 82; what follows must be exactly this one row.
  EXPECT_EQ(Row("moved", kBase + 500, "Idel"), TimerTable().substr(TimerTable().find('\n', 45) + 1));
  Pass(kBase + 501);
  ASSERT_TRUE(calls.WaitFor(1));
}

TEST_F(TimerTest, DestroyedTimerLeavesTheList) {
  Calls calls;
  {
    CTimer gone("gone");
    gone.Start(calls.Job(), 10, 10);
  }
  // The destructor took the timer out of the manager's list, so this Check neither runs its job
  // nor lists it.
  Pass(kBase + 100);
  CTime::sleep(20);
  EXPECT_EQ(0u, calls.Count());
  EXPECT_EQ(std::string::npos, TimerTable().find("gone"));
}

TEST_F(TimerTest, UnnamedTimerIsNamedAfterItsCreatingThread) {
  CTimer t;
  EXPECT_EQ("PID:" + std::to_string(CThread::GetCurrentThreadID()), t.GetName());
}

// The 32-bit tick wraps after about 49.7 days: every timer keeps the time it
// had left, none fires early, and none is held back by one with a long period.
TEST_F(TimerTest, TickWrapKeepsEveryTimersRemainingTime) {
  // nearWrap is 256 ms below 2^32: longPeriod falls due at 0xffffff05, shortPeriod at 0xffffff32,
  // and oneShot at nearWrap+10000, past the wrap.
  const uint64_t nearWrap = 0xffffff00u;
  ASSERT_EQ(nearWrap, SyncTo(nearWrap));
  Calls calls;
  CTimer oneShot("oneShot"), shortPeriod("short"), longPeriod("long");
  oneShot.Start(calls.Job(), 10000, 0, 1);
  shortPeriod.Start(calls.Job(), 50, 50, 2);
  longPeriod.Start(calls.Job(), 5, 100000, 3);

  fflush(stdout);
  testing::internal::CaptureStdout();
  Pass(20);  // the tick wrapped
  fflush(stdout);
  // The new tick, 20, is below the last one, 4294967040, so Check reports an overflow and re-bases
  // the current time to 0.
  EXPECT_EQ("CTimerManager::Check() MSCount Overflowed, 20 < 4294967040 .\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(0u, CTimerManager::instance()->CurrentTime());

  // After the re-base each timer's due time is its remaining time counted from 0 (long 5, short
  // 50, oneShot 10000), so the 276 ms from nearWrap to the wrapped tick 20 are charged to no
  // timer.
  Pass(30);
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(3u, calls.Args()[0]) << "only the timer 5 ms from its due time";
  Pass(60);
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ(2u, calls.Args()[1]) << "the short period is not stuck behind the long one";
  EXPECT_FALSE(oneShot.IsFired()) << "a one-shot with 10 s to go must not fire at the wrap";
  EXPECT_TRUE(oneShot.IsStarted());
  shortPeriod.Stop();
  longPeriod.Stop();
  Pass(9990);
  CTime::sleep(20);
  EXPECT_FALSE(oneShot.IsFired());
  Pass(10001);
  ASSERT_TRUE(calls.WaitFor(3));
  EXPECT_TRUE(oneShot.IsFired());
  EXPECT_EQ(1u, calls.Args()[2]);
}

// Last: starts the real manager thread on the system tick, then stops it.
TEST(Infra, StartRunsTimersOnTheSystemTick) {
  CTimerManager* manager = CTimerManager::instance();
  CThreadManager* threads = CThreadManager::instance();
  fflush(stdout);
  testing::internal::CaptureStdout();
  // start prints a banner, which is captured and compared in full.
  EXPECT_TRUE(CInfra::instance()->start());
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      "\n\nInfra: $base Dir Trunk, $Source svn: 16181, $Include svn: 2915, $Build in:Sep  9 2015, 18:33:07\n"
      "CInfra::start()>>>>>>>>>>\n",
      out);
  Calls calls;
  CTimer t("real");
  t.Start(calls.Job(), 20, 0, 11);
  EXPECT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(11u, calls.Args().at(0));
  // The manager thread registers with the thread manager asynchronously, so wait for it before
  // dumping the thread table.
  ASSERT_TRUE(Eventually([&] { return threads->HasThread(manager); }));
  fflush(stdout);
  testing::internal::CaptureStdout();
  threads->DumpThreads();
  fflush(stdout);
  std::string table = testing::internal::GetCapturedStdout();
  char mainRow[96];
  // Expected row for the calling thread: name in 24 columns, id in 8 and 64 in 3, then "Normal",
  // as DumpThreads prints them.
  snprintf(mainRow, sizeof mainRow, "%24s   %8d  %3d  %s\n", "Main", CThread::GetCurrentThreadID(), 64,
           "Normal");
  EXPECT_NE(std::string::npos, table.find(mainRow)) << table;
  EXPECT_NE(std::string::npos, table.find("TimerManager")) << table;
  // Stops the manager thread that start created.
  manager->DestroyThread(true);
}
