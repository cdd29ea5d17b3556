#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/GlobalInfo.h"
#include "platform/ServerLogic.h"
#include "support/FakePlatformServer.h"
#include "support/LoopbackServer.h"
#include "support/SessionFakes.h"

namespace {

using Packet = FakePlatformServer::Packet;
using Params = std::map<std::string, std::string>;

// The four error texts of playback answers, as GBK bytes.
const std::string kErrNoChannel = "\xb2\xe9\xd5\xd2\xb2\xbb\xb5\xbd\xcd\xa8\xb5\xc0";
const std::string kErrTooMany =
    "\xd7\xee\xb6\xe0\xd6\xbb\xd6\xa7\xb3\xd6\xc1\xbd\xb8\xf6\xcd\xa8\xb5\xc0\xcd\xac\xca\xb1\xbb\xd8\xb7"
    "\xc5";
const std::string kErrNoSupport = "\xc9\xe8\xb1\xb8\xb2\xbb\xd6\xa7\xb3\xd6";
const std::string kErrConnect = "\xc7\xb0\xb6\xcb\xc1\xac\xbd\xd3\xc1\xf7\xc3\xbd\xcc\xe5\xca\xa7\xb0\xdc";

const std::vector<uint8_t> kFrame(500, 0x11);

PlatformMsg Msg(int msgType, Params params = {}) {
  PlatformMsg msg;
  msg.msgType = msgType;
  msg.params = params;
  return msg;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A server session running its loop against a fake logic server, with a
// fake transfer server for its cameras and playbacks.
class ServerLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CGlobalInfo& info = GetGlobalInfo();
    info.LogicServerIp = "127.0.0.1";
    info.LogicServerPort = logic.Port();
    info.ChannelCount = 0;
    {
      std::lock_guard<std::mutex> lock(info.lock);
      info.devId = "DEV42";
    }
  }
  void TearDown() override {
    if (session) session->RequestStop();
    if (runner.joinable()) runner.join();
    session.reset();
  }

  void Make(const SessionTiming& timing) { session.reset(new FakeServerLogic(timing)); }
  void StartRun(const SessionTiming& timing) {
    Make(timing);
    runner = std::thread([this] { runResult = session->Run(); });
  }
  // Run, and wait for the first login.
  void StartLoggedIn(bool accept = true) {
    StartRun(clock.Timing());
    ASSERT_TRUE(logic.WaitCount(FakePlatformServer::TextType(1), 1));
    if (accept) {
      ASSERT_TRUE(logic.SendMsg(Msg(1, {{"status", "1"}})));
    }
  }
  // Waits until the master thread has handled everything sent before: a
  // playback request for an unknown camera is answered at once.
  void Sync() { EXPECT_EQ(RequestPlayBack("sync").params["status"], "0"); }
  static PlatformMsg CameraList(const std::string& ids, const std::string& indexes, const std::string& ips,
                                const std::string& ports) {
    return Msg(3, {{"cameraIdList", ids},
                   {"cameraIndexList", indexes},
                   {"transIpList", ips},
                   {"transPortList", ports}});
  }
  // Cameras c0 (channel 0) on the transfer server and c1 (channel 1) on a
  // port where nothing listens.
  void MakeCameras() {
    unusedPort = std::to_string(LoopbackServer::UnusedPort());
    session->OnCameraList(
        CameraList("c0;c1", "0;1", "127.0.0.1;127.0.0.1", transfer.PortText() + ";" + unusedPort));
    ASSERT_TRUE(WaitUntil([&] { return session->Camera(0)->GetCameraId() == "c0"; }));
    ASSERT_TRUE(WaitUntil([&] { return session->Camera(1)->GetCameraId() == "c1"; }));
  }
  // Sends a playback request on the logic connection and returns its answer.
  PlatformMsg RequestPlayBack(const std::string& cameraId) {
    int before = logic.Count(FakePlatformServer::TextType(16));
    EXPECT_TRUE(logic.SendMsg(Msg(16, {{"cameraId", cameraId}, {"msgType", "Playback"}, {"seq", "7"}})));
    Packet answer;
    EXPECT_TRUE(logic.WaitCount(FakePlatformServer::TextType(16), before + 1, 10000, &answer));
    return answer.Msg();
  }

  FakeClock clock;
  FakePlatformServer logic;
  FakePlatformServer transfer;
  std::string unusedPort;
  std::unique_ptr<FakeServerLogic> session;
  std::thread runner;
  int runResult = -1;
};

TEST_F(ServerLogicTest, LogsInOnConnectAndKeepsTheHeartbeatCadence) {
  StartRun(clock.Timing());
  Packet login;
  ASSERT_TRUE(logic.WaitCount(FakePlatformServer::TextType(1), 1, 5000, &login));
  EXPECT_EQ(login.Msg().params, (Params{{"devId", "DEV42"}, {"devIndexs", "1"}, {"devType", "8"}}));
  ASSERT_TRUE(logic.WaitCount(FakePlatformServer::TextType(0), 1));  // first connected pass

  ASSERT_TRUE(logic.SendMsg(Msg(1, {{"status", "1"}})));
  for (int step = 0; step < 3; ++step) {
    clock.Advance(9000);
    Sync();  // also counts as traffic, so the silence rule never fires
    EXPECT_EQ(logic.Count(FakePlatformServer::TextType(0)), 1 + step);
    clock.Advance(1001);
    ASSERT_TRUE(logic.WaitCount(FakePlatformServer::TextType(0), 2 + step));
  }
  EXPECT_EQ(logic.Accepted(), 1);
}

TEST_F(ServerLogicTest, AcceptedLoginStoresThePlatformTexts) {
  StartLoggedIn(false);
  ASSERT_TRUE(logic.SendMsg(Msg(1, {{"status", "1"},
                                    {"Version", "2.1"},
                                    {"sysTime", "2015-06-01 12:00:00"},
                                    {"updateUrl", "http://u"},
                                    {"uploadUrl", "http://p"}})));
  ASSERT_TRUE(logic.SendMsg(Msg(2, {{"userId", "u7"}, {"nodeId", "n9"}})));
  ASSERT_TRUE(logic.SendMsg(CameraList("z", "9", "127.0.0.1", "1")));
  ASSERT_TRUE(session->log.Wait("CreateCamera(9)"));
  CGlobalInfo& info = GetGlobalInfo();
  EXPECT_EQ(info.Version, "2.1");
  EXPECT_EQ(info.sysTime, "2015-06-01 12:00:00");
  EXPECT_EQ(info.updateUrl, "http://u");
  EXPECT_EQ(info.uploadUrl, "http://p");
  EXPECT_EQ(info.userId, "u7");
  EXPECT_EQ(info.nodeId, "n9");
  EXPECT_TRUE(session->IsLoginAllowed());
}

TEST_F(ServerLogicTest, RefusedLoginClosesForGoodAndIdles) {
  StartLoggedIn(false);
  ASSERT_TRUE(logic.SendMsg(Msg(1, {{"status", "-1"}})));
  ASSERT_TRUE(logic.WaitClosed(1));
  EXPECT_FALSE(session->IsLoginAllowed());

  double cpu0 = ProcessCpuSeconds();
  for (int i = 0; i < 5; ++i) {
    clock.Advance(40000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  double cpu = ProcessCpuSeconds() - cpu0;
  EXPECT_EQ(logic.Accepted(), 1);  // never reconnects
  EXPECT_LT(cpu, 0.3) << "the refused loop must idle";
}

TEST_F(ServerLogicTest, RetryLaterSendsTheLoginAgainAfter30sWhileHeartbeatsGoOn) {
  StartLoggedIn(false);
  ASSERT_TRUE(logic.SendMsg(Msg(1, {{"status", "-2"}})));
  Sync();
  for (int i = 0; i < 2; ++i) {
    clock.Advance(10001);
    ASSERT_TRUE(logic.WaitCount(FakePlatformServer::TextType(0), 2 + i));
    Sync();
  }
  clock.Advance(9000);  // 29002 ms after the reply
  Sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(logic.Count(FakePlatformServer::TextType(1)), 1);
  clock.Advance(1000);
  Packet login;
  ASSERT_TRUE(logic.WaitCount(FakePlatformServer::TextType(1), 2, 5000, &login));
  EXPECT_EQ(login.conn, 1);  // on the same connection
  EXPECT_EQ(login.Msg().params["devId"], "DEV42");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(logic.Count(FakePlatformServer::TextType(1)), 2);
}

TEST_F(ServerLogicTest, SilenceClosesAndReconnectsWithAFreshLogin) {
  StartLoggedIn();
  Sync();
  clock.Advance(34000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(logic.IsOpen(1));
  clock.Advance(1001);
  ASSERT_TRUE(logic.WaitClosed(1));
  ASSERT_TRUE(logic.WaitCount(FakePlatformServer::TextType(1, 2), 1));
}

TEST_F(ServerLogicTest, RunReturnsAfter21RefusedConnects) {
  GetGlobalInfo().LogicServerPort = LoopbackServer::UnusedPort();
  Make(clock.Timing());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(session->Run(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST_F(ServerLogicTest, CameraListsCreateSessionsOnceThenOnlyUpdateThem) {
  Make(clock.Timing());
  session->OnCameraList(CameraList("a;b", "0;1", "127.0.0.1;127.0.0.1", "1000;1001"));
  EXPECT_EQ(session->log.Calls(), (std::vector<std::string>{"CreateCamera(0)", "CreateCamera(1)"}));
  session->OnCameraList(CameraList("x;y", "0;1", "127.0.0.1;127.0.0.1", "2000;2001"));
  EXPECT_EQ(session->CameraCount(), 2u);
  EXPECT_EQ(session->log.Calls().size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return session->Camera(1)->GetCameraId() == "y"; }));
  EXPECT_EQ(session->Camera(1)->GetTransPort(), "2001");

  // Unequal list lengths: ignored as a whole.
  session->OnCameraList(CameraList("p;q", "2;3", "127.0.0.1", "1;2"));
  EXPECT_EQ(session->CameraCount(), 2u);
}

TEST_F(ServerLogicTest, CameraListSkipsIndexesThatNameNoChannel) {
  Make(clock.Timing());
  session->OnCameraList(CameraList(
      "a;b;c;d;e;f;g;h", "-1;64;99999999999;abc;;5;63;0x1",
      "127.0.0.1;127.0.0.1;127.0.0.1;127.0.0.1;127.0.0.1;127.0.0.1;127.0.0.1;127.0.0.1", "1;1;1;1;1;1;1;1"));
  EXPECT_EQ(session->log.Calls(), (std::vector<std::string>{"CreateCamera(5)", "CreateCamera(63)"}));
}

TEST_F(ServerLogicTest, PlayBackRequestsAreAnsweredWithTheirErrorTexts) {
  StartLoggedIn();
  MakeCameras();

  PlatformMsg answer = RequestPlayBack("nobody");
  EXPECT_EQ(answer.params, (Params{{"cameraId", "nobody"},
                                   {"errorMsg", kErrNoChannel},
                                   {"msgType", "Playback"},
                                   {"seq", "7"},
                                   {"status", "0"}}));

  session->playBackSupported = false;
  answer = RequestPlayBack("c0");
  EXPECT_EQ(answer.params["status"], "0");
  EXPECT_EQ(answer.params["errorMsg"], kErrNoSupport);
  session->playBackSupported = true;

  answer = RequestPlayBack("c1");  // its transfer server is not there
  EXPECT_EQ(answer.params["status"], "0");
  EXPECT_EQ(answer.params["errorMsg"], kErrConnect);
  EXPECT_EQ(answer.params.count("playBackId"), 0u);
  EXPECT_EQ(session->PlayBackCount(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return session->playBacksDestroyed.load() == 1; }));

  uint32_t opened = clock.Now();
  answer = RequestPlayBack("c0");
  EXPECT_EQ(answer.params["status"], "1");
  EXPECT_EQ(answer.params["playBackId"], "bak" + std::to_string(opened));
  EXPECT_EQ(answer.params.count("errorMsg"), 0u);
  EXPECT_EQ(answer.params["seq"], "7");
  Packet reg;
  ASSERT_TRUE(transfer.WaitCount(
      [&](const Packet& p) {
        return p.IsText() && p.Msg().params["SxtId"] == "bak" + std::to_string(opened);
      },
      1, 5000, &reg));
  EXPECT_EQ(reg.Msg().params["PWD"], "407253");

  clock.Advance(1);
  answer = RequestPlayBack("c0");
  EXPECT_EQ(answer.params["status"], "1");
  EXPECT_EQ(session->PlayBackCount(), 2u);
  clock.Advance(1);
  answer = RequestPlayBack("c0");
  EXPECT_EQ(answer.params["status"], "0");
  EXPECT_EQ(answer.params["errorMsg"], kErrTooMany);
  EXPECT_EQ(session->PlayBackCount(), 2u);

  // Other camera commands get no answer here.
  int answers = logic.Count(FakePlatformServer::TextType(16));
  ASSERT_TRUE(logic.SendMsg(Msg(16, {{"cameraId", "c0"}, {"msgType", "PTZ"}})));
  ASSERT_TRUE(logic.SendMsg(Msg(16, {{"cameraId", ""}, {"msgType", "Playback"}})));
  answer = RequestPlayBack("nobody");
  EXPECT_EQ(answer.params["cameraId"], "nobody");
  EXPECT_EQ(logic.Count(FakePlatformServer::TextType(16)), answers + 1);
}

TEST_F(ServerLogicTest, PlayBackRequestThroughTheCameraIsAnsweredThere) {
  StartLoggedIn();
  MakeCameras();
  FakeCameraLogic* c0 = session->Camera(0);
  c0->OnVideoFrame(640, 360, kFrame.data(), static_cast<int>(kFrame.size()), true, 25, 0);
  Packet reg;
  ASSERT_TRUE(transfer.WaitCount(FakePlatformServer::TextType(1), 1, 5000, &reg));
  // The camera's report reaches the logic server as a type-4 message.
  Packet report;
  ASSERT_TRUE(logic.WaitCount(FakePlatformServer::TextType(4), 1, 5000, &report));
  EXPECT_EQ(report.Msg().params, (Params{{"active", "1"}, {"cameraId", "c0"}}));

  uint32_t opened = clock.Now();
  ASSERT_TRUE(transfer.SendMsg(Msg(21, {{"cameraId", "c0"}, {"msgType", "Playback"}}), reg.conn));
  Packet answer;
  ASSERT_TRUE(transfer.WaitCount(FakePlatformServer::TextType(21, reg.conn), 1, 10000, &answer));
  EXPECT_EQ(answer.Msg().params, (Params{{"cameraId", "c0"},
                                         {"msgType", "Playback"},
                                         {"playBackId", "bak" + std::to_string(opened)},
                                         {"status", "1"}}));
  EXPECT_EQ(session->PlayBackCount(), 1u);
  EXPECT_EQ(logic.Count(FakePlatformServer::TextType(16)), 0);
}

TEST_F(ServerLogicTest, IdleSweepRemovesUnstartedPlayBacksOnlyAndViewerEndCloses) {
  StartLoggedIn();
  MakeCameras();
  ASSERT_EQ(RequestPlayBack("c0").params["status"], "1");  // idle one, opened at t0
  clock.Advance(1);
  ASSERT_EQ(RequestPlayBack("c0").params["status"], "1");  // the one the viewer starts
  ASSERT_TRUE(transfer.WaitAccepted(2));
  // Start the second playback and wait until its worker has seen the start.
  ASSERT_TRUE(transfer.SendMsg(Msg(2), 2));
  ASSERT_TRUE(transfer.SendMsg(Msg(4), 2));
  ASSERT_TRUE(transfer.WaitCount(FakePlatformServer::TextType(4, 2), 1));

  // Checks run every 10 s; the idle one goes 40-50 s after it was opened.
  // Both links get traffic, so only the sweep can end the idle one.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(10001);
    Sync();
    ASSERT_TRUE(transfer.SendMsg(Msg(99), 1));
    ASSERT_TRUE(transfer.SendMsg(Msg(99), 2));
  }
  EXPECT_EQ(session->PlayBackCount(), 2u);  // 30003 ms
  clock.Advance(10001);                     // 40004 ms
  ASSERT_TRUE(WaitUntil([&] { return session->PlayBackCount() == 1u; }));
  ASSERT_TRUE(transfer.WaitClosed(1));

  for (int i = 0; i < 6; ++i) {
    clock.Advance(10001);
    ASSERT_TRUE(transfer.SendMsg(Msg(99), 2));
    Sync();
  }
  EXPECT_EQ(session->PlayBackCount(), 1u);  // playing: never swept

  ASSERT_TRUE(transfer.SendMsg(Msg(3), 2));
  ASSERT_TRUE(WaitUntil([&] { return session->PlayBackCount() == 0u; }));
  ASSERT_TRUE(WaitUntil([&] { return session->playBacksDestroyed.load() == 2; }));
}

TEST_F(ServerLogicTest, ChannelCheckClearsStaleCamerasAndRestartsReturningChannels) {
  Make(clock.Timing());
  session->OnCameraList(CameraList("a;b;c", "0;1;2", "127.0.0.1;127.0.0.1;127.0.0.1", "1;1;1"));
  for (int i = 0; i < 3; ++i) session->Camera(i)->OnVideoFrame(640, 360, kFrame.data(), 10, true, 25, 0);

  GetGlobalInfo().ChannelCount = 0;
  clock.Advance(20000);
  session->CheckChannels();
  EXPECT_TRUE(session->Camera(0)->IsActive());

  GetGlobalInfo().ChannelCount = 2;
  clock.Advance(-5000);  // 15000 ms: not more than 15 s
  session->Camera(1)->OnVideoFrame(640, 360, kFrame.data(), 10, true, 25, 0);
  session->CheckChannels();
  EXPECT_TRUE(session->Camera(0)->IsActive());
  clock.Advance(1);
  session->CheckChannels();
  EXPECT_FALSE(session->Camera(0)->IsActive());
  EXPECT_TRUE(session->Camera(1)->IsActive());
  EXPECT_TRUE(session->Camera(2)->IsActive());  // beyond the channel count

  // A last frame far in the future (clock set back) is as stale.
  clock.Advance(-20000);
  session->CheckChannels();
  EXPECT_FALSE(session->Camera(1)->IsActive());

  {
    std::lock_guard<std::mutex> lock(session->deviceLock);
    session->channelInfoOk = true;
    session->channelKinds = {2, 1, 2};
    session->digState = {4, 4, 3};
  }
  session->CheckChannels();
  EXPECT_EQ(session->Camera(0)->log.Calls(), (std::vector<std::string>{"StopStream", "StartStream(1)"}));
  EXPECT_TRUE(session->Camera(1)->log.Calls().empty());  // not a digital channel
  EXPECT_TRUE(session->Camera(2)->log.Calls().empty());
  EXPECT_EQ(session->log.Count("DigState(1)"), 0);
  session->CheckChannels();  // still 4: no second restart
  EXPECT_EQ(session->Camera(0)->log.Count("StartStream(1)"), 1);
  {
    std::lock_guard<std::mutex> lock(session->deviceLock);
    session->digState[0] = 3;
  }
  session->CheckChannels();
  {
    std::lock_guard<std::mutex> lock(session->deviceLock);
    session->digState[0] = 4;
  }
  session->CheckChannels();
  EXPECT_EQ(session->Camera(0)->log.Count("StartStream(1)"), 2);

  // Only the first 32 channels have a state record.
  {
    std::lock_guard<std::mutex> lock(session->deviceLock);
    session->channelKinds.assign(40, 2);
    session->digState.assign(40, 1);
  }
  session->log.Clear();
  session->CheckChannels();
  EXPECT_EQ(session->log.Count("DigState(31)"), 1);
  EXPECT_EQ(session->log.Count("DigState(32)"), 0);

  // Without channel information, no state is asked for.
  {
    std::lock_guard<std::mutex> lock(session->deviceLock);
    session->channelInfoOk = false;
  }
  session->log.Clear();
  session->CheckChannels();
  EXPECT_TRUE(session->log.Calls().empty());
}

TEST_F(ServerLogicTest, DeviceLoginReportsTheDevicesAnswer) {
  Make(clock.Timing());
  EXPECT_TRUE(session->LoginDevice());
  session->loginResult = false;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(session->LoginDevice());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CServerLogic Login Dev false");
}

TEST_F(ServerLogicTest, LogoutStopsAndDeletesEveryCamera) {
  Make(clock.Timing());
  session->OnCameraList(CameraList("a;b", "0;1", "127.0.0.1;127.0.0.1", "1;1"));
  testing::internal::CaptureStdout();
  session->Logout();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Logout Dev ");
  EXPECT_EQ(session->CameraCount(), 0u);
  EXPECT_EQ(session->log.Count("LogoutDev"), 1);
  // One camera at a time, each gone before the device logout.
  EXPECT_EQ(
      session->teardown.Calls(),
      (std::vector<std::string>{"StopStream(0)", "~Camera(0)", "StopStream(1)", "~Camera(1)", "LogoutDev"}));
}

// Every session ends exactly once: a repeated camera list keeps its sessions,
// a playback that could not start goes at once without a Stop, and releasing
// ends the cameras, then every playback with its Stop first.
TEST_F(ServerLogicTest, ReleaseEndsEverySessionOnceCamerasFirst) {
  Make(clock.Timing());
  MakeCameras();
  session->OnCameraList(
      CameraList("c0;c1", "0;1", "127.0.0.1;127.0.0.1", transfer.PortText() + ";" + unusedPort));
  EXPECT_EQ(session->CameraCount(), 2u);
  EXPECT_TRUE(session->teardown.Calls().empty());

  uint32_t failed = clock.Now();
  session->OnPlayBackRequest("c1", Msg(16), 0);  // nothing listens there
  EXPECT_EQ(session->teardown.Calls(),
            (std::vector<std::string>{"~PlayBack(" + std::to_string(failed) + ")"}));
  session->teardown.Clear();

  clock.Advance(1);
  uint32_t first = clock.Now();
  session->OnPlayBackRequest("c0", Msg(16), 0);
  clock.Advance(1);
  session->OnPlayBackRequest("c0", Msg(16), 0);
  ASSERT_EQ(session->PlayBackCount(), 2u);
  EXPECT_TRUE(session->teardown.Calls().empty());

  session->ReleaseSessions();
  session->ReleaseSessions();  // nothing left to end
  std::string a = std::to_string(first);
  std::string b = std::to_string(first + 1);
  EXPECT_EQ(session->teardown.Calls(),
            (std::vector<std::string>{"~Camera(0)", "~Camera(1)", "Stop(" + a + ")", "~PlayBack(" + a + ")",
                                      "Stop(" + b + ")", "~PlayBack(" + b + ")"}));
  EXPECT_EQ(session->CameraCount(), 0u);
  EXPECT_EQ(session->PlayBackCount(), 0u);
  EXPECT_EQ(session->playBacksDestroyed.load(), 3);
}

// Playback requests from a camera's message thread race the master thread's
// sweep and close; the maps must hold (run under ThreadSanitizer).
TEST_F(ServerLogicTest, CameraRequestsRaceSweepsAndCloses) {
  StartLoggedIn();
  MakeCameras();
  FakeCameraLogic* c0 = session->Camera(0);
  c0->OnVideoFrame(640, 360, kFrame.data(), 10, true, 25, 0);
  Packet reg;
  ASSERT_TRUE(transfer.WaitCount(FakePlatformServer::TextType(1), 1, 5000, &reg));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(transfer.SendMsg(Msg(21, {{"cameraId", "c0"}, {"msgType", "Playback"}}), reg.conn));
    ASSERT_TRUE(logic.SendMsg(Msg(16, {{"cameraId", "c0"}, {"msgType", "Playback"}})));
    clock.Advance(20001);  // the next check sweeps, silent playbacks close
    c0->OnVideoFrame(640, 360, kFrame.data(), 10, true, 25, 0);
    ASSERT_TRUE(transfer.SendMsg(Msg(99), reg.conn));
    ASSERT_TRUE(logic.SendMsg(Msg(99)));
    // One request of each kind at a time: a burst would outrun the few send
    // buffers of a connection, which is not what this test is about.
    ASSERT_TRUE(transfer.WaitCount(FakePlatformServer::TextType(21, reg.conn), i + 1));
    ASSERT_TRUE(logic.WaitCount(FakePlatformServer::TextType(16), i + 1));
  }
  EXPECT_LE(session->PlayBackCount(), 2u);
}

// Logged in, four cameras registered, no viewer: the agent's threads block.
// The wall clock with the product's time-outs, except that heartbeats and the
// channel check come every second, so a short window still holds several
// rounds of the periodic work; bench/idle.sh measures the product's idle
// figure over minutes.
TEST_F(ServerLogicTest, IdleCpuWithFourConnectedCameras) {
  logic.SetResponder([](FakePlatformServer& s, const Packet& p, const PlatformMsg& m) {
    if (m.msgType == 1) s.SendMsg(Msg(1, {{"status", "1"}}), p.conn);
  });
  transfer.SetResponder([](FakePlatformServer& s, const Packet& p, const PlatformMsg& m) {
    if (m.msgType == 0) s.SendMsg(Msg(0), p.conn);  // answer heartbeats, as a live server would
  });
  SessionTiming real;
  real.heartbeatMs = 1000;
  real.checkMs = 1000;
  StartRun(real);
  ASSERT_TRUE(logic.WaitCount(FakePlatformServer::TextType(1), 1));
  std::string port = transfer.PortText();
  ASSERT_TRUE(logic.SendMsg(CameraList("k0;k1;k2;k3", "0;1;2;3", "127.0.0.1;127.0.0.1;127.0.0.1;127.0.0.1",
                                       port + ";" + port + ";" + port + ";" + port)));
  ASSERT_TRUE(session->log.Wait("CreateCamera(3)"));
  for (int i = 0; i < 4; ++i) session->Camera(i)->OnVideoFrame(640, 360, kFrame.data(), 10, true, 25, 0);
  ASSERT_TRUE(transfer.WaitCount(FakePlatformServer::TextType(1), 4));
  ASSERT_TRUE(logic.WaitCount(FakePlatformServer::TextType(4), 4));

  const int logicBeats = logic.Count(FakePlatformServer::TextType(0));
  int cameraBeats[5] = {};
  for (int conn = 1; conn <= 4; ++conn)
    cameraBeats[conn] = transfer.Count(FakePlatformServer::TextType(0, conn));
  double cpu0 = ProcessCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double cpu = ProcessCpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("idle: %.3f s CPU over %.1f s (%.2f%% of one core)\n", cpu, wall, 100.0 * cpu / wall);
  EXPECT_LT(cpu / wall, 0.10);
  EXPECT_EQ(transfer.Accepted(), 4);  // no reconnects
  EXPECT_EQ(logic.Accepted(), 1);
  // The periodic work went on during the window: heartbeats on the logic
  // connection and on every camera's.
  EXPECT_GE(logic.Count(FakePlatformServer::TextType(0)) - logicBeats, 2);
  for (int conn = 1; conn <= 4; ++conn)
    EXPECT_GE(transfer.Count(FakePlatformServer::TextType(0, conn)) - cameraBeats[conn], 2)
        << "camera " << conn;
}

}  // namespace
