#include "PlayBackManage/PlayBackManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PlayBackManage/FakePlaybackDevice.h"
#include "PlayBackManage/PlayBackWire.h"
#include "support/Eventually.h"
#include "support/StartCodeFrames.h"

namespace {

using std::chrono::milliseconds;

// What one playback delivered, with hooks to block or act inside a callback.
struct Player {
  std::mutex lock;
  std::condition_variable cond;
  std::vector<int> subtypes;
  std::vector<uint8_t> firstBytes;  // first payload byte of every frame
  std::vector<RealPlayHandle> handles;
  int ends = 0;
  void* endHandle = nullptr;
  bool blockNext = false;  // the next frame callback waits for Release
  bool blocked = false;
  std::function<void(Player*, RealPlayHandle)> onFrame;
  std::function<void(Player*, void*)> onEnd;

  size_t Frames() {
    std::lock_guard<std::mutex> g(lock);
    return subtypes.size();
  }
  int Ends() {
    std::lock_guard<std::mutex> g(lock);
    return ends;
  }
  bool Blocked() {
    std::lock_guard<std::mutex> g(lock);
    return blocked;
  }
  std::vector<uint8_t> FirstBytes() {
    std::lock_guard<std::mutex> g(lock);
    return firstBytes;
  }
  std::vector<RealPlayHandle> Handles() {
    std::lock_guard<std::mutex> g(lock);
    return handles;
  }
  void* EndHandle() {
    std::lock_guard<std::mutex> g(lock);
    return endHandle;
  }
  void Block() {
    std::lock_guard<std::mutex> g(lock);
    blockNext = true;
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock);
    blockNext = false;
    cond.notify_all();
  }
};

int OnFrame(RealPlayHandle handle, H264_FRAME_INFO* frame, void* user) {
  Player* p = static_cast<Player*>(user);
  {
    std::unique_lock<std::mutex> g(p->lock);
    p->subtypes.push_back(frame->subtype);
    p->firstBytes.push_back(frame->framelen > 0 ? static_cast<uint8_t>(frame->pcontent[0]) : 0);
    p->handles.push_back(handle);
    if (p->blockNext) {
      p->blocked = true;
      p->cond.wait_for(g, std::chrono::seconds(10), [p] { return !p->blockNext; });
      p->blocked = false;
    }
  }
  if (p->onFrame) p->onFrame(p, handle);
  return 0;
}

int OnEnd(void* handle, void* user) {
  Player* p = static_cast<Player*>(user);
  {
    std::lock_guard<std::mutex> g(p->lock);
    ++p->ends;
    p->endHandle = handle;
  }
  if (p->onEnd) p->onEnd(p, handle);
  return 0;
}

std::vector<uint8_t> FileRecord(int fileRef) {
  std::vector<uint8_t> r(playback::kRequestLen, 0);
  playback::SetWord(r.data(), 0, 99);  // overwritten with the worker index
  playback::SetWord(r.data(), 1, fileRef);
  std::snprintf(reinterpret_cast<char*>(&r[8]), 64, "/rec/file%d.h264", fileRef);
  return r;
}

class PlayBackManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/camlink-pbm-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    device.reset(new FakePlaybackDevice(dir));
    ASSERT_TRUE(device->ok());
    manager.reset(new CPlayBackManager(dir));
    manager->SetAnswerTimeout(3000);
  }
  void TearDown() override {
    manager.reset();
    device.reset();
    rmdir(dir.c_str());
  }

  int Open(Player* p, void** handle, int fileRef = 1) {
    std::vector<uint8_t> rec = FileRecord(fileRef);
    return manager->GetFileByName(rec.data(), OnFrame, p, OnEnd, p, handle, 2);
  }
  // Data message for worker `channel`; returns once it was acknowledged.
  bool SendAcked(uint8_t channel, const std::vector<uint8_t>& payload, uint16_t id = 1024) {
    const size_t acks = device->CountId(static_cast<uint16_t>(id + 1));
    return device->Send(id, channel, 0, payload) &&
           device->WaitForId(static_cast<uint16_t>(id + 1), acks + 1);
  }

  std::string dir;
  std::unique_ptr<FakePlaybackDevice> device;
  std::unique_ptr<CPlayBackManager> manager;
};

TEST_F(PlayBackManagerTest, ArgumentsAndAnUnstartedManagerAreRefusedWithoutSending) {
  Player p;
  void* handle = nullptr;
  std::vector<uint8_t> rec = FileRecord(1);
  EXPECT_EQ(LOCALSDK_ERR_NOT_STARTED, Open(&p, &handle));
  EXPECT_EQ(LOCALSDK_ERR_NOT_STARTED, manager->SetSeekPlayBack(rec.data()));
  ASSERT_EQ(1, manager->Start(4));
  EXPECT_EQ(LOCALSDK_ERR_ARG, manager->GetFileByName(nullptr, OnFrame, &p, OnEnd, &p, &handle, 2));
  EXPECT_EQ(LOCALSDK_ERR_ARG, manager->GetFileByName(rec.data(), OnFrame, &p, OnEnd, &p, nullptr, 2));
  EXPECT_EQ(LOCALSDK_ERR_ARG, manager->DownLoadFileByTime(nullptr, OnFrame, &p, OnEnd, &p, &handle));
  EXPECT_EQ(LOCALSDK_ERR_ARG, manager->SetSeekPlayBack(nullptr));
  EXPECT_EQ(0u, device->Received().size());
}

TEST_F(PlayBackManagerTest, OpensTakeTheLowestIdleWorkersAndAFifthIsRefused) {
  ASSERT_EQ(1, manager->Start(4));
  Player p[5];
  void* handles[5] = {};
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> rec = FileRecord(10 + i);
    ASSERT_EQ(0, manager->GetFileByName(rec.data(), OnFrame, &p[i], OnEnd, &p[i], &handles[i], 2));
    EXPECT_EQ(i, playback::GetWord(rec.data(), 0));  // the caller's record names its worker
    for (int j = 0; j < i; ++j) EXPECT_NE(handles[j], handles[i]);
  }
  const std::vector<FakeMsg> opens = device->ReceivedWithId(playback::kOpenByName);
  ASSERT_EQ(4u, opens.size());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(200u, opens[i].head.DataLen);
    EXPECT_EQ(0, opens[i].head.Channel);
    EXPECT_EQ(i, playback::GetWord(opens[i].payload.data(), 0));
    EXPECT_EQ(10 + i, playback::GetWord(opens[i].payload.data(), 1));
  }

  EXPECT_EQ(LOCALSDK_ERR_NO_SLOT, Open(&p[4], &handles[4]));
  EXPECT_EQ(4u, device->Received().size());
}

TEST_F(PlayBackManagerTest, DeviceRefusalAndSilenceLeaveTheWorkerIdle) {
  ASSERT_EQ(1, manager->Start(1));
  manager->SetAnswerTimeout(200);
  Player p;
  void* handle = nullptr;
  device->SetRule(playback::kOpenByName, {true, -5, 0});
  EXPECT_EQ(-5, Open(&p, &handle));
  device->SetRule(playback::kOpenByName, {false, 0, 0});
  testing::internal::CaptureStdout();
  EXPECT_EQ(LOCALSDK_ERR_TIMEOUT, Open(&p, &handle));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("GetFileByName Fail\n"));
  device->SetRule(playback::kOpenByName, {});
  EXPECT_EQ(0, Open(&p, &handle));  // the only worker is still free
}

TEST_F(PlayBackManagerTest, WithoutADeviceSocketAnOpenFailsAtOnce) {
  char tmpl[] = "/tmp/camlink-pbm-none-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  CPlayBackManager lonely(tmpl);
  lonely.SetAnswerTimeout(20000);
  ASSERT_EQ(1, lonely.Start(1));
  Player p;
  void* handle = nullptr;
  std::vector<uint8_t> rec = FileRecord(1);
  const auto started = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  EXPECT_EQ(LOCALSDK_ERR_TIMEOUT, lonely.GetFileByNameRaw(rec.data(), nullptr, &p, OnEnd, &p, &handle));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "tracepoint: Source/PlayBackManage,637\nGetFileByName Fail\n"));
  EXPECT_LT(ElapsedMs(started), 10000);  // nothing was sent, so nothing is awaited
  lonely.Stop();
  rmdir(tmpl);
}

// Data that arrives between the device's acceptance and the caller's return
// belongs to the new playback.
TEST_F(PlayBackManagerTest, DataBeforeTheOpenReturnsIsKept) {
  ASSERT_EQ(1, manager->Start(1));
  device->SetRule(playback::kOpenByName, {true, 0, 300});
  std::thread early([&] {
    if (device->WaitForId(playback::kOpenByName, 1))
      device->Send(1024, 0, 0, testframes::IFrame(1, 64, 0x66));
  });
  Player a;
  void* ha = nullptr;
  EXPECT_EQ(0, Open(&a, &ha));
  early.join();
  ASSERT_TRUE(device->WaitForId(1025, 1));
  EXPECT_EQ((std::vector<uint8_t>{0x66}), a.FirstBytes());
}

// An answer that arrives after its caller gave up must not complete the next request.
TEST_F(PlayBackManagerTest, LateAnswerIsNotTakenByTheNextRequest) {
  ASSERT_EQ(1, manager->Start(1));
  manager->SetAnswerTimeout(200);
  Player p;
  void* handle = nullptr;
  device->SetRule(playback::kOpenByName, {true, 0, 600});
  EXPECT_EQ(LOCALSDK_ERR_TIMEOUT, Open(&p, &handle));
  ASSERT_TRUE(device->WaitForLateAnswers(1));
  // Data behind it on the connection (for the idle worker, answered at
  // once): once that is answered, the manager has read the late answer.
  ASSERT_TRUE(SendAcked(0, testframes::PFrame(1)));

  device->SetRule(playback::kOpenByName, {false, 0, 0});
  EXPECT_EQ(LOCALSDK_ERR_TIMEOUT, Open(&p, &handle));
  device->SetRule(playback::kOpenByName, {});
  EXPECT_EQ(0, Open(&p, &handle));
}

TEST_F(PlayBackManagerTest, DataIsRoutedToItsWorkerAndAcknowledgedOneByOne) {
  ASSERT_EQ(1, manager->Start(4));
  Player a, b;
  void* ha = nullptr;
  void* hb = nullptr;
  ASSERT_EQ(0, Open(&a, &ha));
  ASSERT_EQ(0, Open(&b, &hb));

  ASSERT_TRUE(SendAcked(1, testframes::IFrame(1, 64, 0x41)));
  ASSERT_TRUE(SendAcked(0, testframes::IFrame(1, 64, 0x42)));
  ASSERT_TRUE(SendAcked(0, testframes::PFrame(2, 32, 0x43)));
  EXPECT_EQ((std::vector<uint8_t>{0x41}), b.FirstBytes());
  EXPECT_EQ((std::vector<uint8_t>{0x42, 0x43}), a.FirstBytes());
  for (RealPlayHandle h : a.Handles()) EXPECT_EQ(reinterpret_cast<RealPlayHandle>(ha), h);

  const std::vector<FakeMsg> acks = device->ReceivedWithId(1025);
  ASSERT_EQ(3u, acks.size());
  const uint8_t channels[] = {1, 0, 0};
  for (size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(channels[i], acks[i].head.Channel);
    EXPECT_EQ(0, acks[i].head.Stream);
    EXPECT_EQ(0u, acks[i].head.DataLen);
  }
  EXPECT_EQ(acks[1].head.Sequence + 1, acks[2].head.Sequence);  // worker 0's own counter

  // The acknowledgement follows the callbacks: a held callback holds the file.
  a.Block();
  ASSERT_TRUE(device->Send(1024, 0, 0, testframes::PFrame(3)));
  ASSERT_TRUE(Eventually([&] { return a.Blocked(); }));
  EXPECT_FALSE(device->WaitForId(1025, 4, 200));
  EXPECT_EQ(3u, device->CountId(1025));
  a.Release();
  EXPECT_TRUE(device->WaitForId(1025, 4));
}

TEST_F(PlayBackManagerTest, EveryDataIdIsAcknowledgedWithItsSuccessor) {
  ASSERT_EQ(1, manager->Start(2));
  Player a;
  void* ha = nullptr;
  ASSERT_EQ(0, Open(&a, &ha));
  for (uint16_t id : {uint16_t(1024), uint16_t(1025), uint16_t(2552)}) {
    EXPECT_TRUE(SendAcked(0, testframes::PFrame(1), id)) << id;
  }
}

TEST_F(PlayBackManagerTest, EndOfFileCallsTheEndCallbackOnceAndFreesTheWorker) {
  ASSERT_EQ(1, manager->Start(2));
  Player a;
  void* ha = nullptr;
  ASSERT_EQ(0, Open(&a, &ha));
  ASSERT_TRUE(SendAcked(0, testframes::IFrame(1)));
  ASSERT_TRUE(device->Send(1024, 0, 1, {}));
  ASSERT_TRUE(device->WaitForId(1025, 2));
  const FakeMsg ack = device->ReceivedWithId(1025).back();
  EXPECT_EQ(1, ack.head.Stream);
  EXPECT_EQ(0, ack.head.Channel);
  EXPECT_EQ(1, a.Ends());
  EXPECT_EQ(ha, a.EndHandle());

  // Nothing open on that worker any more; stray data for it is not
  // delivered, only answered (the answer says it was handled).
  EXPECT_EQ(playback::kErrNoRequest, manager->StopPlayBack(ha));
  ASSERT_TRUE(device->Send(1024, 0, 1, {}));
  ASSERT_TRUE(device->WaitForId(1025, 3));
  EXPECT_EQ(1, a.Ends());
  EXPECT_EQ(3u, device->CountId(1025));

  // The worker is taken again once it is done with the end of the file (its
  // acknowledgement goes out just before).
  ASSERT_TRUE(Eventually([&] { return manager->IdleForTest(0); }));

  Player b;
  void* hb = nullptr;
  std::vector<uint8_t> rec = FileRecord(2);
  ASSERT_EQ(0, manager->GetFileByName(rec.data(), OnFrame, &b, OnEnd, &b, &hb, 2));
  EXPECT_EQ(0, playback::GetWord(rec.data(), 0));
  EXPECT_EQ(ha, hb);
}

// Data the device sent before it learnt of a close arrives while the close
// waits for its answer, or after it. It reaches nobody but is answered like
// any other data, as the device sends nothing more on the channel until it is.
TEST_F(PlayBackManagerTest, DataForAClosedPlaybackIsStillAcknowledged) {
  ASSERT_EQ(1, manager->Start(1));
  manager->SetAnswerTimeout(20000);
  Player a;
  void* ha = nullptr;
  ASSERT_EQ(0, Open(&a, &ha));
  struct Case {
    uint16_t id;
    uint8_t endMark;
  };
  const Case cases[] = {{1024, 0}, {1025, 0}, {2552, 0}, {1024, 1}, {2552, 1}};
  auto expectAnswered = [&](const char* when) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(when) + ", id " + std::to_string(c.id) + ", end mark " +
                   std::to_string(c.endMark));
      const uint16_t ackId = static_cast<uint16_t>(c.id + 1);
      const size_t before = device->CountId(ackId);
      ASSERT_TRUE(
          device->Send(c.id, 0, c.endMark, c.endMark ? std::vector<uint8_t>() : testframes::IFrame(1)));
      ASSERT_TRUE(device->WaitForId(ackId, before + 1));
      const FakeMsg ack = device->ReceivedWithId(ackId).back();
      EXPECT_EQ(0, ack.head.Channel);
      EXPECT_EQ(c.endMark, ack.head.Stream);
      EXPECT_EQ(0u, ack.head.DataLen);
    }
  };

  device->SetRule(playback::kClose, {false, 0, 0});  // the test answers it
  std::atomic<bool> closed(false);
  std::thread closer([&] {
    EXPECT_EQ(0, manager->StopPlayBack(ha));
    closed = true;
  });
  ASSERT_TRUE(device->WaitForId(playback::kClose, 1));
  expectAnswered("while closing");
  EXPECT_FALSE(closed.load());
  ASSERT_TRUE(device->Send(playback::kClose + 1, 0, 0, {}));
  closer.join();
  expectAnswered("after the close");

  EXPECT_EQ(0u, a.Frames());
  EXPECT_EQ(0, a.Ends());
  EXPECT_EQ(0, Open(&a, &ha));  // the worker is free
}

TEST_F(PlayBackManagerTest, DataForAnUnknownWorkerIsDroppedWithTheMessage) {
  ASSERT_EQ(1, manager->Start(4));
  Player a;
  void* ha = nullptr;
  ASSERT_EQ(0, Open(&a, &ha));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(device->Send(1024, 4, 0, testframes::IFrame(1)));
  ASSERT_TRUE(device->Send(1024, 200, 0, testframes::IFrame(1)));
  ASSERT_TRUE(SendAcked(0, testframes::IFrame(1)));  // read after the two above
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("\n__err ch[4]__id[]__\n"));
  EXPECT_NE(std::string::npos, out.find("\n__err ch[200]__id[]__\n"));
  EXPECT_EQ(1u, device->CountId(1025));
  EXPECT_EQ(1u, a.Frames());
}

TEST_F(PlayBackManagerTest, StopOfAnUnknownHandleSendsNothing) {
  ASSERT_EQ(1, manager->Start(2));
  int local = 0;
  EXPECT_EQ(playback::kErrUnknownHandle, manager->StopPlayBack(&local));
  EXPECT_EQ(playback::kErrUnknownHandle, manager->StopPlayBack(reinterpret_cast<void*>(1)));
  EXPECT_EQ(0u, device->Received().size());

  // A null handle closes worker 0 on the device side.
  EXPECT_EQ(0, manager->StopPlayBack(nullptr));
  const std::vector<FakeMsg> closes = device->ReceivedWithId(playback::kClose);
  ASSERT_EQ(1u, closes.size());
  EXPECT_EQ(0, closes[0].head.Channel);
}

TEST_F(PlayBackManagerTest, SeekChecksTheWorkerIndexBeforeSending) {
  ASSERT_EQ(1, manager->Start(4));
  std::vector<uint8_t> rec = FileRecord(3);
  for (int bad : {4, -1, 64, 1000000}) {
    playback::SetWord(rec.data(), 0, bad);
    EXPECT_EQ(LOCALSDK_ERR_ARG, manager->SetSeekPlayBack(rec.data())) << bad;
  }
  EXPECT_EQ(0u, device->Received().size());
  playback::SetWord(rec.data(), 0, 3);
  EXPECT_EQ(0, manager->SetSeekPlayBack(rec.data()));
  const std::vector<FakeMsg> seeks = device->ReceivedWithId(playback::kSeek);
  ASSERT_EQ(1u, seeks.size());
  EXPECT_EQ(rec, seeks[0].payload);
  EXPECT_EQ(0, seeks[0].head.Channel);
}

TEST_F(PlayBackManagerTest, DownloadNamesItsWorkerPlusOneAndReceivesFrames) {
  ASSERT_EQ(1, manager->Start(2));
  Player a;
  void* ha = nullptr;
  std::vector<uint8_t> query(playback::kQueryLen, 0);
  playback::SetWord(query.data(), 0, 5);  // the searched channel
  ASSERT_EQ(0, manager->DownLoadFileByTime(query.data(), OnFrame, &a, OnEnd, &a, &ha));
  const std::vector<FakeMsg> reqs = device->ReceivedWithId(playback::kDownloadByTime);
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ(1, reqs[0].head.Channel);
  EXPECT_EQ(72u, reqs[0].head.DataLen);
  EXPECT_EQ(5, playback::GetWord(reqs[0].payload.data(), 0));
  EXPECT_EQ(0, playback::GetWord(query.data(), 0));  // filled in after the send
  ASSERT_TRUE(SendAcked(0, testframes::IFrame(1), 2552));
  EXPECT_EQ(1u, a.Frames());
}

TEST_F(PlayBackManagerTest, ARequestReconnectsAfterTheDeviceClosedTheSocket) {
  ASSERT_EQ(1, manager->Start(2));
  Player a, b;
  void* ha = nullptr;
  void* hb = nullptr;
  ASSERT_EQ(0, Open(&a, &ha));
  EXPECT_EQ(1, device->Accepted());
  device->DropConnection();
  ASSERT_TRUE(Eventually([&] { return !device->Connected(); }));
  EXPECT_EQ(0, Open(&b, &hb));
  EXPECT_EQ(2, device->Accepted());
  ASSERT_TRUE(SendAcked(1, testframes::IFrame(1)));
  EXPECT_EQ(1u, b.Frames());
}

TEST_F(PlayBackManagerTest, StopFromAnotherThreadWaitsForTheRunningCallback) {
  ASSERT_EQ(1, manager->Start(2));
  Player a;
  void* ha = nullptr;
  ASSERT_EQ(0, Open(&a, &ha));
  a.Block();
  ASSERT_TRUE(device->Send(1024, 0, 0, testframes::IFrame(1)));
  ASSERT_TRUE(Eventually([&] { return a.Blocked(); }));

  std::atomic<bool> done(false);
  int result = -1;
  std::thread closer([&] {
    result = manager->StopPlayBack(ha);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return manager->ClosingForTest(0); }));
  EXPECT_FALSE(Eventually([&] { return done.load(); }, 200));
  EXPECT_EQ(0u, device->CountId(playback::kClose));
  a.Release();
  closer.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(1u, device->CountId(playback::kClose));
  // The message whose callback ran is still answered, before the close.
  const std::vector<FakeMsg> seen = device->Received();
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(1025, seen[1].head.MsgId);
  EXPECT_EQ(playback::kClose, seen[2].head.MsgId);

  // No callback of it can start any more; its data is only answered.
  ASSERT_TRUE(SendAcked(0, testframes::IFrame(2)));
  EXPECT_EQ(1u, a.Frames());
}

TEST_F(PlayBackManagerTest, StopFromInsideItsOwnCallbackDoesNotWaitForItself) {
  ASSERT_EQ(1, manager->Start(2));
  Player a;
  void* ha = nullptr;
  std::atomic<int> result(1);
  // Hooks are set before the open that publishes them to the worker thread.
  a.onFrame = [&](Player*, RealPlayHandle h) {
    if (result == 1) result = manager->StopPlayBack(reinterpret_cast<void*>(h));
  };
  ASSERT_EQ(0, Open(&a, &ha));
  std::vector<uint8_t> two = testframes::IFrame(1);
  const std::vector<uint8_t> p = testframes::PFrame(2);
  two.insert(two.end(), p.begin(), p.end());
  ASSERT_TRUE(device->Send(1024, 0, 0, two));
  ASSERT_TRUE(Eventually([&] { return result != 1; }));
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(1u, device->CountId(playback::kClose));
  // The message is answered once its rest was discarded.
  ASSERT_TRUE(device->WaitForId(1025, 1));
  EXPECT_EQ(1u, a.Frames());  // the rest of the message belonged to the closed playback
  EXPECT_FALSE(device->WaitForId(1025, 2, 200));
}

TEST_F(PlayBackManagerTest, DataQueuedWhenAPlaybackStopsNeverReachesTheNextOne) {
  ASSERT_EQ(1, manager->Start(1));
  Player a, b;
  void* ha = nullptr;
  void* hb = nullptr;
  ASSERT_EQ(0, Open(&a, &ha));
  a.Block();
  ASSERT_TRUE(device->Send(1024, 0, 0, testframes::IFrame(1, 64, 0x55)));
  ASSERT_TRUE(Eventually([&] { return a.Blocked(); }));
  // A second message of the old file is already waiting on the worker.
  ASSERT_TRUE(device->Send(1024, 0, 0, testframes::IFrame(2, 64, 0x56)));
  ASSERT_TRUE(Eventually([&] { return manager->QueuedForTest(0) == 1; }));

  std::thread closer([&] { EXPECT_EQ(0, manager->StopPlayBack(ha)); });
  ASSERT_TRUE(Eventually([&] { return manager->ClosingForTest(0); }));
  EXPECT_EQ(0u, manager->QueuedForTest(0));
  a.Release();
  closer.join();
  // Both messages of the closed playback are answered, before the close.
  const std::vector<FakeMsg> seen = device->Received();
  ASSERT_EQ(4u, seen.size());
  EXPECT_EQ(1025, seen[1].head.MsgId);
  EXPECT_EQ(1025, seen[2].head.MsgId);
  EXPECT_EQ(playback::kClose, seen[3].head.MsgId);

  ASSERT_EQ(0, Open(&b, &hb));
  EXPECT_EQ(ha, hb);  // the same worker
  ASSERT_TRUE(SendAcked(0, testframes::IFrame(1, 64, 0x77)));
  EXPECT_EQ((std::vector<uint8_t>{0x77}), b.FirstBytes());
  EXPECT_EQ(1u, a.Frames());
}

// The end callback opens the next file (as the playback adapter does) while
// the session thread closes the ending playback: neither waits for the other.
TEST_F(PlayBackManagerTest, EndCallbackOpeningTheNextFileRacesAClose) {
  ASSERT_EQ(1, manager->Start(2));
  Player a, next;
  void* ha = nullptr;
  void* hNext = nullptr;
  std::atomic<bool> inEnd(false);
  std::atomic<int> nextResult(1);
  a.onEnd = [&](Player*, void*) {
    inEnd = true;
    Eventually([&] { return manager->ClosingForTest(0); });  // the close waits for us now
    std::vector<uint8_t> rec = FileRecord(2);
    nextResult = manager->GetFileByName(rec.data(), OnFrame, &next, OnEnd, &next, &hNext, 2);
  };
  ASSERT_EQ(0, Open(&a, &ha));
  ASSERT_TRUE(device->Send(1024, 0, 1, {}));
  ASSERT_TRUE(Eventually([&] { return inEnd.load(); }));
  EXPECT_EQ(0, manager->StopPlayBack(ha));
  EXPECT_EQ(0, nextResult.load());
  EXPECT_NE(ha, hNext);
  ASSERT_TRUE(SendAcked(1, testframes::IFrame(1)));
  EXPECT_EQ(1u, next.Frames());
}

// Untrusted bytes on the playback socket: well-framed messages with random
// ids, worker channels, end marks and payloads, and raw garbage. Nothing may
// crash, and a fresh connection works afterwards.
TEST_F(PlayBackManagerTest, SurvivesRandomMessagesAndGarbage) {
  ASSERT_EQ(1, manager->Start(3));
  Player a, b;
  void* ha = nullptr;
  void* hb = nullptr;
  ASSERT_EQ(0, Open(&a, &ha));
  ASSERT_EQ(0, Open(&b, &hb));
  std::mt19937 rng(7);
  const uint16_t ids[] = {1023, 1024, 1025, 2552, 1033, 1037, 1232, 1014, 4000};
  testing::internal::CaptureStdout();
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> payload(rng() % 3000);
    for (uint8_t& byte : payload) byte = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) {
      // Frame headers inside, so the parsers get to work on nonsense too.
      const std::vector<uint8_t> f = testframes::IFrame(static_cast<uint8_t>(rng()), rng() % 500);
      payload.insert(payload.begin() + static_cast<long>(payload.size() / 2), f.begin(), f.end());
    }
    if (rng() % 5 == 0) {
      ASSERT_TRUE(device->SendRaw(payload));
    } else {
      ASSERT_TRUE(device->Send(ids[rng() % 9], static_cast<uint8_t>(rng() % 6),
                               static_cast<uint8_t>(rng() % 3), payload));
    }
  }
  device->DropConnection();
  ASSERT_TRUE(Eventually([&] { return !device->Connected(); }));
  testing::internal::GetCapturedStdout();

  // Whatever state the two playbacks are in, closing them and opening anew works.
  manager->StopPlayBack(ha);
  manager->StopPlayBack(hb);
  Player c;
  void* hc = nullptr;
  ASSERT_EQ(0, Open(&c, &hc));
  ASSERT_TRUE(SendAcked(
      static_cast<uint8_t>(playback::GetWord(device->ReceivedWithId(1022).back().payload.data(), 0)),
      testframes::IFrame(1)));
  EXPECT_EQ(1u, c.Frames());
}

TEST_F(PlayBackManagerTest, RestartWithFewerWorkersAndStop) {
  ASSERT_EQ(1, manager->Start(4));
  EXPECT_EQ(4, manager->GetWorkerCount());
  ASSERT_EQ(1, manager->Start(2));
  EXPECT_EQ(2, manager->GetWorkerCount());
  Player p[3];
  void* h[3] = {};
  EXPECT_EQ(0, Open(&p[0], &h[0]));
  EXPECT_EQ(0, Open(&p[1], &h[1]));
  EXPECT_EQ(LOCALSDK_ERR_NO_SLOT, Open(&p[2], &h[2]));
  EXPECT_EQ(1, manager->Start(100));
  EXPECT_EQ(CPlayBackManager::kMaxWorkers, manager->GetWorkerCount());
  EXPECT_EQ(0, manager->Start(0));
  EXPECT_EQ(0, manager->GetWorkerCount());
  EXPECT_EQ(LOCALSDK_ERR_NOT_STARTED, Open(&p[2], &h[2]));
}

}  // namespace
