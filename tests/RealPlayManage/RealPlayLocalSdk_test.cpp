// The live stream manager behind the LocalSDK client, fed by the device
// simulator: the client starts the device stream for the first consumer only,
// frames reach every consumer from an I-frame on, and the last one to leave
// stops the device stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSDKManage/MediaSinks.h"
#include "RealPlayManage/RealPlayManager.h"
#include "devsim/DeviceSim.h"
#include "support/Eventually.h"

namespace {

struct Viewer {
  std::mutex lock;
  std::vector<int> subtypes;
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return subtypes.size();
  }
  int First() {
    std::lock_guard<std::mutex> g(lock);
    return subtypes.empty() ? -1 : subtypes.front();
  }
};

int OnLive(RealPlayHandle, H264_FRAME_INFO* frame, void* user) {
  if (frame->type != kFrameTypeVideo) return 0;
  Viewer* v = static_cast<Viewer*>(user);
  std::lock_guard<std::mutex> g(v->lock);
  v->subtypes.push_back(frame->subtype);
  return 0;
}

TEST(RealPlayLocalSdk, ConsumersShareOneDeviceStream) {
  char tmpl[] = "/tmp/camlink-live-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  devsim::Options opts;
  opts.dir = tmpl;
  opts.mainClip = CAMLINK_TEST_DATA_DIR "/clip_1920x1080.h264";
  opts.subClip = CAMLINK_TEST_DATA_DIR "/clip_640x360.h264";
  opts.paceFps = 200;
  opts.minChunk = 256;
  devsim::DeviceSim sim(opts);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;

  CRealPlayManager live;
  LocalSdkBindLiveStreamSink(&live);
  {
    CLocalSDKManager sdk;
    sdk.SetDeviceDir(tmpl);
    sdk.SetWaitLimit(3000);
    ASSERT_EQ(1, sdk.Start());
    LOCALSDK_DEVICE_INFO_V2 info;
    ASSERT_EQ(0, sdk.GetDevInfo(&info));  // starts the live manager

    Viewer a, b;
    RealPlayHandle ha = REALPLAY_NO_HANDLE, hb = REALPLAY_NO_HANDLE;
    ASSERT_EQ(0, sdk.StartRealPlay(1, 1, OnLive, &a, &ha));
    ASSERT_TRUE(Eventually([&] { return a.Count() >= 10; }));
    ASSERT_EQ(0, sdk.StartRealPlay(1, 1, OnLive, &b, &hb));
    EXPECT_EQ(ha, hb);
    EXPECT_EQ(1u, sim.CountRequests(1010));  // the second consumer sent nothing
    ASSERT_TRUE(Eventually([&] { return b.Count() >= 30; }));
    EXPECT_EQ(kVideoIFrame, a.First());
    EXPECT_EQ(kVideoIFrame, b.First());

    EXPECT_EQ(0, sdk.StopRealPlay(ha, OnLive, &a));
    EXPECT_EQ(0u, sim.CountRequests(1012));
    EXPECT_EQ(0, sdk.StopRealPlay(hb, OnLive, &b));
    EXPECT_TRUE(sim.WaitForRequest(1012, std::chrono::milliseconds(3000)));
    const std::vector<devsim::Request> stops = sim.RequestsWithId(1012);
    ASSERT_EQ(1u, stops.size());
    EXPECT_EQ(1, stops[0].channel);
    EXPECT_EQ(1, stops[0].stream);
    sdk.Stop();
  }
  LocalSdkBindLiveStreamSink(nullptr);
  live.Stop();
  sim.Stop();
  rmdir(tmpl);
}

}  // namespace
