// A real exchange between the LocalSDK client and the device simulator,
// recorded through a relay with the pcapng writer, then read with tshark and
// the camlink_localsdk dissector: every message is shown by its catalogue
// name, on the right socket and in the right direction, with the header
// fields the relay saw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSdkTap.h"
#include "devsim/DeviceSim.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/Tshark.h"

namespace {

using D = probe::PcapngWriter::Direction;

// Accepts every live stream and counts the media messages it is handed.
class CountingLiveSink : public ILiveStreamSink {
 public:
  bool Start(int) override { return true; }
  bool Stop() override { return true; }
  // Callback registration is refused, so only AddStream hands out handles and the sink only ever
  // sees streams.
  bool AddCallback(int, int, RealPlayDataCallback, void*, RealPlayHandle*) override { return false; }
  bool AddStream(int channel, int stream, RealPlayDataCallback, void*, RealPlayHandle* handle) override {
    *handle = channel * 8 + stream;
    return true;
  }
  int RemoveCallback(RealPlayHandle handle, RealPlayDataCallback, void*, int* channel, int* stream) override {
    *channel = static_cast<int>(handle / 8);
    *stream = static_cast<int>(handle % 8);
    return 1;
  }
  // The bytes are ignored; each call counts as one media message.
  void InsertDataToQueue(char*, int) override { ++messages; }
  int GetQueueSize() override { return 0; }
  // Atomic, so an increment on one thread and a read on another do not race.
  std::atomic<int> messages{0};
};

class LocalSdkCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Without tshark the whole capture check cannot run, so the test is skipped with tshark's own
    // reason rather than failed.
    if (!tshark::Available(&why)) GTEST_SKIP() << why;
    script_ = tshark::DissectorDir() + "/camlink_localsdk.lua";
    // The dissector script needs this generated table beside it; the message names the build step
    // that makes it.
    ASSERT_TRUE(std::filesystem::exists(tshark::DissectorDir() + "/camlink_localsdk_ids.lua"))
        << "the generated id table is missing: build the camlink_dissectors target";
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    // Device and tap get separate directories so the tap can listen on the very socket names the
    // device uses without the two colliding.
    std::filesystem::create_directories(root_ + "/device");
    std::filesystem::create_directories(root_ + "/tap");
    capture_ = root_ + "/localsdk.pcapng";
    // The sink is a fixture member, so TearDown unbinds it before the fixture is destroyed.
    LocalSdkBindLiveStreamSink(&sink_);
  }
  void TearDown() override { LocalSdkBindLiveStreamSink(nullptr); }

  TempDir dir_{"localsdk-capture"};
  std::string root_, capture_, script_;
  CountingLiveSink sink_;
};

// The dissector's direction field is compared as the enum's integer value.
std::string DirectionText(D d) {
  return std::to_string(static_cast<int>(d));
}

TEST_F(LocalSdkCapture, TsharkShowsEveryMessageByNameSocketAndDirection) {
  devsim::Options options;
  options.dir = root_ + "/device";
  // Two channels, so the device offers channel sockets beside the control socket.
  options.identity.channelCount = 2;
  devsim::DeviceSim device(options);
  std::string error;
  ASSERT_TRUE(device.Start(&error)) << error;

  // The tap listens on these names under its own directory and connects each client to the same
  // name under the device directory.
  LocalSdkTap tap(root_ + "/tap", root_ + "/device",
                  {".localsdk", ".localsdk1", ".localsdk2", ".localsdkplayback"});
  ASSERT_TRUE(tap.Start(capture_, &error)) << error;

  {
    CLocalSDKManager manager;
    // The client is pointed at the tap, not the device, so all of its traffic passes the relay and
    // is recorded.
    manager.SetDeviceDir(root_ + "/tap");
    manager.SetWaitLimit(5000);
    ASSERT_EQ(manager.Start(), 1);
    LOCALSDK_DEVICE_INFO_V2 info{};
    EXPECT_EQ(manager.GetDevInfo(&info), 0);
    // A refused request too, so a device result other than 0 is shown.
    char password[64] = "nobody";
    // Wrong password: the one request the device refuses, counted again at the end.
    EXPECT_NE(manager.GetPassWord(password), 0);
    std::strcpy(password, "admin");
    EXPECT_EQ(manager.GetPassWord(password), 0);
    alignas(8) uint8_t workState[1024] = {};
    EXPECT_EQ(manager.GetWorkState(workState), 0);

    RealPlayHandle handle = REALPLAY_NO_HANDLE;
    ASSERT_EQ(manager.StartRealPlay(0, 1, nullptr, nullptr, &handle), 0);
    // Channel 0's live data arrives on the socket named .localsdk1; five messages with id 1014 are
    // awaited for up to 10000.
    EXPECT_TRUE(Eventually([&] { return tap.CountOn(".localsdk1", 1014) >= 5; }, 10000))
        << "no live data on the channel socket";
    EXPECT_EQ(manager.StopRealPlay(handle, nullptr, nullptr), 0);
    // The manager is stopped and destroyed inside this block, so the client closes its connections
    // before the tap stops.
    manager.Stop();
  }
  // Stop joins the relay thread and closes the capture; tshark reads the file only after this.
  ASSERT_TRUE(tap.Stop()) << tap.Error();
  device.Stop();

  const std::vector<TappedMessage> sent = tap.Messages();
  ASSERT_FALSE(sent.empty());

  // Nothing malformed, no expert error.
  const tshark::Result damage = tshark::Run(capture_, script_, {"-Y", tshark::kDamageFilter});
  EXPECT_EQ(damage.status, 0) << damage.output;
  EXPECT_EQ(damage.output.find("LocalSDK"), std::string::npos) << damage.output;

  // Every message, in order, as the relay saw it.
  const auto rows =
      tshark::Fields(capture_, script_, "",
                     {"camlink_localsdk.socket", "camlink_localsdk.direction", "camlink_localsdk.msg_id",
                      "camlink_localsdk.msg_name", "camlink_localsdk.sequence", "camlink_localsdk.channel",
                      "camlink_localsdk.stream", "camlink_localsdk.result", "camlink_localsdk.data_len",
                      "camlink_localsdk.head_flag", "frame.interface_name"});
  // One tshark row per recorded message, in the same order, so row i is compared with sent[i].
  ASSERT_EQ(rows.size(), sent.size());
  std::map<uint16_t, std::string> shown;
  size_t refused = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const TappedMessage& m = sent[i];
    SCOPED_TRACE("frame " + std::to_string(i + 1) + " id " + std::to_string(m.head.MsgId));
    EXPECT_EQ(r[0], m.socket);
    // The writer makes one interface per socket name, so the interface name must match the socket
    // too.
    EXPECT_EQ(r[10], m.socket);
    EXPECT_EQ(r[1], DirectionText(m.direction));
    EXPECT_EQ(r[2], std::to_string(m.head.MsgId));
    // The dissector falls back to a name starting with "id " for an id missing from its catalogue.
    EXPECT_NE(r[3].rfind("id ", 0), 0u) << "an id the catalogue does not name: " << r[3];
    EXPECT_EQ(r[4], std::to_string(m.head.Sequence));
    EXPECT_EQ(r[5], std::to_string(m.head.Channel));
    EXPECT_EQ(r[6], std::to_string(m.head.Stream));
    EXPECT_EQ(r[7], std::to_string(m.head.Result));
    EXPECT_EQ(r[8], std::to_string(m.head.DataLen));
    // Every well-formed message carries this head flag; the damage test shows a different one
    // being flagged.
    EXPECT_EQ(r[9], "0xff");
    shown[m.head.MsgId] = r[3];
    // Only the "nobody" password answer should carry a non-zero result.
    refused += m.head.Result != 0;
  }
  EXPECT_EQ(refused, 1u) << "the refused password request";

  // The exchange's requests and answers by their catalogue names.
  const std::map<uint16_t, std::string> expected = {
      {1003, "Handshake"},     {1004, "HandshakeAck"},
      {1001, "GetDevInfo"},    {1002, "GetDevInfo answer"},
      {2690, "GetPassWord"},   {2691, "GetPassWord answer"},
      {1060, "GetWorkState"},  {1061, "GetWorkState answer"},
      {1010, "StartRealPlay"}, {1011, "StartRealPlay answer"},
      {1014, "LiveData"},      {1012, "StopRealPlay"},
  };
  // operator[] yields an empty name for an id that never appeared, so a missing message fails here
  // too.
  for (const auto& [id, name] : expected) EXPECT_EQ(shown[id], name) << "id " << id;

  // Requests go out on the control socket, live data comes in on channel 1's.
  for (const TappedMessage& m : sent) {
    if (m.head.MsgId == 1014) {
      EXPECT_EQ(m.socket, ".localsdk1");
      EXPECT_EQ(m.direction, D::kInbound);
    }
    if (m.head.MsgId == 1001 || m.head.MsgId == 1010) {
      EXPECT_EQ(m.socket, ".localsdk");
      EXPECT_EQ(m.direction, D::kOutbound);
    }
  }
}

// The damage check above must be able to fail: a message whose head flag is
// wrong, and one cut short, are flagged.
TEST_F(LocalSdkCapture, DamagedMessagesAreFlagged) {
  probe::PcapngWriter w;
  ASSERT_TRUE(w.Open(capture_)) << w.Error();
  uint8_t good[LOCALSDK_HEAD_LEN + 4];
  LocalSdkEncodeHeader(LocalSdkRequestHeader(1001, 4, 0, 7), good);
  uint8_t badFlag[LOCALSDK_HEAD_LEN + 4];
  std::memcpy(badFlag, good, sizeof(good));
  // Changing the first byte breaks the head flag while the rest of the header stays valid.
  badFlag[0] = 0xFE;
  ASSERT_TRUE(w.Write(".localsdk", D::kOutbound, 1, good, sizeof(good)));
  ASSERT_TRUE(w.Write(".localsdk", D::kOutbound, 2, badFlag, sizeof(badFlag)));
  // One byte short of the length its header declares, so the message is cut.
  ASSERT_TRUE(w.Write(".localsdk", D::kInbound, 3, good, sizeof(good) - 1));
  ASSERT_TRUE(w.Close()) << w.Error();

  const auto rows = tshark::Fields(capture_, script_, tshark::kDamageFilter, {"frame.number"});
  std::vector<std::string> frames;
  for (const auto& r : rows) frames.push_back(r[0]);
  // Frame 1 is intact and must not match; only the bad flag (2) and the short message (3) may.
  EXPECT_EQ(frames, (std::vector<std::string>{"2", "3"}));
}

}  // namespace
