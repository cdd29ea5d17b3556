// The playback manager against the device simulator: a recorded file is
// opened, cut into frames, acknowledged message by message and ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "PlayBackManage/PlayBackManager.h"
#include "PlayBackManage/PlayBackWire.h"
#include "devsim/DeviceSim.h"
#include "support/Eventually.h"

namespace {

// Totals shared between the manager's callback thread and the test thread; every field is read or
// written under lock.
struct Recorder {
  std::mutex lock;
  int frames = 0;
  int keyFrames = 0;
  int keyFramesWithStartCode = 0;
  int ends = 0;
};

// Counts only video frames. A key frame counts as starting with a start code when it is longer
// than four bytes and begins 00 00 00 01; both simulator formats are expected to produce that.
int OnFrame(RealPlayHandle, H264_FRAME_INFO* frame, void* user) {
  Recorder* r = static_cast<Recorder*>(user);
  std::lock_guard<std::mutex> g(r->lock);
  if (frame->type != kFrameTypeVideo) return 0;
  ++r->frames;
  if (frame->subtype == kVideoIFrame) {
    ++r->keyFrames;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(frame->pcontent);
    if (frame->framelen > 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) ++r->keyFramesWithStartCode;
  }
  return 0;
}

// The end callback; the test waits until this count reaches one.
int OnEnd(void*, void* user) {
  Recorder* r = static_cast<Recorder*>(user);
  std::lock_guard<std::mutex> g(r->lock);
  ++r->ends;
  return 0;
}

// Each test runs once per simulator frame format, and the suite below names each run after its
// format.
class PlayBackDevsimTest : public ::testing::TestWithParam<devsim::FrameFormat> {};

TEST_P(PlayBackDevsimTest, PlaysARecordingToItsEnd) {
  char tmpl[] = "/tmp/camlink-pbsim-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  devsim::Options opts;
  opts.dir = tmpl;
  opts.format = GetParam();
  opts.mainClip = CAMLINK_TEST_DATA_DIR "/clip_1920x1080.h264";
  opts.subClip = CAMLINK_TEST_DATA_DIR "/clip_640x360.h264";
  opts.defaultRecordings = false;
  opts.minChunk = 512;  // the format is detected on the first message
  opts.maxChunk = 8192;
  devsim::DeviceSim sim(opts);
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  devsim::Recording rec;
  rec.channel = 0;
  rec.start = devsim::DateTime{2024, 3, 1, 10, 0, 0};
  rec.end = devsim::DateTime{2024, 3, 1, 10, 0, 2};  // 50 frames, key frames at 0 and 25
  rec.clip = 1;
  sim.SetRecordings({rec});

  Recorder r;
  {
    // The manager lives in its own scope, so it is destroyed before the final counts are checked.
    CPlayBackManager manager(tmpl);
    manager.SetAnswerTimeout(5000);
    ASSERT_EQ(1, manager.Start(2));
    std::vector<uint8_t> file(playback::kRequestLen, 0);
    playback::SetWord(file.data(), 1, 1);  // the device's first recording
    void* handle = nullptr;
    // The same Recorder serves as user data for both the frame and the end callbacks. The handle
    // is kept for the stop call below.
    ASSERT_EQ(0, manager.GetFileByName(file.data(), OnFrame, &r, OnEnd, &r, &handle, 2));
    ASSERT_TRUE(Eventually(
        [&] {
          std::lock_guard<std::mutex> g(r.lock);
          return r.ends == 1;
        },
        20000));
    // The wait is for one acknowledgement more than the number of data messages, so the
    // simulator's stats have settled before they are read.
    ASSERT_TRUE(Eventually([&] { return sim.Playback().acks == sim.Playback().dataMessages + 1; }));
    // Once the file has ended, the handle no longer names an open request.
    EXPECT_EQ(playback::kErrNoRequest, manager.StopPlayBack(handle));
  }
  std::lock_guard<std::mutex> g(r.lock);
  EXPECT_EQ(50, r.frames);
  EXPECT_EQ(2, r.keyFrames);
  EXPECT_EQ(2, r.keyFramesWithStartCode);
  EXPECT_EQ(1, r.ends);
  const devsim::PlaybackStats stats = sim.Playback();
  EXPECT_EQ(1u, stats.opens);
  EXPECT_EQ(1u, stats.endOfFiles);
  // More than one data message shows that the recording was split across several messages.
  EXPECT_GT(stats.dataMessages, 1u);
  sim.Stop();
  rmdir(tmpl);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlayBackDevsimTest,
                         ::testing::Values(devsim::FrameFormat::kStartCode, devsim::FrameFormat::kTqav),
                         [](const ::testing::TestParamInfo<devsim::FrameFormat>& param) {
                           // Test names get the suffix StartCode or Tqav.
                           return param.param == devsim::FrameFormat::kStartCode ? "StartCode" : "Tqav";
                         });

}  // namespace
