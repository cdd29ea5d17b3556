// Live streams against a device application that fails: it restarts, drops
// its connections, answers a start late or not at all, sends garbage or
// corrupt headers in the middle of a stream. The LocalSDK client and the live
// stream manager must bring every open stream back by themselves, keep
// serving the others, and hold no more descriptors than before.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSDKManage/MediaSinks.h"
#include "RealPlayManage/RealPlayManager.h"
#include "devsim/DeviceSim.h"
#include "support/AgentProcess.h"
#include "support/Eventually.h"

namespace {

using std::chrono::milliseconds;

struct Viewer {
  std::mutex lock;
  size_t frames = 0;
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return frames;
  }
};

int OnLive(RealPlayHandle, H264_FRAME_INFO* frame, void* user) {
  if (frame->type != kFrameTypeVideo) return 0;
  Viewer* v = static_cast<Viewer*>(user);
  std::lock_guard<std::mutex> g(v->lock);
  ++v->frames;
  return 0;
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

class LiveRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/camlink-restart-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    devsim::Options opts;
    opts.dir = dir_;
    opts.mainClip = CAMLINK_TEST_DATA_DIR "/clip_1920x1080.h264";
    opts.subClip = CAMLINK_TEST_DATA_DIR "/clip_640x360.h264";
    opts.paceFps = 100;
    opts.minChunk = 256;
    sim_.reset(new devsim::DeviceSim(opts));
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    LocalSdkBindLiveStreamSink(&live_);
    sdk_.reset(new CLocalSDKManager());
    sdk_->SetDeviceDir(dir_);
    sdk_->SetWaitLimit(1500);
    ASSERT_EQ(1, sdk_->Start());
    LOCALSDK_DEVICE_INFO_V2 info;
    ASSERT_EQ(0, sdk_->GetDevInfo(&info));
  }

  void TearDown() override {
    if (sdk_) sdk_->Stop();
    sdk_.reset();
    LocalSdkBindLiveStreamSink(nullptr);
    live_.Stop();
    if (sim_) sim_->Stop();
    sim_.reset();
    rmdir(dir_.c_str());
  }

  // Opens the sub stream of each channel for its viewer and waits for frames.
  void OpenStreams(std::vector<Viewer>& viewers, std::vector<RealPlayHandle>& handles) {
    handles.assign(viewers.size(), REALPLAY_NO_HANDLE);
    for (size_t ch = 0; ch < viewers.size(); ++ch) {
      ASSERT_EQ(0, sdk_->StartRealPlay(static_cast<int>(ch), 1, OnLive, &viewers[ch], &handles[ch]));
    }
    for (Viewer& v : viewers) ASSERT_TRUE(Eventually([&] { return v.Count() >= 10; }, 10000));
  }

  // Every viewer gets at least `more` frames beyond what it had.
  static bool FramesResume(std::vector<Viewer>& viewers, size_t more, int timeoutMs) {
    std::vector<size_t> before;
    for (Viewer& v : viewers) before.push_back(v.Count());
    return Eventually(
        [&] {
          for (size_t i = 0; i < viewers.size(); ++i) {
            if (viewers[i].Count() < before[i] + more) return false;
          }
          return true;
        },
        timeoutMs);
  }

  std::string dir_;
  // Outlive the live stream manager's thread, which calls them until TearDown.
  std::vector<Viewer> viewers_ = std::vector<Viewer>(2);
  std::unique_ptr<devsim::DeviceSim> sim_;
  CRealPlayManager live_;
  std::unique_ptr<CLocalSDKManager> sdk_;
};

struct DeviceFault {
  const char* name;
  std::function<void(devsim::DeviceSim&)> apply;
};

void PrintTo(const DeviceFault& fault, std::ostream* os) {
  *os << fault.name;
}

class DeviceComesBackTest : public LiveRestartTest, public ::testing::WithParamInterface<DeviceFault> {};

// The device application goes away and comes back while two channels
// stream: without any caller doing anything, the channel connections are
// reopened, one start request per open stream is sent again, and frames
// resume on both; the descriptors are what they were.
TEST_P(DeviceComesBackTest, FramesResumeOnEveryOpenChannel) {
  std::vector<Viewer>& viewers = viewers_;
  std::vector<RealPlayHandle> handles;
  OpenStreams(viewers, handles);
  const int fdsBefore = OpenDescriptors();

  sim_->ClearRequests();
  testing::internal::CaptureStdout();
  GetParam().apply(*sim_);
  const bool restarted = sim_->WaitForRequest(1010, milliseconds(15000), nullptr, 2);
  const bool resumed = FramesResume(viewers, 30, 15000);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(resumed);
  EXPECT_NE(std::string::npos, out.find("LocalSDK: device back, restarting 2 live streams\n")) << out;

  std::vector<std::pair<int, int>> started;
  for (const devsim::Request& r : sim_->RequestsWithId(1010)) started.emplace_back(r.channel, r.stream);
  EXPECT_NE(started.end(), std::find(started.begin(), started.end(), std::make_pair(0, 1)));
  EXPECT_NE(started.end(), std::find(started.begin(), started.end(), std::make_pair(1, 1)));
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == fdsBefore; }, 5000))
      << OpenDescriptors() << " open, " << fdsBefore << " before";

  // The streams are still the callers' own: stopping them works as ever.
  EXPECT_EQ(0, sdk_->StopRealPlay(handles[0], OnLive, &viewers[0]));
  EXPECT_EQ(0, sdk_->StopRealPlay(handles[1], OnLive, &viewers[1]));
  EXPECT_EQ(2u, sim_->CountRequests(1012));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceComesBackTest,
    ::testing::Values(DeviceFault{"Restart", [](devsim::DeviceSim& d) { d.Restart(milliseconds(700)); }},
                      DeviceFault{"DropConnections", [](devsim::DeviceSim& d) { d.DropConnections(); }},
                      // The first start after the restart goes unanswered: asked again.
                      DeviceFault{"RestartFirstStartUnanswered",
                                  [](devsim::DeviceSim& d) {
                                    d.SetFault(1010, devsim::Fault::kNoAnswer, 1);
                                    d.Restart(milliseconds(300));
                                  }},
                      // Answers come later than the caller waits.
                      DeviceFault{"RestartSlowAnswers",
                                  [](devsim::DeviceSim& d) {
                                    d.SetSlowDelay(milliseconds(2500));
                                    d.SetFault(1010, devsim::Fault::kSlow, 1);
                                    d.Restart(milliseconds(300));
                                  }}),
    [](const ::testing::TestParamInfo<DeviceFault>& p) { return std::string(p.param.name); });

// A device that restarts while no stream is open needs nothing started; the
// next request reconnects by itself.
TEST_F(LiveRestartTest, RestartWithoutOpenStreamsStartsNothing) {
  sim_->ClearRequests();
  testing::internal::CaptureStdout();
  sim_->Restart(milliseconds(300));
  usleep(1500 * 1000);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, out.find("device back"));
  EXPECT_EQ(0u, sim_->CountRequests(1010));
  uint8_t net[144] = {};
  EXPECT_TRUE(Eventually([&] { return sdk_->GetNetworkSetting(net) == 0; }, 10000));
}

// Garbage and corrupt headers in the middle of a stream cost a few frames of
// that channel only; the connection stays and nothing is restarted.
TEST_F(LiveRestartTest, GarbageAndCorruptHeadersMidStream) {
  std::vector<Viewer>& viewers = viewers_;
  std::vector<RealPlayHandle> handles;
  OpenStreams(viewers, handles);
  sim_->ClearRequests();
  for (int round = 0; round < 5; ++round) {
    sim_->SendGarbage(0, 3000);
    sim_->SendCorruptLiveHeader(0);
    sim_->SendGarbage(-1, 700);  // the control connection too
    usleep(50 * 1000);
  }
  EXPECT_TRUE(FramesResume(viewers, 30, 10000));
  EXPECT_EQ(0u, sim_->CountRequests(1010));
  uint8_t net[144] = {};
  EXPECT_EQ(0, sdk_->GetNetworkSetting(net));
}

}  // namespace
