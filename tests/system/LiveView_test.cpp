#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "SystemHelpers.h"

using namespace systest;

namespace {

struct DeviceKind {
  const char* name;
  const char* devId;  // 17 characters fill the device's field without a terminator
  devsim::FrameFormat format;
  devsim::InfoLayout layout;
  int generation;
  // The 10 s channel check is waited for in one row per generation of the
  // channel-information answer, not in every row: it adds seconds to each.
  bool waitsForChannelCheck;
};

// Every frame format, record layout and generation at least once, each of
// them against both values of the others somewhere in the table; identifiers
// of 14 characters (with a terminator) and of 17 (filling the field) in both
// record layouts.
const DeviceKind kDeviceKinds[] = {
    {"StartCode172Gen1", "LIVE-SC-172-G1", devsim::FrameFormat::kStartCode, devsim::InfoLayout::k172, 1,
     true},
    {"Tqav140Gen1", "LIVE-TQ-140-GEN1Z", devsim::FrameFormat::kTqav, devsim::InfoLayout::k140, 1, false},
    {"StartCode140Gen2", "LIVE-SC-140-G2", devsim::FrameFormat::kStartCode, devsim::InfoLayout::k140, 2,
     false},
    {"Tqav172Gen2", "LIVE-TQ-172-GEN2Z", devsim::FrameFormat::kTqav, devsim::InfoLayout::k172, 2, true},
};

void PrintTo(const DeviceKind& kind, std::ostream* os) {
  *os << kind.name;
}

class LiveView : public CameraSystemTest, public ::testing::WithParamInterface<DeviceKind> {};

}  // namespace

// Two channels relayed to two transfer servers: each camera registers and is
// reported active, a viewer start asks the device for a key frame, the first
// packet is that key frame with the clip's size, and the relayed stream
// decodes cleanly. The device kinds differ in how their identity and frames
// are written; the agent must read all of them the same way.
TEST_P(LiveView, TwoChannelsRelayDecodableVideo) {
  const DeviceKind& kind = GetParam();
  deviceOptions_.format = kind.format;
  deviceOptions_.identity.layout = kind.layout;
  deviceOptions_.identity.generation = kind.generation;
  deviceOptions_.identity.devId = kind.devId;
  // Two viewed channels; channel 2, listed but not viewed, is a digital
  // channel whose state the agent checks (and whose stream it restarts).
  const CameraSpec cams[] = {{0, "live-0", 0}, {1, "live-1", 1}};
  const CameraSpec digital{2, "live-2", 0};
  BringUp({cams[0], cams[1], digital});
  if (IsSkipped() || HasFatalFailure()) return;
  device_->SetChannelKind(digital.index, 2);
  device_->SetDigitalChannelState(digital.index, 4);
  EXPECT_EQ(login_.msg.params["devId"], deviceOptions_.identity.devId);

  for (const CameraSpec& cam : cams) {
    SCOPED_TRACE(cam.cameraId);
    WaitCameraUp(cam);
    if (HasFatalFailure()) return;
    // Registered with the fixed password and the camera id, nothing relayed yet.
    bool found = false;
    for (const platsim::Registration& r : platform_->Transfer(cam.transfer).Registrations()) {
      if (r.sxtId != cam.cameraId) continue;
      found = true;
      EXPECT_EQ(r.pwd, "407253");
      EXPECT_FALSE(r.playback);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(platform_->Transfer(cam.transfer).Stats(cam.cameraId).videoFrames, 0u);
  }

  for (const CameraSpec& cam : cams) {
    SCOPED_TRACE(cam.cameraId);
    const size_t before = device_->Requests().size();  // the log is never cleared here
    ASSERT_TRUE(platform_->Transfer(cam.transfer).StartStream(cam.cameraId));
    devsim::Request force;
    ASSERT_TRUE(WaitForRequestWhere(
        *device_, 1597,
        [&](const devsim::Request& r) { return r.index >= before && Word(r.payload, 0) == cam.index; }, 5000,
        &force));
    EXPECT_EQ(Word(force.payload, 4), 1);  // level 4 streams from the sub stream
    ASSERT_TRUE(platform_->Transfer(cam.transfer).WaitForFrames(cam.cameraId, 60, seconds(15)));
    platsim::StreamStats s = platform_->Transfer(cam.transfer).Stats(cam.cameraId);
    EXPECT_TRUE(s.firstFrameKey);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 360);
    EXPECT_EQ(s.spsWidth, 640);
    EXPECT_EQ(s.spsHeight, 360);
    EXPECT_EQ(s.headerFrameRate, 25);
    EXPECT_GE(s.keyFrames, 2u);
    EXPECT_EQ(s.headerErrors, 0u) << (s.errorSamples.empty() ? "" : s.errorSamples[0]);
    EXPECT_EQ(s.wrongKind, 0u);
    EXPECT_EQ(s.keyFlagMismatches, 0u);
    // Frame-number gaps are allowed: a frame that finds no free send buffer
    // on a loaded machine is dropped and the relay resumes at a key frame.
    EXPECT_EQ(s.frameNoRepeats, 0u);
    EXPECT_EQ(s.firstFrameNo, 1u);
  }

  // Stopping one viewer stops its relay; the other one goes on.
  ASSERT_TRUE(platform_->Transfer(0).StopStream("live-0"));
  const uint64_t other = platform_->Transfer(1).Stats("live-1").videoFrames;
  ExpectRelayStops(cams[0]);
  EXPECT_GT(platform_->Transfer(1).Stats("live-1").videoFrames, other + 5);

  // The files are checked once nothing is written to them any more.
  ASSERT_TRUE(platform_->Transfer(1).StopStream("live-1"));
  ExpectRelayStops(cams[1]);
  ExpectDecodes("live-0", 0);
  ExpectDecodes("live-1", 1);

  if (!GetParam().waitsForChannelCheck) {
    EXPECT_TRUE(agent_.Running());
    return;
  }
  // The channel check (every 10 s) reads the channel kinds in the device's
  // generation and the digital channel's state; state 4 restarts that
  // channel's stream.
  ASSERT_TRUE(agent_.WaitForOutput("pInfo.chnstate = 4 channelnum = 2", seconds(20)));
  EXPECT_GE(ControlRequests(*device_, 2564).size(), 1u);
  EXPECT_EQ(CountOccurrences(agent_.Output(), "pInfo.chnstate"),
            CountOccurrences(agent_.Output(), "pInfo.chnstate = 4 channelnum = 2"));  // only the digital one
  EXPECT_TRUE(WaitForRequestWhere(
      *device_, 1010,
      [&](const devsim::Request&) { return ForChannel(device_->RequestsWithId(1010), 2).size() >= 2; },
      10000));
  EXPECT_EQ(ForChannel(ControlRequests(*device_, 1012), 2).size(), 1u);
  for (const CameraSpec& cam : cams) {
    EXPECT_EQ(ForChannel(ControlRequests(*device_, 1010), cam.index).size(), 1u) << cam.cameraId;
    EXPECT_TRUE(ForChannel(ControlRequests(*device_, 1012), cam.index).empty()) << cam.cameraId;
  }
  EXPECT_TRUE(agent_.Running());
}

INSTANTIATE_TEST_SUITE_P(DeviceKinds, LiveView, ::testing::ValuesIn(kDeviceKinds),
                         [](const ::testing::TestParamInfo<DeviceKind>& p) { return p.param.name; });
