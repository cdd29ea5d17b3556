// The whole agent against peers that fail: the device application dies and
// comes back, viewers stop reading or close mid-frame, the logic server
// refuses, closes, sends garbage, oversize lengths and malformed texts, the
// camera list carries hostile indexes and ports, and discovery probes flood
// in. After each fault the agent is alive, its memory and descriptors are
// bounded, and the normal flows work again within the system's own timers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/SystemFixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;  // the sanitizers' shadow memory is not the agent's
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
#else
constexpr bool kMeasureMemory = true;
#endif

// Peak resident set the agent may reach with four live channels, viewers
// that stop reading and playbacks.
constexpr long kPeakRssBudgetKb = 12 * 1024;

std::string CameraId(int channel) {
  return "cam" + std::to_string(channel);
}

class FaultTest : public SystemTest {
 protected:
  // Device with four channels, the platform listing `cameras` of them at
  // login; waits until each is registered on the transfer server.
  void StartWithCameras(int cameras) {
    deviceOptions_.paceFps = 25;
    StartSimulators();
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<platsim::CameraEntry> list;
    for (int ch = 0; ch < cameras; ++ch) list.push_back(platform_->Camera(ch, CameraId(ch)));
    platform_->Logic().SetCameraListOnLogin(list);
    StartAgent();
    ASSERT_TRUE(platform_->Logic().WaitForLogin(milliseconds(20000)));
    for (int ch = 0; ch < cameras; ++ch) {
      ASSERT_TRUE(platform_->Transfer().WaitForRegistration(CameraId(ch), milliseconds(15000))) << ch;
    }
  }

  void StartViewers(int cameras) {
    for (int ch = 0; ch < cameras; ++ch) ASSERT_TRUE(platform_->Transfer().StartStream(CameraId(ch)));
    for (int ch = 0; ch < cameras; ++ch) {
      ASSERT_TRUE(platform_->Transfer().WaitForFrames(CameraId(ch), 10, milliseconds(15000))) << ch;
    }
  }

  uint64_t Frames(int ch) { return platform_->Transfer().Stats(CameraId(ch)).videoFrames; }

  bool FramesGrow(int ch, uint64_t more, int timeoutMs) {
    return platform_->Transfer().WaitForFrames(CameraId(ch), Frames(ch) + more, milliseconds(timeoutMs));
  }

  // Alive, within the memory budget, and back to the descriptors it held
  // before the fault.
  void ExpectHealthy(int fdsBefore, const char* after) {
    SCOPED_TRACE(after);
    EXPECT_TRUE(agent_.Running());
    if (kMeasureMemory) {
      EXPECT_LT(agent_.PeakRssKb(), kPeakRssBudgetKb);
    }
    EXPECT_TRUE(Eventually([&] { return agent_.OpenFds() <= fdsBefore; }, 10000))
        << agent_.OpenFds() << " descriptors open, " << fdsBefore << " before";
  }
};

// The device application restarts while two channels stream to viewers: the
// agent re-opens its connections and starts the streams itself; the viewers
// get frames again well before the 15 s inactivity rule.
TEST_F(FaultTest, DeviceRestartBringsLiveVideoBack) {
  StartWithCameras(2);
  if (IsSkipped()) return;
  StartViewers(2);
  const int fds = agent_.OpenFds();

  for (int round = 1; round <= 2; ++round) {
    device_->Restart(milliseconds(1000));
    ASSERT_TRUE(agent_.WaitForOutput("LocalSDK: device back, restarting", milliseconds(15000), round));
    EXPECT_TRUE(FramesGrow(0, 50, 12000)) << "round " << round;
    EXPECT_TRUE(FramesGrow(1, 50, 12000)) << "round " << round;
    ExpectHealthy(fds, "device restart");
  }
  EXPECT_EQ(0u, platform_->Transfer().Stats(CameraId(0)).headerErrors);
}

// A camera listed while the device application is away (restarting) has no
// live socket to open: its stream is kept open all the same and the agent
// starts it by itself once the device is back, so the camera registers and
// a viewer gets video without any further word from the platform. The device
// stays away longer than the encoder query that comes first waits (10 s).
TEST_F(FaultTest, CameraListedWhileTheDeviceIsAwayGetsVideoOnceItIsBack) {
  StartWithCameras(1);
  if (IsSkipped()) return;
  const std::string channelOneSocket = deviceOptions_.dir + "/.localsdk2";
  device_->Restart(milliseconds(13000));
  ASSERT_TRUE(Eventually([&] { return access(channelOneSocket.c_str(), F_OK) != 0; }, 5000));
  ASSERT_TRUE(platform_->Logic().SendCameraList(
      {platform_->Camera(0, CameraId(0)), platform_->Camera(1, CameraId(1))}));
  ASSERT_TRUE(agent_.WaitForOutput("LocalSDK: channel 1 not reachable, its live stream starts when it is",
                                   milliseconds(20000)));
  ASSERT_TRUE(platform_->Transfer().WaitForRegistration(CameraId(1), milliseconds(20000)));
  ASSERT_TRUE(platform_->Transfer().StartStream(CameraId(1)));
  EXPECT_TRUE(platform_->Transfer().WaitForFrames(CameraId(1), 10, milliseconds(15000)));
  EXPECT_TRUE(agent_.Running());
}

// The device sends garbage and corrupt frame headers mid-stream and answers
// late: frames keep flowing and nothing leaks.
TEST_F(FaultTest, DeviceGarbageAndSlowAnswers) {
  StartWithCameras(2);
  if (IsSkipped()) return;
  StartViewers(2);
  const int fds = agent_.OpenFds();
  for (int round = 0; round < 10; ++round) {
    device_->SendGarbage(0, 4096);
    device_->SendCorruptLiveHeader(1);
    device_->SendGarbage(-1, 300);
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(FramesGrow(0, 50, 10000));
  EXPECT_TRUE(FramesGrow(1, 50, 10000));

  // Answers later than the caller waits, then not at all: a quality change
  // still ends with the stream flowing once the device answers again.
  device_->SetSlowDelay(milliseconds(1500));
  device_->SetAnswerDelay(milliseconds(300));
  ASSERT_TRUE(platform_->Transfer().SetQuality(CameraId(0), "3"));
  ASSERT_TRUE(platform_->Transfer().Ptz(CameraId(1), "1"));
  std::this_thread::sleep_for(milliseconds(1500));
  device_->ClearFaults();
  EXPECT_TRUE(FramesGrow(0, 50, 20000));
  EXPECT_TRUE(FramesGrow(1, 50, 20000));
  ExpectHealthy(fds, "device garbage");
}

// Viewers that stop reading hold the agent's memory within its budget while
// the other channels keep their frame rate; a viewer that closes mid-frame
// is registered again; once the stalled ones read again, frames reach them.
TEST_F(FaultTest, StalledAndClosingViewersKeepMemoryBounded) {
  StartWithCameras(4);
  if (IsSkipped()) return;
  StartViewers(4);
  const int fds = agent_.OpenFds();
  platsim::TransferServer& transfer = platform_->Transfer();
  transfer.SetStalled(CameraId(0), true);
  transfer.SetStalled(CameraId(1), true);
  // At 25 frames a second the free channels get well over 100 frames in
  // 8 s; a loaded machine may take longer, a blocked channel never gets them.
  const uint64_t free2 = Frames(2);
  const uint64_t free3 = Frames(3);
  EXPECT_TRUE(transfer.WaitForFrames(CameraId(2), free2 + 121, seconds(30))) << Frames(2) - free2;
  EXPECT_TRUE(transfer.WaitForFrames(CameraId(3), free3 + 121, seconds(30))) << Frames(3) - free3;
  if (kMeasureMemory) {
    EXPECT_LT(agent_.PeakRssKb(), kPeakRssBudgetKb);
  }

  ASSERT_TRUE(transfer.CloseMidFrame(CameraId(2)));
  EXPECT_TRUE(transfer.WaitForRegistration(CameraId(2), milliseconds(10000), 2));

  transfer.SetStalled(CameraId(0), false);
  transfer.SetStalled(CameraId(1), false);
  // Either the connection survived or the agent made a new one.
  ASSERT_TRUE(transfer.StartStream(CameraId(0)));
  ASSERT_TRUE(transfer.StartStream(CameraId(1)));
  ASSERT_TRUE(transfer.StartStream(CameraId(2)));
  EXPECT_TRUE(FramesGrow(0, 25, 20000));
  EXPECT_TRUE(FramesGrow(1, 25, 20000));
  EXPECT_TRUE(FramesGrow(2, 25, 20000));
  ExpectHealthy(fds, "stalled viewers");
}

// The logic server misbehaves in every way it can; the agent stays alive,
// logs in again whenever its connection was lost, does not spin while the
// server keeps closing on it, and its cameras keep serving.
TEST_F(FaultTest, LogicServerFaults) {
  StartWithCameras(1);
  if (IsSkipped()) return;
  StartViewers(1);
  const int fds = agent_.OpenFds();
  platsim::LogicServer& logic = platform_->Logic();
  size_t logins = 1;

  struct Case {
    const char* name;
    bool closes;  // the agent loses its connection and logs in again
    std::function<bool(platsim::LogicServer&)> apply;
  } cases[] = {
      {"garbage", false, [](platsim::LogicServer& l) { return l.SendGarbage(); }},
      {"malformed json", false, [](platsim::LogicServer& l) { return l.SendMalformedJson(); }},
      {"raw junk", false, [](platsim::LogicServer& l) { return l.SendText(std::string(5000, '{')); }},
      {"oversize length", true, [](platsim::LogicServer& l) { return l.SendOversizeLength(); }},
      {"close", true, [](platsim::LogicServer& l) { return l.CloseSession(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.apply(logic));
    if (c.closes) {
      ++logins;
      EXPECT_TRUE(logic.WaitForLogin(milliseconds(15000), nullptr, logins));
    } else {
      std::this_thread::sleep_for(milliseconds(300));
    }
    EXPECT_TRUE(agent_.Running());
  }

  // A server that accepts and closes at once: the agent keeps trying without
  // burning a core, and logs in once the server behaves again.
  const double cpuBefore = agent_.CpuSeconds();
  logic.SetRefuseConnections(true);
  logic.CloseSession();
  std::this_thread::sleep_for(seconds(4));
  const double cpu = agent_.CpuSeconds() - cpuBefore;
  EXPECT_LT(cpu, 1.0) << "agent used " << cpu << " s of processor in 4 s of refused sessions";
  logic.SetRefuseConnections(false);
  const size_t seen = logic.Messages().size();
  EXPECT_TRUE(logic.WaitFor([](const platsim::Received& r) { return r.msg.type == 1; }, milliseconds(30000),
                            nullptr, logins + 1))
      << seen;

  EXPECT_TRUE(FramesGrow(0, 25, 10000));  // the camera never depended on the logic link
  ExpectHealthy(fds, "logic faults");
}

// A camera list naming channels and ports that do not exist, or in forms no
// number takes, creates nothing for those entries and never harms the agent;
// a valid entry beside them is served.
TEST_F(FaultTest, HostileCameraList) {
  StartWithCameras(1);
  if (IsSkipped()) return;
  const std::string port = std::to_string(platform_->TransferPort());
  const std::string ip = platform_->AdvertiseAddress();
  auto join = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ";") + p;
    return out;
  };
  auto sendHostileLists = [&] {
    ASSERT_TRUE(platform_->Logic().SendCameraLists(
        join({"h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "cam1"}),
        join({"-1", "64", "255", "99999999999", "x", "", "3 ", "2", "1"}),
        join({ip, ip, ip, ip, ip, ip, ip, ip, ip}),
        join({port, port, port, port, port, port, port, "99999999999", port})));
    // Ports no connection can use, and lists whose fields disagree in length.
    ASSERT_TRUE(platform_->Logic().SendCameraLists(join({"p1", "p2", "p3", "p4"}), join({"3", "3", "3", "3"}),
                                                   join({ip, ip, ip, ip}),
                                                   join({"0", "-5", "65536", "port"})));
    ASSERT_TRUE(platform_->Logic().SendCameraLists("a;b;c", "0", ip, port + ";" + port));
    ASSERT_TRUE(platform_->Logic().SendCameraLists("", "", "", ""));
  };
  sendHostileLists();
  ASSERT_TRUE(platform_->Transfer().WaitForRegistration("cam1", milliseconds(15000)));
  std::this_thread::sleep_for(milliseconds(1500));
  for (const platsim::Registration& r : platform_->Transfer().Registrations()) {
    // Indexes that name no channel of the four made no camera.
    for (const char* never : {"h1", "h2", "h3", "h4", "h5", "h6"}) EXPECT_NE(never, r.sxtId);
  }
  ASSERT_TRUE(platform_->Transfer().StartStream("cam1"));
  EXPECT_TRUE(platform_->Transfer().WaitForFrames("cam1", 10, milliseconds(15000)));

  // The same lists again only update the cameras made the first time.
  const int fds = agent_.OpenFds();
  for (int round = 0; round < 3; ++round) sendHostileLists();
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_TRUE(platform_->Transfer().WaitForFrames(
      "cam1", platform_->Transfer().Stats("cam1").videoFrames + 10, milliseconds(15000)));
  ExpectHealthy(fds, "hostile camera list");
}

// The device application restarts during a playback: the playback socket is
// lost with it; the agent stays alive, a new playback afterwards plays, and
// no descriptor of the lost one stays open.
TEST_F(FaultTest, DeviceRestartDuringPlayback) {
  StartWithCameras(1);
  if (IsSkipped()) return;
  platsim::TransferServer& transfer = platform_->Transfer();
  auto openPlayback = [&](size_t nth) {
    std::string id;
    EXPECT_TRUE(platform_->Logic().SendPlaybackRequest(CameraId(0)));
    EXPECT_TRUE(transfer.WaitForPlaybackRegistration(milliseconds(10000), &id, nth));
    EXPECT_TRUE(transfer.QueryRecords(id, "2024-03-10 00:00:00", "2024-03-11 23:59:59"));
    EXPECT_TRUE(transfer.WaitForMessage(id, 4, milliseconds(10000)));
    EXPECT_TRUE(transfer.PlaybackStart(id));
    return id;
  };
  const int fds = agent_.OpenFds();
  const std::string first = openPlayback(1);
  ASSERT_TRUE(transfer.WaitForFrames(first, 10, milliseconds(15000)));
  device_->Restart(milliseconds(1000));
  // The listed camera's live stream is restarted once the agent is through
  // to the device again.
  EXPECT_TRUE(agent_.WaitForOutput("LocalSDK: device back, restarting", milliseconds(15000)));
  EXPECT_TRUE(agent_.Running());
  transfer.PlaybackStop(first);
  transfer.CloseSession(first);

  const std::string second = openPlayback(2);
  EXPECT_TRUE(transfer.WaitForFrames(second, 10, milliseconds(15000)));
  transfer.PlaybackStop(second);
  transfer.CloseSession(second);
  ExpectHealthy(fds + 1, "device restart during playback");  // the playback connection may stay open
}

// A flood of discovery probes (and junk datagrams) on the private network:
// each is answered or ignored, memory and descriptors stay put.
TEST_F(FaultTest, DiscoveryProbeFlood) {
  StartWithCameras(1);
  if (IsSkipped()) return;
  if (!privateNetwork_) GTEST_SKIP() << "discovery answers by broadcast: only inside a private network";
  const int fds = agent_.OpenFds();
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(48000);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string probe = "XIBPAQ * ZXKBVEW";
  const std::string junk(1400, '\xff');
  for (int i = 0; i < 3000; ++i) {
    const std::string& d = i % 3 == 2 ? junk : probe;
    sendto(sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (i % 200 == 199) std::this_thread::sleep_for(milliseconds(10));
  }
  close(sock);
  std::this_thread::sleep_for(milliseconds(500));
  ExpectHealthy(fds, "discovery flood");
  ASSERT_TRUE(platform_->Transfer().StartStream(CameraId(0)));
  EXPECT_TRUE(platform_->Transfer().WaitForFrames(CameraId(0), 10, milliseconds(10000)));
}

}  // namespace
