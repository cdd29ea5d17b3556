#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "SystemHelpers.h"

using namespace systest;

namespace {

const CameraSpec kCam{1, "cmd-cam", 0};
// Far more video packets than a test relays.
constexpr size_t kFrameLogLimit = 100000;

std::string Numbers(const std::vector<platsim::FrameRecord>& frames, size_t from) {
  std::string out;
  for (size_t i = from; i < frames.size() && i < from + 40; ++i)
    out += std::to_string(frames[i].frameNo) + (frames[i].key ? "k " : " ");
  return out;
}

// Requests of the control socket that concern the camera's channel: live
// start and stop name it in the header, the others in their first word.
std::vector<devsim::Request> ChannelRequests(const devsim::DeviceSim& device, int channel) {
  std::vector<devsim::Request> out;
  for (const devsim::Request& r : ControlRequests(device)) {
    bool inHeader = r.id == 1010 || r.id == 1012 || r.id == 1054 || r.id == 1056;
    if (inHeader ? r.channel == channel : (r.id == 1597 && Word(r.payload, 0) == channel)) out.push_back(r);
  }
  return out;
}

// Control requests other than the periodic channel check (2564, 1066).
std::vector<devsim::Request> CommandRequests(const devsim::DeviceSim& device) {
  std::vector<devsim::Request> out;
  for (const devsim::Request& r : ControlRequests(device))
    if (r.id != 2564 && r.id != 1066) out.push_back(r);
  return out;
}

class CameraCommands : public CameraSystemTest {
 protected:
  // One camera with a viewer that has started its stream.
  void SetUpViewer() {
    BringUp({kCam});
    if (IsSkipped() || HasFatalFailure()) return;
    WaitCameraUp(kCam);
    if (HasFatalFailure()) return;
    Viewer().SetFrameLog(kFrameLogLimit);
    ASSERT_TRUE(Viewer().StartStream(kCam.cameraId));
    ASSERT_TRUE(Viewer().WaitForKeyFrames(kCam.cameraId, 1, seconds(10)));
  }
  platsim::TransferServer& Viewer() { return platform_->Transfer(kCam.transfer); }
};

}  // namespace

// Each quality level stops the device stream, writes that level's encoder
// words, reopens the level's stream and forces a key frame; the viewer gets
// the answer with the new level and frames of the stream's picture size,
// numbered from 1 again and starting at a key frame. An invalid level leaves
// the stream stopped and answers the old level.
TEST_F(CameraCommands, QualityLevelsSwitchStreamsAndEncoderWords) {
  SetUpViewer();
  if (IsSkipped() || HasFatalFailure()) return;

  struct Level {
    const char* value;
    int stream;
    std::map<int, int32_t> words;  // encoder words the level writes
    int width, height;
  };
  const Level levels[] = {
      {"4", 1, {{0, 1}, {4, 1}, {8, 1}, {48, 0}, {52, 3}, {56, 10}, {60, 240}}, 640, 360},
      {"1", 0, {{0, 1}, {4, 1}, {8, 1}, {20, 1}, {24, 5}, {28, 15}, {32, 640}}, 1920, 1080},
      {"5", 1, {{48, 0}, {52, 1}, {56, 8}, {60, 120}}, 640, 360},
      {"2", 0, {{20, 1}, {24, 4}, {28, 12}, {32, 400}}, 1920, 1080},
      {"3", 0, {{24, 3}, {28, 12}, {32, 320}}, 1920, 1080},
  };
  size_t answers = 0;
  for (const Level& level : levels) {
    SCOPED_TRACE(std::string("level ") + level.value);
    device_->ClearRequests();
    const std::vector<platsim::FrameRecord> before = Viewer().FrameLog(kCam.cameraId);
    ASSERT_FALSE(before.empty());
    const uint32_t lastBefore = before.back().frameNo;
    ASSERT_TRUE(Viewer().SetQuality(kCam.cameraId, level.value));
    platsim::Received answer;
    ASSERT_TRUE(Viewer().WaitForMessage(kCam.cameraId, 16, seconds(15), &answer, ++answers));
    EXPECT_EQ(answer.msg.params, (platsim::Params{{"ViedoQP", level.value}}));
    ASSERT_TRUE(device_->WaitForRequest(1597, seconds(5)));

    std::vector<devsim::Request> mine = ChannelRequests(*device_, kCam.index);
    ASSERT_EQ(Ids(mine), (std::vector<uint16_t>{1012, 1054, 1010, 1056, 1597}));
    EXPECT_EQ(mine[2].stream, level.stream);
    EXPECT_EQ(mine[3].payload.size(), 68u);
    for (const auto& w : level.words) EXPECT_EQ(Word(mine[3].payload, size_t(w.first)), w.second) << w.first;
    EXPECT_EQ(Word(mine[4].payload, 4), level.stream);
    EXPECT_EQ(device_->VideoEncoder(kCam.index), mine[3].payload);

    EXPECT_TRUE(WaitStats(
        kCam,
        [&](const platsim::StreamStats& s) {
          return s.width == level.width && s.height == level.height && s.spsWidth == level.width &&
                 s.spsHeight == level.height;
        },
        10000))
        << Viewer().Stats(kCam.cameraId).width;
    const uint64_t frames = Viewer().Stats(kCam.cameraId).videoFrames;
    EXPECT_TRUE(Viewer().WaitForFrames(kCam.cameraId, frames + 10, seconds(10)));

    // The reopened stream is numbered afresh: after the last packets of the
    // old stream (still in flight when the command came), the first packet of
    // the new one is a key frame numbered 1, and the numbers only grow after it.
    const std::vector<platsim::FrameRecord> after = Viewer().FrameLog(kCam.cameraId);
    size_t restart = before.size();
    while (restart < after.size() && after[restart].frameNo > lastBefore) ++restart;
    ASSERT_LT(restart, after.size()) << "numbering never restarted; last before the change " << lastBefore
                                     << ", after it: " << Numbers(after, before.size());
    EXPECT_EQ(after[restart].frameNo, 1u) << Numbers(after, before.size());
    EXPECT_TRUE(after[restart].key) << Numbers(after, before.size());
    EXPECT_EQ(after[restart].width, level.width);
    for (size_t i = restart + 1; i < after.size(); ++i)
      ASSERT_GT(after[i].frameNo, after[i - 1].frameNo) << Numbers(after, restart);
  }
  EXPECT_EQ(Viewer().Stats(kCam.cameraId).headerErrors, 0u);

  // Outside 1-5: the stream is stopped and stays stopped; the answer keeps 3.
  device_->ClearRequests();
  ASSERT_TRUE(Viewer().SetQuality(kCam.cameraId, "6"));
  platsim::Received answer;
  ASSERT_TRUE(Viewer().WaitForMessage(kCam.cameraId, 16, seconds(15), &answer, ++answers));
  EXPECT_EQ(answer.msg.params["ViedoQP"], "3");
  EXPECT_EQ(Ids(ChannelRequests(*device_, kCam.index)), (std::vector<uint16_t>{1012}));
  ExpectRelayStops(kCam);
  ExpectDecodes(kCam.cameraId);
}

// The transfer server drops the camera's connection while video flows (as it
// does over a packet it cannot take). The agent comes back on a new
// connection, registers there first, asks the device for a key frame, and the
// first video packet of the new connection is a key frame: the new server
// could not decode inter frames of a picture it never saw.
TEST_F(CameraCommands, DroppedTransferConnectionResumesAtAKeyFrameAfterTheRegistration) {
  SetUpViewer();
  if (IsSkipped() || HasFatalFailure()) return;

  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("drop " + std::to_string(round));
    // Somewhere inside a picture group: the clip has one key frame a second.
    const uint64_t frames = Viewer().Stats(kCam.cameraId).videoFrames;
    ASSERT_TRUE(Viewer().WaitForFrames(kCam.cameraId, frames + 7 * round, seconds(10)));
    const size_t registrations = Viewer().Registrations().size();
    device_->ClearRequests();
    ASSERT_TRUE(Viewer().CloseSession(kCam.cameraId));
    ASSERT_TRUE(Viewer().WaitForRegistration(kCam.cameraId, seconds(15), round + 1));
    const std::vector<platsim::Registration> regs = Viewer().Registrations();
    ASSERT_GT(regs.size(), registrations);
    const int conn = regs.back().connId;
    const uint64_t now = Viewer().Stats(kCam.cameraId).videoFrames;
    ASSERT_TRUE(Viewer().WaitForFrames(kCam.cameraId, now + 10, seconds(10)));

    const std::vector<platsim::FrameRecord> log = Viewer().FrameLog(kCam.cameraId);
    size_t first = 0;
    while (first < log.size() && log[first].connId != conn) ++first;
    ASSERT_LT(first, log.size());
    EXPECT_TRUE(log[first].key) << "first packet on the new connection: " << Numbers(log, first);
    // Media before a registration would have reached no session.
    EXPECT_EQ(Viewer().UnregisteredPackets(), 0u);
    devsim::Request force;
    ASSERT_TRUE(device_->WaitForRequest(1597, seconds(5), &force)) << "no key frame asked of the device";
    EXPECT_EQ(Word(force.payload, 0), kCam.index);
  }
  EXPECT_EQ(Viewer().Stats(kCam.cameraId).headerErrors, 0u);
  EXPECT_TRUE(agent_.Running());
}

// Pan-tilt-zoom moves for a moment with the mapped device code and stops;
// commands without a code send nothing. The capability answer and a set-time
// command (which this device ignores) take no device request.
TEST_F(CameraCommands, PtzCapabilityAndTime) {
  SetUpViewer();
  if (IsSkipped() || HasFatalFailure()) return;

  struct Press {
    const char* command;
    int code;  // -1: nothing reaches the device
  };
  const Press presses[] = {{"1", 2}, {"11", -1}, {"5", 10}, {"0", -1}, {"10", 14}, {"x", -1}, {"7", 12}};
  device_->ClearRequests();
  std::vector<int> expected;
  for (const Press& p : presses) {
    ASSERT_TRUE(Viewer().Ptz(kCam.cameraId, p.command));
    if (p.code >= 0) expected.push_back(p.code);
  }
  ASSERT_TRUE(device_->WaitForRequest(1042, seconds(15), nullptr, expected.size() * 2));
  std::this_thread::sleep_for(milliseconds(500));  // nothing more may follow
  std::vector<devsim::Request> ptz = ControlRequests(*device_, 1042);
  ASSERT_EQ(ptz.size(), expected.size() * 2);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    for (int stop : {0, 1}) {
      const devsim::Request& r = ptz[i * 2 + size_t(stop)];
      EXPECT_EQ(r.channel, kCam.index);
      ASSERT_EQ(r.payload.size(), 20u);
      EXPECT_EQ(Word(r.payload, 0), expected[i]);
      EXPECT_EQ(Word(r.payload, 4), 2);
      EXPECT_EQ(Word(r.payload, 8), 2);
      EXPECT_EQ(Word(r.payload, 12), 0);
      EXPECT_EQ(Word(r.payload, 16), stop);
    }
  }
  EXPECT_EQ(CommandRequests(*device_).size(), ptz.size());

  device_->ClearRequests();
  ASSERT_TRUE(Viewer().SetTime(kCam.cameraId, "2024-05-06 07:08:09"));
  ASSERT_TRUE(Viewer().QueryCapability(kCam.cameraId));
  platsim::Received caps;
  ASSERT_TRUE(Viewer().WaitForMessage(kCam.cameraId, 17, seconds(10), &caps));
  EXPECT_TRUE(caps.canonical) << caps.text;
  EXPECT_EQ(caps.msg.params, (platsim::Params{{"Audio", "0"},
                                              {"EnableQP", "1"},
                                              {"PTZ", "1"},
                                              {"SetTime", "1"},
                                              {"Speak", "0"},
                                              {"ViedoQP", "4"},
                                              {"status", "1"}}));
  EXPECT_TRUE(CommandRequests(*device_).empty());

  // Types 10 and 12 are answered with status "1" and nothing else.
  for (int type : {10, 12}) {
    ASSERT_TRUE(Viewer().SendCommand(kCam.cameraId, platsim::Message{type, {}}));
    platsim::Received r;
    ASSERT_TRUE(Viewer().WaitForMessage(kCam.cameraId, type, seconds(10), &r));
    EXPECT_EQ(r.msg.params, (platsim::Params{{"status", "1"}}));
  }
  // The relay went on through all of it.
  const uint64_t frames = Viewer().Stats(kCam.cameraId).videoFrames;
  EXPECT_TRUE(Viewer().WaitForFrames(kCam.cameraId, frames + 10, seconds(10)));
}
