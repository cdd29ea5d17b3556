// A short run of the whole system captured on the namespace's loopback and
// read back with tshark and the camlink_platform dissector: every segment
// that carries data belongs to a decoded packet, nothing is flagged, and the
// fields show what the platform simulator received: the camera's
// registration, each live and recorded frame's header, the playback answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "SystemHelpers.h"
#include "platsim/Wire.h"
#include "support/Tshark.h"

using namespace systest;

namespace {

const CameraSpec kCam{0, "cap-cam", 0};

// One video packet's header fields, as text in tshark's -T fields form.
struct FrameFields {
  std::string frameNo, size, key, width, height, rate, recTime;
  bool operator==(const FrameFields& o) const {
    return frameNo == o.frameNo && size == o.size && key == o.key && width == o.width && height == o.height &&
           rate == o.rate && recTime == o.recTime;
  }
};

std::ostream& operator<<(std::ostream& os, const FrameFields& f) {
  return os << "{frame " << f.frameNo << ", size " << f.size << ", key " << f.key << ", " << f.width << "x"
            << f.height << " @" << f.rate << (f.recTime.empty() ? "" : ", " + f.recTime) << "}";
}

std::string Two(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

class PlatformCapture : public CameraSystemTest {
 protected:
  void SetUp() override {
    CameraSystemTest::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    if (!tshark::Available(&why)) GTEST_SKIP() << why;
    if (!privateNetwork_) GTEST_SKIP() << "capturing needs a private network namespace (run as root)";
    dumpcap_path_ = PathOf("dumpcap");
    if (dumpcap_path_.empty()) GTEST_SKIP() << "dumpcap is not installed (it comes with tshark)";
    // An Ethernet-sized MTU, as on the camera's network, where frames span
    // several segments. (Without `ip` the run keeps loopback's large MTU.)
    if (std::system("ip link set lo mtu 1500 2>/dev/null") != 0) std::printf("loopback MTU left as it is\n");
    script_ = tshark::DissectorDir() + "/camlink_platform.lua";
    ASSERT_TRUE(std::filesystem::exists(script_)) << "build the camlink_dissectors target";
    capture_ = workDir_ + "/platform.pcapng";
  }

  // Every video packet the transfer server read, per session, in order.
  void Record(const std::string& sxtId, const uint8_t* payload, size_t len) {
    platsim::MediaHeader h;
    std::string error;
    if (!platsim::DecodeMediaPayload(payload, len, &h, &error) || h.kind == platsim::kKindAudio) return;
    FrameFields f{std::to_string(h.frameNo),
                  std::to_string(h.mediaLen),
                  h.key ? "1" : "0",
                  std::to_string(h.width),
                  std::to_string(h.height),
                  std::to_string(h.frameRate),
                  ""};
    if (h.kind == platsim::kKindRecorded) {
      const platsim::RecordTime& t = h.recordTime;
      f.recTime = std::to_string(t.year) + "-" + Two(t.month) + "-" + Two(t.day) + " " + Two(t.hour) + ":" +
                  Two(t.minute) + ":" + Two(t.second);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    seen_[sxtId].push_back(f);
  }

  // The video packets tshark shows on connections of the role, in order.
  std::vector<FrameFields> Shown(const std::string& role) {
    const auto rows = tshark::Fields(
        capture_, script_, "camlink.role == \"" + role + "\" && camlink.media.frame_no",
        {"camlink.media.frame_no", "camlink.media.size", "camlink.media.key", "camlink.media.width",
         "camlink.media.height", "camlink.media.rate", "camlink.media.rec_time"},
        {"-2", "-o", "tcp.try_heuristic_first:TRUE"});
    std::vector<FrameFields> out;
    for (const auto& r : rows) {
      std::vector<std::vector<std::string>> cols;
      for (const std::string& c : r) cols.push_back(tshark::Split(c, ','));
      for (size_t i = 0; i < cols[0].size(); ++i) {
        auto at = [&](size_t c) { return i < cols[c].size() ? cols[c][i] : std::string("?"); };
        out.push_back({at(0), at(1), at(2), at(3), at(4), at(5), cols[6][0].empty() ? "" : at(6)});
      }
    }
    return out;
  }

  std::vector<std::vector<std::string>> Fields(const std::string& filter,
                                               const std::vector<std::string>& fields) {
    return tshark::Fields(capture_, script_, filter, fields, {"-2", "-o", "tcp.try_heuristic_first:TRUE"});
  }

  // The program's path as the shell finds it; empty when it is not there.
  static std::string PathOf(const std::string& program) {
    std::string path;
    if (FILE* p = popen(("command -v " + program + " 2>/dev/null").c_str(), "r")) {
      char buf[512];
      if (std::fgets(buf, sizeof(buf), p)) path = buf;
      pclose(p);
    }
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    return path;
  }

  std::string script_, capture_, dumpcap_path_;
  AgentProcess dumpcap_;
  std::mutex mutex_;
  std::map<std::string, std::vector<FrameFields>> seen_;
};

TEST_F(PlatformCapture, TsharkDecodesARunOfLiveViewAndPlayback) {
  ASSERT_TRUE(dumpcap_.Start({dumpcap_path_, "-i", "lo", "-w", capture_}, workDir_ + "/dumpcap.log"));
  ASSERT_TRUE(dumpcap_.WaitForOutput("Capturing on", std::chrono::seconds(15))) << dumpcap_.Output();

  deviceOptions_.defaultRecordings = false;
  BringUp({kCam});
  if (IsSkipped() || HasFatalFailure()) return;
  device_->SetRecordings(
      {devsim::Recording{kCam.index, {2024, 3, 10, 10, 0, 0}, {2024, 3, 10, 10, 2, 0}, 1}});
  for (size_t i = 0; i < platform_->TransferCount(); ++i)
    platform_->Transfer(i).SetMediaHook(
        [this](const std::string& sxtId, const uint8_t* p, size_t n) { Record(sxtId, p, n); });
  WaitCameraUp(kCam);
  if (HasFatalFailure()) return;
  platsim::TransferServer& transfer = platform_->Transfer(kCam.transfer);

  // Live view up to the third key frame, then stopped.
  ASSERT_TRUE(transfer.StartStream(kCam.cameraId));
  ASSERT_TRUE(transfer.WaitForKeyFrames(kCam.cameraId, 3, seconds(20)));
  ASSERT_TRUE(transfer.StopStream(kCam.cameraId));
  ExpectRelayStops(kCam);

  // A playback: the request is answered, the session registers, finds the
  // recording and plays a while.
  ASSERT_TRUE(platform_->Logic().SendPlaybackRequest(kCam.cameraId));
  platsim::Received answer;
  ASSERT_TRUE(platform_->Logic().WaitForPlaybackAnswer(kCam.cameraId, seconds(10), &answer));
  const std::string playBackId = answer.msg.params["playBackId"];
  ASSERT_TRUE(transfer.WaitForRegistration(playBackId, seconds(10))) << playBackId;
  ASSERT_TRUE(transfer.PlaybackStart(playBackId));
  ASSERT_TRUE(transfer.QueryRecords(playBackId, "2024-03-10 00:00:00", "2024-03-10 23:59:59"));
  ASSERT_TRUE(transfer.WaitForMessage(playBackId, 4, seconds(30)));
  ASSERT_TRUE(transfer.WaitForFrames(playBackId, 10, seconds(15)));
  ASSERT_TRUE(transfer.PlaybackStop(playBackId));
  ExpectRelayStops(playBackId, kCam.transfer);

  agent_.Stop();
  dumpcap_.Stop();
  std::map<std::string, std::vector<FrameFields>> seen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seen = seen_;
  }

  // Nothing malformed or flagged as an error.
  const tshark::Result damage = tshark::Run(
      capture_, script_, {"-2", "-o", "tcp.try_heuristic_first:TRUE", "-Y", tshark::kDamageFilter});
  EXPECT_EQ(damage.status, 0) << damage.output;
  EXPECT_EQ(damage.output.find("TCP"), std::string::npos) << damage.output;
  EXPECT_EQ(damage.output.find("camlink"), std::string::npos) << damage.output;

  // Every segment with data is ours: decoded here, or part of a packet decoded later.
  const auto stray = Fields("tcp.len > 0 && !camlink && !tcp.reassembled_in", {"frame.number", "tcp.stream"});
  EXPECT_TRUE(stray.empty()) << stray.size() << " data segments not decoded, first frame " << stray[0][0];
  const auto all = Fields("camlink", {"frame.number"});
  EXPECT_GT(all.size(), 20u);

  // The agent's login and the camera's registration.
  const auto login =
      Fields("camlink.msg_name == \"login\"", {"camlink.role", "camlink.msg_type", "camlink.p.devId"});
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(login[0][0], "logic");
  EXPECT_EQ(login[0][1], "1");
  EXPECT_EQ(login[0][2], login_.msg.params["devId"]);
  const auto reg = Fields("camlink.role == \"camera\" && camlink.msg_name == \"register\"",
                          {"camlink.msg_type", "camlink.p.SxtId", "camlink.p.PWD", "camlink.direction"});
  ASSERT_FALSE(reg.empty());
  EXPECT_EQ(reg[0][0], "1");
  EXPECT_EQ(reg[0][1], kCam.cameraId);
  EXPECT_EQ(reg[0][2], "407253");
  EXPECT_EQ(reg[0][3], "camlink -> platform");
  const auto start = Fields("camlink.role == \"camera\" && camlink.msg_name == \"start stream\"",
                            {"camlink.msg_type", "camlink.direction"});
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(start[0][0], "2");
  EXPECT_EQ(start[0][1], "platform -> camlink");

  // The playback answer on the logic connection.
  const auto pb = Fields("camlink.role == \"logic\" && camlink.msg_name == \"playback answer\"",
                         {"camlink.msg_type", "camlink.p.status", "camlink.p.playBackId",
                          "camlink.p.cameraId", "camlink.p.msgType"});
  ASSERT_FALSE(pb.empty());
  EXPECT_EQ(pb[0], (std::vector<std::string>{"16", "1", playBackId, kCam.cameraId, "Playback"}));

  // Every live and recorded frame header, field by field, in order.
  const std::vector<FrameFields> live = Shown("camera");
  ASSERT_FALSE(seen[kCam.cameraId].empty());
  EXPECT_EQ(live, seen[kCam.cameraId]);
  size_t keys = 0;
  for (const FrameFields& f : live) keys += f.key == "1";
  EXPECT_GE(keys, 3u);
  const std::vector<FrameFields> recorded = Shown("playback");
  ASSERT_FALSE(seen[playBackId].empty());
  EXPECT_EQ(recorded, seen[playBackId]);
}

}  // namespace
