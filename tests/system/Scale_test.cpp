#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SystemHelpers.h"

using namespace systest;

// A recorder with every channel of the second protocol generation (channel
// tables 0..63) listed and viewed at once: each camera registers, each relay
// starts at a key frame and each relayed stream decodes cleanly.
TEST_F(CameraSystemTest, SixtyFourChannelsRegisterAndRelayDecodableVideo) {
  constexpr int kChannels = 64;
  deviceOptions_.identity.generation = 2;
  deviceOptions_.identity.channelCount = kChannels;
  deviceOptions_.defaultRecordings = false;  // nothing here plays back
  std::vector<CameraSpec> cams;
  for (int i = 0; i < kChannels; ++i) cams.push_back({i, "ch" + std::to_string(i), 0});
  BringUp(cams);
  if (IsSkipped() || HasFatalFailure()) return;
  platsim::TransferServer& viewer = platform_->Transfer(0);
  for (const CameraSpec& cam : cams) {
    ASSERT_TRUE(viewer.WaitForRegistration(cam.cameraId, seconds(60))) << cam.cameraId << " did not register";
  }
  for (const CameraSpec& cam : cams) ASSERT_TRUE(viewer.StartStream(cam.cameraId)) << cam.cameraId;
  // A second of video on every channel, beginning with a key frame.
  for (const CameraSpec& cam : cams) {
    ASSERT_TRUE(viewer.WaitForFrames(cam.cameraId, 25, seconds(60))) << cam.cameraId;
    const platsim::StreamStats s = viewer.Stats(cam.cameraId);
    EXPECT_TRUE(s.firstFrameKey) << cam.cameraId;
    EXPECT_EQ(s.headerErrors, 0u) << cam.cameraId;
    EXPECT_EQ(s.frameNoRepeats, 0u) << cam.cameraId;
  }
  for (const CameraSpec& cam : cams) ASSERT_TRUE(viewer.StopStream(cam.cameraId)) << cam.cameraId;
  // The files are checked once nothing is written to them any more.
  auto total = [&] {
    uint64_t frames = 0;
    for (const CameraSpec& cam : cams) frames += viewer.Stats(cam.cameraId).videoFrames;
    return frames;
  };
  uint64_t last = total();
  ASSERT_TRUE(Eventually(
      [&] {
        std::this_thread::sleep_for(milliseconds(300));
        const uint64_t now = total();
        const bool same = now == last;
        last = now;
        return same;
      },
      10000))
      << "relays kept running after the viewers stopped";
  for (const CameraSpec& cam : cams) ExpectDecodes(cam.cameraId);
}
