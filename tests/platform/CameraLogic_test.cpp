#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/CameraLogic.h"
#include "platform/PlatformPacket.h"
#include "support/Eventually.h"
#include "support/FakePlatformServer.h"
#include "support/SessionFakes.h"

namespace {

using Packet = FakePlatformServer::Packet;
namespace pp = platform_packet;

const std::vector<uint8_t> kFrame(1000, 0x42);

// A camera session on a fake transfer server, driven by a hand-moved clock.
class CameraLogicTest : public ::testing::Test {
 protected:
  void SetUp() override { camera.reset(new FakeCameraLogic(&notify, 0, clock.Timing())); }
  void TearDown() override { camera.reset(); }

  // Names the transfer server, feeds a frame and waits for the registration.
  void ConnectCamera(const std::string& id = "cam1") {
    camera->SetTransfer(id, "127.0.0.1", server.PortText());
    Feed(false);
    ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(1), 1));
    ASSERT_TRUE(notify.log.Wait("active(" + id + ",1)"));
  }
  int Feed(bool key, int rate = 25, int width = 640, int height = 360) {
    return camera->OnVideoFrame(width, height, kFrame.data(), static_cast<int>(kFrame.size()), key, rate, 0);
  }
  // Sends a viewer command on the transfer connection.
  void Command(int msgType, std::map<std::string, std::string> params = {}) {
    PlatformMsg msg;
    msg.msgType = msgType;
    msg.params = params;
    ASSERT_TRUE(server.SendMsg(msg));
  }
  void StartViewer() {
    int before = camera->log.Count("ForceIFrame");
    Command(2);
    ASSERT_TRUE(camera->log.Wait("ForceIFrame", before + 1));
  }
  std::vector<pp::MediaPacket> MediaOf(uint16_t kind, std::vector<Packet>& keep) {
    keep = server.Packets();
    std::vector<pp::MediaPacket> out;
    for (const Packet& p : keep) {
      pp::MediaPacket m;
      if (pp::DecodeMediaPayload(p.payload.data(), p.payload.size(), &m) && m.kind == kind) out.push_back(m);
    }
    return out;
  }

  FakeClock clock;
  RecordingNotify notify;
  FakePlatformServer server;
  std::unique_ptr<FakeCameraLogic> camera;
};

TEST_F(CameraLogicTest, RegistersOnlyWhileActiveAndReportsEachChangeOnce) {
  camera->SetTransfer("cam1", "127.0.0.1", server.PortText());
  // No frames yet: the device is not delivering, so no connection is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Accepted(), 0);

  Feed(false);
  Packet reg;
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(1), 1, 5000, &reg));
  EXPECT_EQ(reg.Msg().params, (std::map<std::string, std::string>{{"PWD", "407253"}, {"SxtId", "cam1"}}));
  ASSERT_TRUE(notify.log.Wait("active(cam1,1)"));

  camera->SetActive(false);
  ASSERT_TRUE(server.WaitClosed(1));
  ASSERT_TRUE(notify.log.Wait("active(cam1,0)"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(notify.log.Count("active(cam1,1)"), 1);
  EXPECT_EQ(notify.log.Count("active(cam1,0)"), 1);
  EXPECT_EQ(server.Accepted(), 1);

  // The first new frame brings the connection back.
  Feed(false);
  ASSERT_TRUE(server.WaitAccepted(2));
  ASSERT_TRUE(notify.log.Wait("active(cam1,1)", 2));
}

TEST_F(CameraLogicTest, EveryTransferListDropsAndRemakesTheConnection) {
  ConnectCamera();
  // The same address again still reconnects.
  camera->SetTransfer("cam1", "127.0.0.1", server.PortText());
  ASSERT_TRUE(server.WaitClosed(1));
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(1, 2), 1));

  FakePlatformServer other;
  camera->SetTransfer("cam9", "127.0.0.1", other.PortText());
  ASSERT_TRUE(server.WaitClosed(2));
  Packet reg;
  ASSERT_TRUE(other.WaitCount(FakePlatformServer::TextType(1), 1, 5000, &reg));
  EXPECT_EQ(reg.Msg().params["SxtId"], "cam9");
  EXPECT_EQ(camera->GetCameraId(), "cam9");
  EXPECT_EQ(camera->GetTransPort(), other.PortText());
}

TEST_F(CameraLogicTest, BadTransferPortMakesNoConnection) {
  for (const char* port : {"0", "65536", "99999999999", "abc", ""}) {
    camera->SetTransfer("cam1", "127.0.0.1", port);
  }
  Feed(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.Accepted(), 0);
  EXPECT_TRUE(notify.log.Calls().empty());
}

TEST_F(CameraLogicTest, HeartbeatsAndSilenceRule) {
  ConnectCamera();
  EXPECT_EQ(server.Count(FakePlatformServer::TextType(0)), 0);
  clock.Advance(10001);
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(0), 1));
  clock.Advance(5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(server.Count(FakePlatformServer::TextType(0)), 1);

  // Traffic from the server keeps the connection; 35 s of silence closes it.
  clock.Advance(15000);
  Command(99);  // any packet counts as traffic, even one nobody handles
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(0), 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  clock.Advance(30000);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(server.IsOpen(1));
  clock.Advance(5001);
  ASSERT_TRUE(server.WaitClosed(1));
  // Still active: the worker connects and registers again.
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(1, 2), 1));
}

// Viewer commands and what each one does: the adapter call and the answer.
struct CommandCase {
  int msgType;
  std::map<std::string, std::string> params;
  std::vector<std::string> calls;  // adapter calls, in order
  int answerType;                  // -1: no answer
  std::map<std::string, std::string> answer;
};

TEST_F(CameraLogicTest, ViewerCommands) {
  const CommandCase cases[] = {
      {2, {}, {"ForceIFrame"}, -1, {}},
      {3, {}, {}, -1, {}},
      {9, {{"PTZCommand", "7"}}, {"PTZ(7)"}, -1, {}},
      {10, {}, {}, 10, {{"status", "1"}}},
      {12, {}, {}, 12, {{"status", "1"}}},
      {16, {{"ViedoQP", "6"}}, {"StopStream"}, 16, {{"ViedoQP", "4"}}},
      {16, {{"ViedoQP", "3"}}, {"StopStream", "StartStream(1)"}, 16, {{"ViedoQP", "3"}}},
      {16, {{"ViedoQP", "03"}}, {"StopStream"}, 16, {{"ViedoQP", "3"}}},
      {17,
       {},
       {},
       17,
       {{"Audio", "0"},
        {"EnableQP", "1"},
        {"PTZ", "1"},
        {"SetTime", "1"},
        {"Speak", "0"},
        {"ViedoQP", "3"},
        {"status", "1"}}},
      {18, {{"Time", "2015-06-01 12:30:45"}}, {"SetTime(2015-06-01 12:30:45)"}, -1, {}},
      {42, {{"x", "y"}}, {}, -1, {}},
  };
  ConnectCamera();
  for (const CommandCase& c : cases) {
    SCOPED_TRACE("msgType " + std::to_string(c.msgType));
    camera->log.Clear();
    size_t before = server.Packets().size();
    int markers = server.Count(FakePlatformServer::TextType(10));
    Command(c.msgType, c.params);
    // A marker command after it: once its answer is in, the case is done.
    Command(10, {{"marker", "1"}});
    // The marker is a type 10 itself: a type-10 case answers twice.
    ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(10), markers + 1 + (c.msgType == 10 ? 1 : 0)));
    EXPECT_EQ(camera->log.Calls(), c.calls);
    std::vector<Packet> all = server.Packets();
    std::vector<PlatformMsg> answers;
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].IsText() && all[i].Msg().msgType != 0) answers.push_back(all[i].Msg());
    }
    ASSERT_FALSE(answers.empty());
    answers.pop_back();  // the marker's answer
    if (c.answerType < 0) {
      EXPECT_TRUE(answers.empty());
    } else {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].msgType, c.answerType);
      EXPECT_EQ(answers[0].params, c.answer);
    }
  }
  EXPECT_EQ(camera->GetQpLevel(), 3);
}

TEST_F(CameraLogicTest, StreamSwitchAndPlaybackRequestGoToTheirOwners) {
  ConnectCamera();
  Command(2);
  ASSERT_TRUE(camera->log.Wait("ForceIFrame"));
  EXPECT_TRUE(camera->IsStreaming());
  Command(3);
  Command(21, {{"cameraId", "cam1"}, {"msgType", "Playback"}});
  ASSERT_TRUE(notify.log.Wait("request(cam1,1,21)"));
  EXPECT_FALSE(camera->IsStreaming());
}

TEST_F(CameraLogicTest, FreshSessionCapabilityAndAudioFlag) {
  ConnectCamera();
  Command(17);
  Packet answer;
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(17), 1, 5000, &answer));
  EXPECT_EQ(answer.Msg().params, (std::map<std::string, std::string>{{"Audio", "0"},
                                                                     {"EnableQP", "1"},
                                                                     {"PTZ", "1"},
                                                                     {"SetTime", "1"},
                                                                     {"Speak", "0"},
                                                                     {"ViedoQP", "4"},
                                                                     {"status", "1"}}));
  // An audio chunk, even one discarded for want of a viewer, turns Audio on.
  uint8_t chunk[10] = {};
  camera->OnAudioFrame(chunk, sizeof(chunk), 1);
  Command(17);
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(17), 2, 5000, &answer));
  EXPECT_EQ(answer.Msg().params["Audio"], "1");
}

TEST_F(CameraLogicTest, FramesAndTimestamps) {
  // A frame without a size is refused and does not count as the device
  // delivering video.
  uint32_t before = camera->GetFrameTime();
  clock.Advance(500);
  EXPECT_EQ(Feed(true, 25, 0, 360), 0);
  EXPECT_EQ(Feed(true, 25, 640, 0), 0);
  EXPECT_EQ(camera->GetFrameTime(), before);
  EXPECT_FALSE(camera->IsActive());

  ConnectCamera();
  // No viewer: refused, but the frame time moves.
  clock.Advance(100);
  EXPECT_EQ(Feed(true), 0);
  EXPECT_EQ(camera->GetFrameTime(), clock.Now());

  StartViewer();
  // Inter frames before the first key frame are dropped.
  EXPECT_EQ(Feed(false), 1);
  EXPECT_EQ(Feed(false), 1);
  uint32_t keyTime = clock.Now();
  EXPECT_EQ(Feed(true, 25), 1);
  EXPECT_EQ(Feed(false, 25), 1);
  EXPECT_EQ(Feed(false, 25), 1);
  EXPECT_EQ(Feed(false, 0), 1);
  EXPECT_EQ(Feed(false, 0), 1);
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::Media('V'), 5));

  std::vector<Packet> keep;
  std::vector<pp::MediaPacket> video = MediaOf('V', keep);
  ASSERT_EQ(video.size(), 5u);
  const uint32_t expected[] = {keyTime, keyTime + 40, keyTime + 80, keyTime + 163, keyTime + 246};
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video[i].video.frameNo, i + 1);
    EXPECT_EQ(video[i].video.timestamp, expected[i]);
    EXPECT_EQ(video[i].video.keyFrame, i == 0);
    EXPECT_EQ(video[i].video.width, 640u);
    EXPECT_EQ(video[i].video.height, 360u);
    EXPECT_EQ(video[i].mediaLen, kFrame.size());
  }
  EXPECT_EQ(video[1].video.frameRate, 25u);
  EXPECT_EQ(video[3].video.frameRate, 12u);

  // Stop and start again: no frame is dropped (the last send succeeded).
  Command(3);
  Command(10);
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(10), 1));
  EXPECT_EQ(Feed(false), 0);
  StartViewer();
  EXPECT_EQ(Feed(false), 1);
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::Media('V'), 6));
}

// Every way a transfer connection is remade while a viewer watches: the new
// server must see the registration first and then a key frame, even though
// the last packet on the old connection went out fine (inter frames of the
// running picture would be undecodable there). The device is asked for a key
// frame so the viewer need not wait for the next one.
TEST_F(CameraLogicTest, NewTransferConnectionStartsWithRegistrationThenKeyFrame) {
  struct Drop {
    const char* name;
    std::function<void()> cause;
  };
  const Drop drops[] = {
      {"server closes", [this] { server.CloseAll(); }},
      {"35 s of silence", [this] { clock.Advance(35001); }},
      {"transfer listed again", [this] { camera->SetTransfer("cam1", "127.0.0.1", server.PortText()); }},
  };
  ConnectCamera();
  StartViewer();
  ASSERT_EQ(Feed(true), 1);
  ASSERT_EQ(Feed(false), 1);
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::Media('V'), 2));

  for (const Drop& d : drops) {
    SCOPED_TRACE(d.name);
    const int oldConn = server.Accepted();
    const int newConn = oldConn + 1;
    const int forced = camera->log.Count("ForceIFrame");
    d.cause();
    ASSERT_TRUE(server.WaitClosed(oldConn));
    ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(1, newConn), 1));
    // The registration can reach the server a moment before the worker opens
    // the media gate; the key-frame request comes after the gate is open.
    ASSERT_TRUE(camera->log.Wait("ForceIFrame", forced + 1));

    // The device goes on with its picture: inter frames, then a key frame.
    EXPECT_EQ(Feed(false), 1);
    EXPECT_EQ(Feed(false), 1);
    EXPECT_EQ(Feed(true), 1);
    EXPECT_EQ(Feed(false), 1);
    auto onNew = [newConn](const Packet& p) { return p.conn == newConn; };
    ASSERT_TRUE(server.WaitCount([&](const Packet& p) { return onNew(p) && !p.IsText(); }, 2));

    std::vector<Packet> mine;
    for (const Packet& p : server.Packets())
      if (onNew(p)) mine.push_back(p);
    ASSERT_GE(mine.size(), 3u);
    EXPECT_TRUE(mine[0].IsText() && mine[0].Msg().msgType == 1) << "the registration comes first";
    std::vector<bool> keys;
    for (const Packet& p : mine) {
      pp::MediaPacket m;
      if (pp::DecodeMediaPayload(p.payload.data(), p.payload.size(), &m) && m.kind == 'V')
        keys.push_back(m.video.keyFrame);
    }
    EXPECT_EQ(keys, (std::vector<bool>{true, false}));
  }
}

// Frames keep coming from the device thread while the server drops the
// connection: nothing reaches the new connection before its registration,
// and its first video packet is a key frame.
TEST_F(CameraLogicTest, FramesRacingAReconnectWaitForTheRegistration) {
  ConnectCamera();
  StartViewer();
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    // A picture group of ten frames at about 500 frames a second, bounded.
    for (int i = 0; i < 10000 && feeding.load(); ++i) {
      Feed(i % 10 == 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int conn = server.Accepted();
    ASSERT_TRUE(server.WaitCount([conn](const Packet& p) { return p.conn == conn && !p.IsText(); }, 3));
    server.CloseAll();
    ASSERT_TRUE(server.WaitAccepted(conn + 1));
  }
  const int last = server.Accepted();
  EXPECT_TRUE(server.WaitCount([last](const Packet& p) { return p.conn == last && !p.IsText(); }, 3));
  feeding.store(false);
  feeder.join();

  for (int conn = 2; conn <= last; ++conn) {
    SCOPED_TRACE("connection " + std::to_string(conn));
    std::vector<Packet> mine;
    for (const Packet& p : server.Packets())
      if (p.conn == conn) mine.push_back(p);
    ASSERT_FALSE(mine.empty());
    EXPECT_TRUE(mine[0].IsText() && mine[0].Msg().msgType == 1) << "the registration comes first";
    for (const Packet& p : mine) {
      pp::MediaPacket m;
      if (!pp::DecodeMediaPayload(p.payload.data(), p.payload.size(), &m)) continue;
      EXPECT_TRUE(m.video.keyFrame) << "first video packet, number " << m.video.frameNo;
      break;
    }
  }
}

TEST_F(CameraLogicTest, AudioBatchesNeverOverrunTheBuffer) {
  ConnectCamera();
  StartViewer();
  auto chunk = [](size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); };
  std::vector<uint8_t> a = chunk(3000, 1), b = chunk(1200, 2), c = chunk(2000, 3), big = chunk(5000, 4);
  camera->OnAudioFrame(a.data(), 3000, 10);    // 3000 held, not above 3000
  camera->OnAudioFrame(b.data(), 1200, 20);    // would not fit: 3000 go first
  camera->OnAudioFrame(c.data(), 2000, 30);    // 3200 held: sent
  camera->OnAudioFrame(big.data(), 5000, 40);  // larger than a batch: on its own
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::Media('A'), 3));

  std::vector<Packet> keep;
  std::vector<pp::MediaPacket> audio = MediaOf('A', keep);
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[0].mediaLen, 3000u);
  EXPECT_EQ(audio[0].audio.timestamp, 10u);
  EXPECT_EQ(audio[1].mediaLen, 3200u);
  EXPECT_EQ(audio[1].audio.timestamp, 30u);
  EXPECT_EQ(audio[1].media[0], 2);
  EXPECT_EQ(audio[1].media[1199], 2);
  EXPECT_EQ(audio[1].media[1200], 3);
  EXPECT_EQ(audio[2].mediaLen, 5000u);
  for (const pp::MediaPacket& m : audio) {
    EXPECT_EQ(m.audio.sampleRate, 8000u);
    EXPECT_EQ(m.audio.bitsPerSample, 16u);
    EXPECT_EQ(m.audio.channels, 1u);
    EXPECT_EQ(m.audio.codec, 3u);
  }
}

TEST_F(CameraLogicTest, RestartStopsThenStartsWithEncoderSettings) {
  camera->Restart();
  EXPECT_EQ(camera->log.Calls(), (std::vector<std::string>{"StopStream", "StartStream(1)"}));
}

TEST_F(CameraLogicTest, ShutdownWhileConnectedAndStreamingReturnsPromptly) {
  ConnectCamera();
  StartViewer();
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int i = 0; i < 2000 && feeding.load(); ++i) {
      Feed(i % 25 == 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  camera->Shutdown();
  auto took = std::chrono::steady_clock::now() - t0;
  feeding.store(false);
  feeder.join();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(camera->IsConnected());
}

}  // namespace

namespace {

// A viewer side that stops reading while the device goes on: with a bound,
// the session gives up the rest of a group of pictures once its queued video
// is older than the bound; with 0, frames are lost only when the connection
// refuses one. Either way every gap a viewer sees, in frame numbers or in the
// device's frames, is followed by a key frame.
TEST_F(CameraLogicTest, StalledViewerSideAndTheLiveLatencyBound) {
  struct Case {
    const char* name;
    uint32_t boundMs;
    bool boundDrops;  // frames are dropped before any send fails
  };
  const Case cases[] = {{"bound 200 ms", 200, true}, {"bound 0: old behaviour", 0, false}};
  const int kGop = 25;
  const int kStalled = 200;  // 300 kB: more than the peer's receive window, less than our send buffer
  const int kFrames = kStalled + 2 * kGop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera.reset();
    FakePlatformServer peer;
    SessionTiming timing = clock.Timing();
    timing.liveLatencyMs = c.boundMs;
    camera.reset(new FakeCameraLogic(&notify, 0, timing));
    camera->SetTransfer("cam1", "127.0.0.1", peer.PortText());
    Feed(false);
    ASSERT_TRUE(peer.WaitCount(FakePlatformServer::TextType(1), 1));
    PlatformMsg start;
    start.msgType = 2;
    int forced = camera->log.Count("ForceIFrame");
    ASSERT_TRUE(peer.SendMsg(start));
    ASSERT_TRUE(camera->log.Wait("ForceIFrame", forced + 1));
    const uint64_t droppedBefore = camera->GetStatus().framesDropped;

    // Each frame carries its device index, so the wire shows which were lost.
    std::vector<uint8_t> frame(1500, 0x11);
    auto feed = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        clock.Advance(40);
        std::memcpy(frame.data(), &i, sizeof(i));
        ASSERT_EQ(camera->OnVideoFrame(640, 360, frame.data(), static_cast<int>(frame.size()), i % kGop == 0,
                                       25, 0),
                  1);
      }
    };
    // Stalled for most of the frames, then the viewer side reads again and
    // the rest follows on a drained connection.
    peer.SetReading(false);
    feed(0, kStalled);
    CameraStatus stalled = camera->GetStatus();
    EXPECT_GT(stalled.bytesQueued, 0u);
    peer.SetReading(true);
    EXPECT_TRUE(Eventually([&] { return camera->GetStatus().bytesQueued == 0; }));
    feed(kStalled, kFrames);
    const uint64_t sent = camera->GetStatus().framesSent;
    ASSERT_TRUE(peer.WaitCount(FakePlatformServer::Media('V'), static_cast<int>(sent), 10000));
    EXPECT_TRUE(Eventually([&] { return camera->GetStatus().bytesQueued == 0; }));

    std::vector<Packet> packets = peer.Packets();
    std::vector<pp::MediaPacket> video;
    for (const Packet& p : packets) {
      pp::MediaPacket m;
      if (pp::DecodeMediaPayload(p.payload.data(), p.payload.size(), &m) && m.kind == 'V') video.push_back(m);
    }
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video[0].video.keyFrame);
    int deviceGaps = 0;
    bool firstGapWithoutNumberGap = false;
    for (size_t k = 1; k < video.size(); ++k) {
      int prev = 0;
      int cur = 0;
      std::memcpy(&prev, video[k - 1].media, sizeof(prev));
      std::memcpy(&cur, video[k].media, sizeof(cur));
      const bool numberGap = video[k].video.frameNo != video[k - 1].video.frameNo + 1;
      const bool deviceGap = cur != prev + 1;
      if (numberGap || deviceGap) {
        SCOPED_TRACE("device frame " + std::to_string(cur));
        EXPECT_TRUE(video[k].video.keyFrame);
      }
      if (deviceGap && deviceGaps++ == 0) firstGapWithoutNumberGap = !numberGap;
    }
    const uint64_t lost = static_cast<uint64_t>(kFrames) - video.size();
    EXPECT_EQ(camera->GetStatus().framesDropped - droppedBefore, lost);
    if (c.boundDrops) {
      EXPECT_GT(deviceGaps, 0);
      EXPECT_TRUE(firstGapWithoutNumberGap);
    } else {
      // Without a bound, a frame is lost only after a send failed.
      EXPECT_TRUE(deviceGaps == 0 || !firstGapWithoutNumberGap);
    }
  }
}

}  // namespace
