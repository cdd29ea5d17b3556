#include "RealPlayManage/RealPlayManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LocalSDKManage/LocalSdkWire.h"
#include "support/AgentProcess.h"
#include "support/Eventually.h"
#include "support/StartCodeFrames.h"

namespace {

std::vector<char> LiveMessage(int channel, int stream, const std::vector<uint8_t>& payload) {
  std::vector<char> msg(LOCALSDK_HEAD_LEN + payload.size());
  LocalSdkHeader head =
      LocalSdkRequestHeader(1014, static_cast<uint32_t>(payload.size()), static_cast<uint8_t>(channel), 0);
  head.Stream = static_cast<uint8_t>(stream);
  LocalSdkEncodeHeader(head, reinterpret_cast<uint8_t*>(msg.data()));
  std::copy(payload.begin(), payload.end(), msg.begin() + LOCALSDK_HEAD_LEN);
  return msg;
}

// What one consumer received: the sub-type of every frame, in order.
struct Consumer {
  std::mutex lock;
  std::vector<int> subtypes;
  std::vector<RealPlayHandle> handles;
  // When set, the first call blocks until released (holds the "RealPlay" thread).
  bool blockFirst = false;
  bool released = false;
  bool entered = false;
  std::condition_variable cond;

  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return subtypes.size();
  }
  std::vector<int> Subtypes() {
    std::lock_guard<std::mutex> g(lock);
    return subtypes;
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock);
    released = true;
    cond.notify_all();
  }
};

int OnFrame(RealPlayHandle handle, H264_FRAME_INFO* frame, void* user) {
  Consumer* c = static_cast<Consumer*>(user);
  std::unique_lock<std::mutex> g(c->lock);
  c->subtypes.push_back(frame->type == kFrameTypeVideo ? frame->subtype : 100 + frame->type);
  c->handles.push_back(handle);
  if (c->blockFirst && !c->entered) {
    c->entered = true;
    c->cond.wait_for(g, std::chrono::seconds(10), [c] { return c->released; });
  }
  return 0;
}

int OtherCallback(RealPlayHandle, H264_FRAME_INFO*, void*) {
  return 0;
}

class RealPlayManagerTest : public ::testing::Test {
 protected:
  void Insert(int channel, int stream, const std::vector<uint8_t>& payload) {
    std::vector<char> msg = LiveMessage(channel, stream, payload);
    manager.InsertDataToQueue(msg.data(), static_cast<int>(msg.size()));
  }
  void InsertFrames(int channel, int stream, std::initializer_list<std::vector<uint8_t>> frames) {
    for (const auto& f : frames) Insert(channel, stream, f);
  }

  CRealPlayManager manager;
};

// Data reaches the queue only for a slot whose stream is open; headers naming
// a channel or stream without a slot never alias another slot.
TEST_F(RealPlayManagerTest, ArrivalGateQueuesOnlyOpenSlots) {
  Consumer c;
  RealPlayHandle handle = 0;
  ASSERT_TRUE(manager.AddStream(1, 0, OnFrame, &c, &handle));  // slot 2

  struct Case {
    int channel, stream;
    bool queued;
  } cases[] = {
      {1, 0, true},     // the open slot
      {0, 0, false},    // never opened
      {1, 1, false},    // same channel, other stream
      {0, 2, false},    // 0 * 2 + 2 would be slot 2
      {0, 4, false},    // would be slot 4 (channel 2)
      {64, 0, false},   // beyond the 64 channels
      {255, 1, false},  //
  };
  int expected = 0;
  for (const Case& k : cases) {
    Insert(k.channel, k.stream, testframes::IFrame(1));
    if (k.queued) ++expected;
    EXPECT_EQ(expected, manager.GetQueueSize()) << "channel " << k.channel << " stream " << k.stream;
  }

  // A header shorter than 20 bytes is nobody's.
  std::vector<char> shortMsg = LiveMessage(1, 0, {});
  manager.InsertDataToQueue(shortMsg.data(), 19);
  EXPECT_EQ(expected, manager.GetQueueSize());
}

TEST_F(RealPlayManagerTest, PairsWithoutASlotAreRefused) {
  Consumer c;
  const struct { int channel, stream; } bad[] = {{0, 2}, {0, 4}, {-1, 0}, {64, 0}, {0, -1}};
  for (const auto& k : bad) {
    RealPlayHandle handle = 7;
    EXPECT_FALSE(manager.AddStream(k.channel, k.stream, OnFrame, &c, &handle));
    EXPECT_EQ(REALPLAY_NO_HANDLE, handle);
    EXPECT_FALSE(manager.AddCallback(k.channel, k.stream, OnFrame, &c, &handle));
  }
  // The last slot exists and has a pointer-sized id, never 0 or -1.
  RealPlayHandle handle = 0;
  ASSERT_TRUE(manager.AddStream(63, 1, OnFrame, &c, &handle));
  EXPECT_EQ(128, handle);
}

TEST_F(RealPlayManagerTest, QueueHoldsAtMost1601Messages) {
  Consumer c;
  RealPlayHandle handle = 0;
  ASSERT_TRUE(manager.AddStream(0, 0, OnFrame, &c, &handle));
  const std::vector<char> msg = LiveMessage(0, 0, testframes::PFrame(2));
  std::vector<char> copy = msg;

  testing::internal::CaptureStdout();
  for (int i = 0; i < 1601; ++i) manager.InsertDataToQueue(copy.data(), static_cast<int>(copy.size()));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1601, manager.GetQueueSize());
  EXPECT_EQ(std::string::npos, out.find("over size"));

  testing::internal::CaptureStdout();
  manager.InsertDataToQueue(copy.data(), static_cast<int>(copy.size()));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1601, manager.GetQueueSize());
  EXPECT_EQ("\n_______over size______\n", out);
}

TEST_F(RealPlayManagerTest, QueueAcceptsAgainOnceTheThreadTookOne) {
  Consumer c;
  c.blockFirst = true;
  RealPlayHandle handle = 0;
  ASSERT_TRUE(manager.AddStream(0, 0, OnFrame, &c, &handle));
  ASSERT_TRUE(manager.Start(1));
  Insert(0, 0, testframes::IFrame(1));
  ASSERT_TRUE(Eventually([&] { return c.Count() == 1; }));  // the thread is held inside the callback

  std::vector<char> p = LiveMessage(0, 0, testframes::PFrame(2));
  for (int i = 0; i < 1601; ++i) manager.InsertDataToQueue(p.data(), static_cast<int>(p.size()));
  testing::internal::CaptureStdout();
  manager.InsertDataToQueue(p.data(), static_cast<int>(p.size()));
  EXPECT_EQ("\n_______over size______\n", testing::internal::GetCapturedStdout());

  c.Release();
  ASSERT_TRUE(Eventually([&] { return manager.GetQueueSize() < 1601; }));
  testing::internal::CaptureStdout();
  manager.InsertDataToQueue(p.data(), static_cast<int>(p.size()));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  manager.Stop();
}

TEST_F(RealPlayManagerTest, SecondConsumerAttachesAndTheLastToLeaveClosesTheSlot) {
  Consumer a, b;
  RealPlayHandle ha = 0, hb = 0;
  EXPECT_FALSE(manager.AddCallback(2, 1, OnFrame, &a, &ha));  // nothing open yet
  ASSERT_TRUE(manager.AddStream(2, 1, OnFrame, &a, &ha));
  ASSERT_TRUE(manager.AddCallback(2, 1, OnFrame, &b, &hb));
  EXPECT_EQ(ha, hb);

  int channel = -1, stream = -1;
  // A callback that was never registered removes nothing.
  EXPECT_EQ(2, manager.RemoveCallback(ha, OtherCallback, &a, &channel, &stream));
  EXPECT_EQ(2, manager.RemoveCallback(ha, OnFrame, &a, &channel, &stream));
  EXPECT_EQ(2, channel);
  EXPECT_EQ(1, stream);
  Insert(2, 1, testframes::IFrame(1));
  EXPECT_EQ(1, manager.GetQueueSize());  // still open for b

  channel = stream = -1;
  EXPECT_EQ(1, manager.RemoveCallback(hb, OnFrame, &b, &channel, &stream));
  EXPECT_EQ(2, channel);
  EXPECT_EQ(1, stream);
  Insert(2, 1, testframes::IFrame(1));
  EXPECT_EQ(1, manager.GetQueueSize());  // gate closed
  EXPECT_EQ(LOCALSDK_ERR_ARG, manager.RemoveCallback(hb, OnFrame, &b, &channel, &stream));
}

TEST_F(RealPlayManagerTest, UnknownHandlesAreRefused) {
  Consumer a;
  RealPlayHandle h = 0;
  ASSERT_TRUE(manager.AddStream(0, 0, OnFrame, &a, &h));
  for (RealPlayHandle bad : {RealPlayHandle(0), RealPlayHandle(-1), RealPlayHandle(2), RealPlayHandle(129),
                             static_cast<RealPlayHandle>(reinterpret_cast<intptr_t>(&a))}) {
    int channel = -7, stream = -7;
    EXPECT_EQ(LOCALSDK_ERR_ARG, manager.RemoveCallback(bad, OnFrame, &a, &channel, &stream)) << bad;
    EXPECT_EQ(-7, channel);
  }
  Insert(0, 0, testframes::IFrame(1));
  EXPECT_EQ(1, manager.GetQueueSize());  // nothing was closed
}

// Consumers start at an I-frame; damaged frames and, before the first
// I-frame, audio reach nobody; an earlier consumer keeps every frame.
TEST_F(RealPlayManagerTest, LateConsumerStartsAtTheNextIFrame) {
  Consumer a, b;
  RealPlayHandle ha = 0, hb = 0;
  ASSERT_TRUE(manager.Start(4));
  ASSERT_TRUE(manager.AddStream(3, 0, OnFrame, &a, &ha));
  InsertFrames(
      3, 0, {testframes::AudioFrame(), testframes::IFrame(1), testframes::PFrame(2), testframes::PFrame(3)});
  ASSERT_TRUE(Eventually([&] { return a.Count() == 3; }));

  ASSERT_TRUE(manager.AddCallback(3, 0, OnFrame, &b, &hb));
  InsertFrames(3, 0, {testframes::PFrame(4), testframes::AudioFrame()});
  // Sequence 5 is missing: that P-frame is damaged and goes to nobody.
  std::vector<uint8_t> gap = testframes::PFrame(6);
  const std::vector<uint8_t> next = testframes::PFrame(7);
  gap.insert(gap.end(), next.begin(), next.end());
  Insert(3, 0, gap);
  InsertFrames(3, 0, {testframes::IFrame(8), testframes::PFrame(9)});
  ASSERT_TRUE(Eventually([&] { return a.Count() == 8 && b.Count() == 2; }));
  // a: I P P | P audio (P6 damaged) P | I P
  EXPECT_EQ((std::vector<int>{0, 1, 1, 1, 102, 1, 0, 1}), a.Subtypes());
  EXPECT_EQ((std::vector<int>{0, 1}), b.Subtypes());
  {
    std::lock_guard<std::mutex> g(a.lock);
    for (RealPlayHandle h : a.handles) EXPECT_EQ(ha, h);
  }
  manager.Stop();
}

// The thread is woken when the queue turns non-empty and then empties it: a
// burst queued faster than it is taken arrives whole and in order, also when
// each message is queued while the thread is busy. Stop wakes the idle thread
// instead of waiting out its idle bound.
TEST_F(RealPlayManagerTest, BurstsArriveInOrderAndStopWakesTheIdleThread) {
  Consumer c;
  RealPlayHandle h = 0;
  ASSERT_TRUE(manager.Start(1));
  ASSERT_TRUE(manager.AddStream(0, 0, OnFrame, &c, &h));
  uint8_t seq = 1;
  for (int round = 0; round < 3; ++round) {
    Insert(0, 0, testframes::IFrame(seq++));
    for (int i = 1; i < 50; ++i) Insert(0, 0, testframes::PFrame(seq++));
    ASSERT_TRUE(Eventually([&] { return c.Count() == size_t(50 * (round + 1)); })) << "round " << round;
    // The next burst comes after the thread went idle again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<int> expected;
  for (int round = 0; round < 3; ++round) {
    expected.push_back(0);
    expected.insert(expected.end(), 49, 1);
  }
  EXPECT_EQ(expected, c.Subtypes());

  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // idle in its wait
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager.Stop());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::milliseconds(CRealPlayManager::kIdleWaitMs * 8 / 10));
}

TEST_F(RealPlayManagerTest, StopDiscardsRecordsAndQueuedData) {
  Consumer a;
  RealPlayHandle h = 0;
  ASSERT_TRUE(manager.AddStream(0, 1, OnFrame, &a, &h));
  Insert(0, 1, testframes::IFrame(1));
  Insert(0, 1, testframes::PFrame(2));
  EXPECT_EQ(2, manager.GetQueueSize());
  EXPECT_TRUE(manager.Stop());
  EXPECT_EQ(0, manager.GetQueueSize());
  int channel = 0, stream = 0;
  EXPECT_EQ(LOCALSDK_ERR_ARG, manager.RemoveCallback(h, OnFrame, &a, &channel, &stream));
  EXPECT_FALSE(manager.AddCallback(0, 1, OnFrame, &a, &h));
}

// A channel beyond the count given to Start still gets a parser when it is
// opened, and more than 64 channels are clamped to the tables.
TEST_F(RealPlayManagerTest, ChannelCountsAreClampedAndLateChannelsParse) {
  Consumer a;
  RealPlayHandle h = 0;
  ASSERT_TRUE(manager.Start(200));
  EXPECT_TRUE(manager.Start(4));  // already running: returns at once
  ASSERT_TRUE(manager.AddStream(63, 1, OnFrame, &a, &h));
  Insert(63, 1, testframes::IFrame(1));
  ASSERT_TRUE(Eventually([&] { return a.Count() == 1; }));
  manager.Stop();

  CRealPlayManager small;
  Consumer b;
  ASSERT_TRUE(small.Start(1));
  ASSERT_TRUE(small.AddStream(5, 0, OnFrame, &b, &h));
  std::vector<char> msg = LiveMessage(5, 0, testframes::IFrame(1));
  small.InsertDataToQueue(msg.data(), static_cast<int>(msg.size()));
  ASSERT_TRUE(Eventually([&] { return b.Count() == 1; }));
  small.Stop();
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4;  // 4 KiB pages
}

// 128 parsers of about 1 MiB each: untouched buffer pages must cost nothing.
TEST_F(RealPlayManagerTest, IdleParsersCostNoResidentMemory) {
  const long before = ResidentKiB();
  ASSERT_TRUE(manager.Start(64));
  const long after = ResidentKiB();
  EXPECT_LT(after - before, 16 * 1024) << "resident grew by " << (after - before) << " KiB";
  manager.Stop();
}

}  // namespace

namespace {

// Large messages reach the byte bound long before the count bound: a stalled
// consumer holds at most kQueueByteLimit bytes, the newest are dropped with
// the same line, and a message that still fits is taken.
TEST_F(RealPlayManagerTest, QueueHoldsAtMostItsByteLimit) {
  Consumer c;
  RealPlayHandle handle = 0;
  ASSERT_TRUE(manager.AddStream(0, 0, OnFrame, &c, &handle));
  const std::vector<char> big = LiveMessage(0, 0, std::vector<uint8_t>(LOCALSDK_MAX_DATA_LEN - 1000, 0x33));
  const size_t perMessage = big.size();
  const int fit = static_cast<int>(CRealPlayManager::kQueueByteLimit / perMessage);

  std::vector<char> copy = big;
  testing::internal::CaptureStdout();
  for (int i = 0; i < fit; ++i) manager.InsertDataToQueue(copy.data(), static_cast<int>(copy.size()));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(fit, manager.GetQueueSize());

  testing::internal::CaptureStdout();
  for (int i = 0; i < 100; ++i) manager.InsertDataToQueue(copy.data(), static_cast<int>(copy.size()));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fit, manager.GetQueueSize());
  EXPECT_EQ(100, CountOccurrences(out, "_______over size______"));
  EXPECT_LE(manager.GetQueueBytes(), CRealPlayManager::kQueueByteLimit);
  EXPECT_EQ(static_cast<size_t>(fit) * perMessage, manager.GetQueueBytes());

  std::vector<char> small = LiveMessage(0, 0, testframes::PFrame(2));
  manager.InsertDataToQueue(small.data(), static_cast<int>(small.size()));
  EXPECT_EQ(fit + 1, manager.GetQueueSize());

  manager.Stop();  // discards the queue and its byte count
  EXPECT_EQ(0, manager.GetQueueSize());
  EXPECT_EQ(0u, manager.GetQueueBytes());
}

// Once drained, the byte count is back to zero and the bound applies afresh.
TEST_F(RealPlayManagerTest, ByteCountFollowsTheThreadsTakes) {
  Consumer c;
  RealPlayHandle handle = 0;
  ASSERT_TRUE(manager.AddStream(0, 0, OnFrame, &c, &handle));
  ASSERT_TRUE(manager.Start(1));
  std::vector<char> big = LiveMessage(0, 0, std::vector<uint8_t>(40000, 0x44));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) manager.InsertDataToQueue(big.data(), static_cast<int>(big.size()));
    ASSERT_TRUE(Eventually([&] { return manager.GetQueueSize() == 0; }));
    EXPECT_EQ(0u, manager.GetQueueBytes());
  }
  manager.Stop();
}

// After the device restarted a stream, what the parser held is dropped and
// every consumer starts again at an I-frame; the open pairs are reported in
// opening order.
TEST_F(RealPlayManagerTest, RestartedStreamWaitsForTheNextIFrame) {
  Consumer a;
  RealPlayHandle handle = 0;
  ASSERT_TRUE(manager.AddStream(3, 1, OnFrame, &a, &handle));
  ASSERT_TRUE(manager.AddStream(0, 0, OtherCallback, nullptr, &handle));
  int channels[4] = {};
  int streams[4] = {};
  ASSERT_EQ(2, manager.GetOpenStreams(channels, streams, 4));
  EXPECT_EQ(3, channels[0]);
  EXPECT_EQ(1, streams[0]);
  EXPECT_EQ(0, channels[1]);
  EXPECT_EQ(0, streams[1]);
  EXPECT_EQ(1, manager.GetOpenStreams(channels, streams, 1));
  EXPECT_EQ(0, manager.GetOpenStreams(nullptr, streams, 4));

  ASSERT_TRUE(manager.Start(4));
  InsertFrames(3, 1, {testframes::IFrame(1), testframes::PFrame(2), testframes::PFrame(3)});
  ASSERT_TRUE(Eventually([&] { return a.Count() == 3; }));
  manager.RestartStream(3, 1);
  manager.RestartStream(9, 1);  // not open: nothing happens
  manager.RestartStream(3, 7);  // no slot
  InsertFrames(3, 1,
               {testframes::PFrame(4), testframes::PFrame(5), testframes::IFrame(6), testframes::PFrame(7),
                testframes::PFrame(8)});
  ASSERT_TRUE(Eventually([&] { return a.Count() >= 6; }));
  const std::vector<int> got = a.Subtypes();
  ASSERT_EQ(6u, got.size());
  EXPECT_EQ(kVideoIFrame, got[0]);
  EXPECT_EQ(kVideoIFrame, got[3]);  // nothing between the restart and the next I-frame
  manager.Stop();
}

}  // namespace

namespace {

// Which frames a consumer got (by length, which the test makes grow) and
// whether each was delivered on the thread that inserted it.
struct ArrivalLog {
  std::mutex lock;
  std::thread::id inserter;
  std::vector<int> lengths;
  std::vector<bool> onInserter;
  size_t slowAt = 0;  // this delivery (1-based) takes long; 0: none

  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return lengths.size();
  }
};

int LogArrival(RealPlayHandle, H264_FRAME_INFO* frame, void* user) {
  ArrivalLog* log = static_cast<ArrivalLog*>(user);
  size_t n;
  {
    std::lock_guard<std::mutex> g(log->lock);
    log->lengths.push_back(static_cast<int>(frame->framelen));
    log->onInserter.push_back(std::this_thread::get_id() == log->inserter);
    n = log->lengths.size();
  }
  if (n == log->slowAt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

// Delivery on arrival: while nothing is queued the inserting thread delivers
// itself; after a slow delivery the next messages go through the queue and
// the "RealPlay" thread, still in order; once that has caught up, delivery on
// arrival resumes. Without the setting every frame goes through the thread.
TEST_F(RealPlayManagerTest, DeliveryOnArrivalFallsBackToTheQueueBehindASlowConsumer) {
  for (const bool onArrival : {false, true}) {
    SCOPED_TRACE(onArrival ? "on arrival" : "queued");
    CRealPlayManager live;
    live.SetDeliverOnArrival(onArrival);
    ArrivalLog log;
    log.inserter = std::this_thread::get_id();
    log.slowAt = 10;
    RealPlayHandle handle = 0;
    ASSERT_TRUE(live.Start(1));
    ASSERT_TRUE(live.AddStream(0, 0, LogArrival, &log, &handle));
    auto insert = [&live](const std::vector<uint8_t>& frame) {
      std::vector<char> msg = LiveMessage(0, 0, frame);
      live.InsertDataToQueue(msg.data(), static_cast<int>(msg.size()));
    };
    constexpr int kFrames = 60;
    insert(testframes::IFrame(1, 16));
    for (int i = 1; i < kFrames; ++i) insert(testframes::PFrame(static_cast<uint8_t>(i + 1), 100 + i));
    ASSERT_TRUE(Eventually([&] { return log.Count() == size_t(kFrames); }));

    // Later frames, one at a time, until one is delivered on arrival again.
    bool resumed = false;
    for (int i = 0; i < 100 && !resumed && onArrival; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      insert(testframes::PFrame(static_cast<uint8_t>(kFrames + i + 1), 200 + i));
      ASSERT_TRUE(Eventually([&] { return log.Count() == size_t(kFrames + i + 1); }));
      std::lock_guard<std::mutex> g(log.lock);
      resumed = log.onInserter.back();
    }
    live.Stop();

    std::lock_guard<std::mutex> g(log.lock);
    for (size_t i = 1; i < log.lengths.size(); ++i)
      ASSERT_LT(log.lengths[i - 1], log.lengths[i]) << "frame " << i;
    if (onArrival) {
      for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(log.onInserter[i]) << "frame " << i;
      EXPECT_FALSE(log.onInserter[10]) << "the frame after the slow delivery was not queued";
      EXPECT_TRUE(resumed);
    } else {
      for (size_t i = 0; i < log.onInserter.size(); ++i) EXPECT_FALSE(log.onInserter[i]) << "frame " << i;
    }
  }
}

}  // namespace
