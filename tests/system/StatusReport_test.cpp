#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "SystemHelpers.h"

using namespace systest;

namespace {

// One line of the report: its kind and its key=value pairs.
struct ReportLine {
  std::string kind;
  std::map<std::string, std::string> fields;
};

// The last whole block in the agent's output, or empty when there is none.
// Fails the test when a line between the block's first and last line is not
// one of the report's own: another thread's line would have landed inside.
std::vector<ReportLine> LastBlock(const std::string& output) {
  const size_t begin = output.rfind("camlink status uptime_s=");
  if (begin == std::string::npos) return {};
  const size_t end = output.find("camlink status end\n", begin);
  if (end == std::string::npos) return {};
  std::vector<ReportLine> block;
  std::istringstream lines(output.substr(begin, end - begin));
  for (std::string text; std::getline(lines, text);) {
    std::istringstream words(text);
    ReportLine line;
    words >> line.kind;
    if (line.kind == "camlink") {
      std::string second;
      words >> second;
      line.kind += " " + second;
    }
    EXPECT_TRUE(line.kind == "camlink status" || line.kind == "logic" || line.kind == "camera" ||
                line.kind == "playback")
        << "foreign line inside the status block: " << text;
    for (std::string pair; words >> pair;) {
      const size_t eq = pair.find('=');
      EXPECT_NE(eq, std::string::npos) << "not key=value: " << pair << " in " << text;
      if (eq != std::string::npos) line.fields[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    block.push_back(line);
  }
  return block;
}

const ReportLine* Find(const std::vector<ReportLine>& block, const std::string& kind,
                       const std::string& id = std::string()) {
  for (const ReportLine& line : block) {
    if (line.kind != kind) continue;
    auto it = line.fields.find("id");
    if (id.empty() || (it != line.fields.end() && it->second == id)) return &line;
  }
  return nullptr;
}

uint64_t Num(const ReportLine& line, const char* key) {
  auto it = line.fields.find(key);
  EXPECT_NE(it, line.fields.end()) << key;
  return it == line.fields.end() ? 0 : std::stoull(it->second);
}

class StatusReport : public CameraSystemTest {
 protected:
  // Asks the agent for a report and waits for the count-th block.
  std::vector<ReportLine> Ask(int count) {
    EXPECT_EQ(kill(agent_.pid(), SIGUSR1), 0);
    EXPECT_TRUE(agent_.WaitForOutput("camlink status end", seconds(10), count));
    return LastBlock(agent_.Output());
  }
};

}  // namespace

// While one camera relays to a viewer and another plays back a recording,
// SIGUSR1 makes the agent print one block that agrees with what the platform
// received, and the agent goes on as before.
TEST_F(StatusReport, SignalPrintsOneBlockThatMatchesWhatThePlatformReceived) {
  deviceOptions_.defaultRecordings = false;
  const CameraSpec live{0, "status-live", 0};
  const CameraSpec rec{1, "status-rec", 0};
  BringUp({live, rec});
  if (IsSkipped() || HasFatalFailure()) return;
  devsim::Recording file;
  file.channel = rec.index;
  file.start = devsim::DateTime{2024, 3, 11, 9, 0, 0};
  file.end = devsim::DateTime{2024, 3, 11, 9, 5, 0};
  device_->SetRecordings({file});
  WaitCameraUp(live);
  WaitCameraUp(rec);
  if (HasFatalFailure()) return;

  platsim::TransferServer& transfer = platform_->Transfer(0);
  ASSERT_TRUE(transfer.StartStream(live.cameraId));
  ASSERT_TRUE(transfer.WaitForFrames(live.cameraId, 75, seconds(15)));

  ASSERT_TRUE(platform_->Logic().SendPlaybackRequest(rec.cameraId));
  platsim::Received answer;
  ASSERT_TRUE(platform_->Logic().WaitForPlaybackAnswer(rec.cameraId, seconds(10), &answer));
  const std::string playbackId = answer.msg.params["playBackId"];
  ASSERT_EQ(playbackId.rfind("bak", 0), 0u) << playbackId;
  std::string registered;
  ASSERT_TRUE(transfer.WaitForPlaybackRegistration(seconds(10), &registered));
  ASSERT_TRUE(transfer.PlaybackStart(playbackId));
  ASSERT_TRUE(transfer.QueryRecords(playbackId, "2024-03-11 00:00:00", "2024-03-11 23:59:59"));
  ASSERT_TRUE(transfer.WaitForFrames(playbackId, 20, seconds(15)));
  ASSERT_TRUE(transfer.Pause(playbackId));
  // The pause has reached the agent once the playback's frames stop.
  ExpectRelayStops(playbackId, 0);

  const platsim::StreamStats before = transfer.Stats(live.cameraId);
  std::vector<ReportLine> block = Ask(1);
  const platsim::StreamStats after = transfer.Stats(live.cameraId);
  ASSERT_FALSE(block.empty()) << agent_.Output();

  const ReportLine* head = Find(block, "camlink status");
  ASSERT_NE(head, nullptr);
  EXPECT_GT(Num(*head, "rss_kib"), 0u);
  EXPECT_GT(Num(*head, "threads"), 2u);
  EXPECT_EQ(head->fields.at("localsdk"), "ready");
  // The handshake, device information, channel kinds, viewer start and more.
  EXPECT_GE(Num(*head, "requests"), 5u);
  EXPECT_LE(Num(*head, "requests"), ControlRequests(*device_).size());
  EXPECT_EQ(Num(*head, "timeouts"), 0u);
  EXPECT_EQ(Num(*head, "device_restarts"), 0u);
  EXPECT_EQ(Num(*head, "live_drops"), 0u);

  const ReportLine* logic = Find(block, "logic");
  ASSERT_NE(logic, nullptr);
  EXPECT_EQ(logic->fields.at("state"), "connected");
  EXPECT_EQ(logic->fields.at("server"), "127.0.0.1:" + std::to_string(platform_->LogicPort()));
  EXPECT_EQ(Num(*logic, "logins"), 1u);
  EXPECT_EQ(Num(*logic, "reconnects"), 0u);

  // The agent counts a frame once it is queued, the platform once it has
  // read it: they differ by what is in flight, a second of video at most.
  const ReportLine* cam = Find(block, "camera", live.cameraId);
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->fields.at("viewer"), "on");
  EXPECT_EQ(cam->fields.at("connected"), "yes");
  EXPECT_EQ(Num(*cam, "channel"), 0u);
  EXPECT_EQ(Num(*cam, "quality"), 4u);
  EXPECT_GE(Num(*cam, "frames"), before.videoFrames);
  EXPECT_LE(Num(*cam, "frames"), after.videoFrames + 25);
  EXPECT_GE(Num(*cam, "key_frames"), before.keyFrames);
  EXPECT_LE(Num(*cam, "key_frames"), after.keyFrames + 1);
  EXPECT_EQ(Num(*cam, "reconnects"), 0u);
  EXPECT_LT(Num(*cam, "key_frame_age_ms"), 5000u);
  EXPECT_EQ(cam->fields.at("transfer"), "127.0.0.1:" + std::to_string(platform_->TransferPort(0)));

  const ReportLine* idle = Find(block, "camera", rec.cameraId);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->fields.at("viewer"), "off");
  EXPECT_EQ(Num(*idle, "frames"), 0u);

  // The paused playback: every frame it queued has arrived by now.
  const ReportLine* pb = Find(block, "playback", playbackId.substr(3));
  ASSERT_NE(pb, nullptr) << agent_.Output();
  EXPECT_EQ(Num(*pb, "channel"), 1u);
  EXPECT_EQ(pb->fields.at("paused"), "yes");
  EXPECT_EQ(pb->fields.at("speed"), "1");
  EXPECT_EQ(Num(*pb, "frames"), transfer.Stats(playbackId).videoFrames);
  EXPECT_NE(pb->fields.at("file"), "-");

  // A second request gives a second block; the relay never stopped.
  EXPECT_FALSE(Ask(2).empty());
  EXPECT_TRUE(agent_.Running());
  EXPECT_TRUE(transfer.WaitForFrames(live.cameraId, after.videoFrames + 10, seconds(10)));
}
