#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "SystemHelpers.h"

using namespace systest;

namespace {

const CameraSpec kCam{1, "pb-cam", 0};

std::tuple<int, int, int, int, int, int> Fields(const platsim::RecordTime& t) {
  return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second);
}
std::tuple<int, int, int, int, int, int> Fields(const devsim::DateTime& t) {
  return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

struct PlaybackFormat {
  const char* name;
  devsim::FrameFormat format;
};

void PrintTo(const PlaybackFormat& f, std::ostream* os) {
  *os << f.name;
}

class Playback : public CameraSystemTest, public ::testing::WithParamInterface<PlaybackFormat> {};

}  // namespace

// A viewer's playback end to end: the platform's request is answered with a
// playback id under which the agent registers on the camera's transfer
// server; record queries are answered with the device's intervals per day
// (or the failure texts); recorded frames carry the recording's time; pause
// holds them, resume lets them go on; speed commands answer the new factor; a
// seek jumps to the moment asked; the end of one file opens the next, and the
// end of the last one ends the flow. The viewer's end closes the session.
TEST_P(Playback, PlaysRecordingsWithQueryPauseSpeedSeekAndEnd) {
  deviceOptions_.defaultRecordings = false;
  deviceOptions_.format = GetParam().format;
  // Each file's format is recognised on its first data message; one too short
  // to show a whole frame header is dropped by design, and with it the first
  // pictures. Messages stay random in size but never that short here.
  deviceOptions_.minChunk = 64;
  BringUp({kCam});
  if (IsSkipped() || HasFatalFailure()) return;

  // File A crosses midnight and is long enough to seek in; file B is short.
  devsim::Recording a;
  a.channel = kCam.index;
  a.start = devsim::DateTime{2024, 3, 10, 23, 58, 58};
  a.end = devsim::DateTime{2024, 3, 11, 0, 1, 0};
  devsim::Recording b = a;
  b.start = devsim::DateTime{2024, 3, 11, 9, 30, 58};
  b.end = devsim::DateTime{2024, 3, 11, 9, 31, 1};
  devsim::Recording other = a;  // another channel's recording stays out of the answer
  other.channel = 0;
  other.start = devsim::DateTime{2024, 3, 11, 12, 0, 0};
  other.end = devsim::DateTime{2024, 3, 11, 12, 5, 0};
  device_->SetRecordings({a, other, b});

  WaitCameraUp(kCam);
  if (HasFatalFailure()) return;
  platsim::TransferServer& viewer = platform_->Transfer(kCam.transfer);

  // The request on the logic server is answered with its own params plus
  // status "1" and the playback id, under which the agent registers.
  ASSERT_TRUE(platform_->Logic().SendPlaybackRequest(kCam.cameraId));
  platsim::Received answer;
  ASSERT_TRUE(platform_->Logic().WaitForPlaybackAnswer(kCam.cameraId, seconds(10), &answer));
  EXPECT_EQ(answer.msg.type, 16);
  EXPECT_EQ(answer.msg.params["status"], "1");
  EXPECT_EQ(answer.msg.params["msgType"], "Playback");
  const std::string id = answer.msg.params["playBackId"];
  ASSERT_EQ(id.rfind("bak", 0), 0u) << id;
  ASSERT_GT(id.size(), 3u);
  EXPECT_EQ(id.find_first_not_of("0123456789", 3), std::string::npos) << id;
  std::string registered;
  ASSERT_TRUE(viewer.WaitForPlaybackRegistration(seconds(10), &registered));
  EXPECT_EQ(registered, id);
  for (const platsim::Registration& r : viewer.Registrations()) {
    if (r.sxtId == id) {
      EXPECT_EQ(r.pwd, "407253");
    }
  }

  ASSERT_TRUE(viewer.PlaybackStart(id));

  // Queries that fail: a malformed time and a range without recordings.
  struct FailedQuery {
    const char* start;
    const char* stop;
    const char* errorMsg;  // GBK bytes
  };
  const FailedQuery failures[] = {
      {"2024-3-10 00:00:00", "2024-03-11 23:59:59", "\xCA\xB1\xBC\xE4\xB4\xED\xCE\xF3"},
      {"2023-01-01 00:00:00", "2023-01-02 23:59:59", "\xCB\xD1\xCB\xF7\xCA\xA7\xB0\xDC"},
  };
  size_t answers = 0;
  for (const FailedQuery& f : failures) {
    SCOPED_TRACE(f.start);
    ASSERT_TRUE(viewer.QueryRecords(id, f.start, f.stop));
    platsim::Received r;
    ASSERT_TRUE(viewer.WaitForMessage(id, 4, seconds(30), &r, ++answers));
    EXPECT_EQ(r.msg.params, (platsim::Params{{"errorMsg", f.errorMsg}, {"status", "0"}}));
  }

  // The query over both days: every day with its intervals in minutes.
  device_->ClearRequests();
  ASSERT_TRUE(viewer.QueryRecords(id, "2024-03-10 00:00:00", "2024-03-11 23:59:59"));
  platsim::Received query;
  ASSERT_TRUE(viewer.WaitForMessage(id, 4, seconds(30), &query, ++answers));
  EXPECT_EQ(query.msg.params,
            (platsim::Params{
                {"data", "2024-03-10;2024-03-11;"}, {"status", "1"}, {"time", "1438-1439|;0-1|570-571|;"}}));
  std::vector<devsim::Request> search = ControlRequests(*device_, 1020);
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(Word(search[0].payload, 0), kCam.index);

  // Frames from the first file's start, with its recording time. (Until the
  // second key frame the start-code parser labels inter frames with its
  // default size; the picture size is checked after it.)
  ASSERT_TRUE(viewer.WaitForFrames(id, 35, seconds(15)));
  platsim::StreamStats s = viewer.Stats(id);
  EXPECT_TRUE(s.playback);
  EXPECT_TRUE(s.firstFrameKey);
  EXPECT_GE(s.keyFrames, 2u);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 360);
  EXPECT_EQ(s.headerFrameRate, 25);
  EXPECT_EQ(Fields(s.firstRecordTime), Fields(a.start));
  EXPECT_EQ(s.wrongKind, 0u);
  EXPECT_EQ(s.headerErrors, 0u) << (s.errorSamples.empty() ? "" : s.errorSamples[0]);
  EXPECT_EQ(s.keyFlagMismatches, 0u);

  // Pause holds the frames; resume lets them go on.
  ASSERT_TRUE(viewer.Pause(id));
  ExpectRelayStops(id, kCam.transfer);
  const uint64_t paused = viewer.Stats(id).videoFrames;
  ASSERT_TRUE(viewer.Resume(id));
  EXPECT_TRUE(viewer.WaitForFrames(id, paused + 10, seconds(10)));

  // Speed commands answer the new pace factor.
  struct SpeedStep {
    bool faster;
    const char* speed;
  };
  const SpeedStep steps[] = {
      {true, "0.500000"}, {true, "0.250000"}, {false, "0.500000"}, {false, "1.000000"}};
  size_t faster = 0, slower = 0;
  for (const SpeedStep& step : steps) {
    SCOPED_TRACE(step.speed);
    ASSERT_TRUE(step.faster ? viewer.SpeedUp(id) : viewer.SlowDown(id));
    const int type = step.faster ? 5 : 6;
    platsim::Received r;
    ASSERT_TRUE(viewer.WaitForMessage(id, type, seconds(10), &r, step.faster ? ++faster : ++slower));
    EXPECT_EQ(r.msg.params, (platsim::Params{{"speed", step.speed}, {"status", "1"}}));
  }

  // A moment outside every file changes nothing; one inside file A jumps there.
  ASSERT_TRUE(viewer.Seek(id, "2024-03-12 08:00:00"));
  EXPECT_TRUE(agent_.WaitForOutput("no find recodrFile", seconds(10)));
  ASSERT_TRUE(viewer.Seek(id, "2024-03-11 00:00:58"));
  EXPECT_TRUE(WaitStats(
      id, kCam.transfer,
      [](const platsim::StreamStats& st) {
        return st.lastRecordTime.day == 11 && st.lastRecordTime.hour == 0 && st.lastRecordTime.minute == 0 &&
               st.lastRecordTime.second >= 58;
      },
      10000))
      << "no frame of the sought moment";
  EXPECT_GE(device_->Playback().seeks, 1u);

  // The end of file A opens file B; its frames carry B's time.
  EXPECT_TRUE(agent_.WaitForOutput("EndCallBack index:0!!!", seconds(15)));
  EXPECT_TRUE(WaitStats(
      id, kCam.transfer,
      [](const platsim::StreamStats& st) {
        return st.lastRecordTime.day == 11 && st.lastRecordTime.hour == 9 && st.lastRecordTime.minute == 30 &&
               st.lastRecordTime.second >= 58;
      },
      10000))
      << "no frame of the second file";
  // After the last file nothing more is played.
  EXPECT_TRUE(agent_.WaitForOutput("EndCallBack index:1!!!", seconds(15)));
  ExpectRelayStops(id, kCam.transfer);
  s = viewer.Stats(id);
  EXPECT_EQ(s.lastRecordTime.hour, 9);
  EXPECT_LE(std::make_tuple(s.lastRecordTime.minute, s.lastRecordTime.second), std::make_tuple(31, 0));
  EXPECT_GE(device_->Playback().endOfFiles, 2u);
  EXPECT_EQ(s.headerErrors, 0u);
  EXPECT_EQ(CountOccurrences(agent_.Output(), "EndCallBack index:2!!!"), 0);

  // The viewer's end: the session reports it and is closed.
  ASSERT_TRUE(viewer.PlaybackStop(id));
  EXPECT_TRUE(agent_.WaitForOutput("ClosePlayBack", seconds(10)));
  EXPECT_TRUE(viewer.WaitForDisconnect(id, seconds(10)));
  ExpectDecodes(id, kCam.transfer);
  EXPECT_TRUE(agent_.Running());
}

INSTANTIATE_TEST_SUITE_P(Formats, Playback,
                         ::testing::Values(PlaybackFormat{"StartCode", devsim::FrameFormat::kStartCode},
                                           PlaybackFormat{"Tqav", devsim::FrameFormat::kTqav}),
                         [](const ::testing::TestParamInfo<PlaybackFormat>& p) { return p.param.name; });
