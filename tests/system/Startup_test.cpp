#include <gtest/gtest.h>

#include <chrono>

#include "SystemHelpers.h"
#include "support/SystemFixture.h"

using std::chrono::milliseconds;
using namespace systest;

// Start-up: the agent reaches the master on 8080, learns the logic server and
// logs in there.
TEST_F(SystemTest, LogsInThroughTheMasterRendezvous) {
  StartSimulators();
  if (IsSkipped()) return;
  StartAgent();
  platsim::Received login;
  ASSERT_TRUE(platform_->Logic().WaitForLogin(milliseconds(20000), &login));
  EXPECT_FALSE(login.msg.params["devId"].empty());
  EXPECT_EQ("8", login.msg.params["devType"]);
  EXPECT_EQ(1u, platform_->Master().Messages().size());
  EXPECT_TRUE(agent_.Running());
}

// The whole start-up in order: the device handshake, the device login, the
// rendezvous text on the master, the logic login with the device's identifier
// and, from the camera list, one camera session per listed channel opening
// its device stream.
TEST_F(CameraSystemTest, StartsUpFromDeviceHandshakeToCameraSessions) {
  deviceOptions_.identity.devId = "STARTUP000000042";
  BringUp({{0, "cam-a", 0}, {2, "cam-c", 0}});
  if (IsSkipped() || HasFatalFailure()) return;

  // Handshake first (1003, then the start notification 1000), then the
  // device login: device information and network settings.
  std::vector<devsim::Request> control = ControlRequests(*device_);
  std::vector<uint16_t> ids = Ids(control);
  ASSERT_GE(ids.size(), 4u);
  ids.resize(4);
  EXPECT_EQ(ids, (std::vector<uint16_t>{1003, 1000, 1001, 1200}));

  // Master: exactly the fixed rendezvous text, once.
  std::vector<platsim::Received> master = platform_->Master().Messages();
  ASSERT_EQ(master.size(), 1u);
  EXPECT_TRUE(master[0].framingOk);
  EXPECT_EQ(
      master[0].text,
      "{\"TimeSep\":-842150451,\"appId\":1,\"clientType\":9,\"msgType\":1,\"params\":{\"userName\":\"\"},"
      "\"version\":1}");
  EXPECT_EQ(master[0].text, platsim::kMasterLoginText);

  // Logic server: the login carries the device's identifier.
  EXPECT_TRUE(login_.canonical) << login_.text << " " << login_.error;
  EXPECT_EQ(login_.msg.type, 1);
  EXPECT_EQ(login_.msg.params,
            (platsim::Params{{"devId", "STARTUP000000042"}, {"devIndexs", "1"}, {"devType", "8"}}));
  // A heartbeat follows on the first connected pass.
  EXPECT_TRUE(platform_->Logic().WaitForMessage(0, seconds(5)));

  // Camera list: channels 0 and 2 each open their stream at the default
  // level 4 (stream 1): encoder read, live start, encoder write, key frame.
  ASSERT_TRUE(device_->WaitForRequest(1597, seconds(10), nullptr, 2));
  control = ControlRequests(*device_);
  for (int channel : {0, 2}) {
    SCOPED_TRACE(channel);
    std::vector<devsim::Request> mine;
    for (const devsim::Request& r : control) {
      bool forChannel = r.id == 1597 ? Word(r.payload, 0) == channel : r.channel == channel;
      if (forChannel && (r.id == 1054 || r.id == 1010 || r.id == 1056 || r.id == 1597)) mine.push_back(r);
    }
    ASSERT_EQ(Ids(mine), (std::vector<uint16_t>{1054, 1010, 1056, 1597}));
    EXPECT_EQ(mine[1].stream, 1);
    EXPECT_EQ(Word(mine[3].payload, 4), 1);
  }
  EXPECT_EQ(ControlRequests(*device_, 1010).size(), 2u);  // channel 1 was not listed

  // Both sessions register once their frames flow.
  WaitCameraUp({0, "cam-a", 0});
  WaitCameraUp({2, "cam-c", 0});
  EXPECT_TRUE(agent_.Running());
  EXPECT_EQ(platform_->Master().Messages().size(), 1u);
}
