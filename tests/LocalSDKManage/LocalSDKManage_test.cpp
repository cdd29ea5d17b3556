// The API layer over the process-wide manager.
#include "LocalSDKManage/LocalSDKManage.h"

#include <gtest/gtest.h>

#include "LocalSdkTestSupport.h"
#include "devsim/DeviceSim.h"

namespace {

// Runs the C entry points against a simulated device in a temporary directory; they reach the
// manager through instance(), so the device directory and the 500 ms wait limit have to be set
// before LOCALSDK_Start connects.
TEST(LocalSdkApi, StartAndStopAreIdempotentAndCallsReachTheDevice) {
  std::string dir = MakeTempDir();
  devsim::Options options;
  options.dir = dir;
  options.defaultRecordings = false;
  devsim::DeviceSim device(options);
  ASSERT_TRUE(device.Start());
  CLocalSDKManager::instance()->SetDeviceDir(dir);
  CLocalSDKManager::instance()->SetWaitLimit(500);

  // Stop before any start reports not-started instead of 0.
  EXPECT_EQ(LOCALSDK_ERR_NOT_STARTED, LOCALSDK_Stop());
  EXPECT_EQ(0, LOCALSDK_Start());
  EXPECT_EQ(0, LOCALSDK_Start());  // a second start does nothing
  // Exactly one request with id 1000 after two starts shows that the second start sent nothing.
  EXPECT_TRUE(device.WaitForRequest(1000, std::chrono::milliseconds(2000)));
  EXPECT_EQ(1u, device.CountRequests(1000));

  EXPECT_EQ(LOCALSDK_ERR_ARG, LOCALSDK_GetDevInfo(nullptr));
  LOCALSDK_DEVICE_INFO_V2 info;
  ASSERT_EQ(0, LOCALSDK_GetDevInfo(&info));
  EXPECT_EQ(device.identity().devId, LocalSdkDeviceId(info));
  uint8_t net[144] = {};
  EXPECT_EQ(0, LOCALSDK_GetNetworkSetting(net));
  EXPECT_EQ(127, net[64]);
  uint8_t encode[68] = {};
  EXPECT_EQ(0, LOCALSDK_GetVideoEncode(0, encode));
  // A channel equal to VideoChnNum is one past the last valid index, so the set is refused with
  // LOCALSDK_ERR_ARG.
  EXPECT_EQ(LOCALSDK_ERR_ARG, LOCALSDK_SetVideoEncode(info.VideoChnNum, encode));

  EXPECT_EQ(0, LOCALSDK_Stop());
  // Once stopped, the manager answers a second stop as it did before the first start.
  EXPECT_EQ(LOCALSDK_ERR_NOT_STARTED, LOCALSDK_Stop());
  device.Stop();
  RemoveDir(dir);
}

}  // namespace
