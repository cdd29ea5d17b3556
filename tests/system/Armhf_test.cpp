/*
 * Runs the cross-built ARM agent under qemu-arm in the CameraSystemTest fixture and checks one
 * camera's live stream end to end. The prerequisites are checked in turn: a missing emulator, ARM
 * sysroot or matching agent binary skips the test, but a present file that is not a 32-bit ARM
 * executable fails it. The emulated command is then set before BringUp, and once the camera is up
 * the viewer starts a stream. The device must receive request 1597, after which frames, stream
 * stats, relay stop and decoding are checked.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "SystemHelpers.h"
#include "camlink_systest_config.h"

using namespace systest;

namespace {

constexpr char kArmSysroot[] = "/usr/arm-linux-gnueabihf";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty string, which the test treats as no agent.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program's full path from PATH; empty when it is not there.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry stands for the current directory, as shells treat it.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// 32-bit little-endian ARM executable (ELF class 1, machine 40).
bool IsArmElf(const std::string& image) {
  // Byte 4 is the ELF class and byte 5 the data encoding (1 meaning little-endian). Bytes 18 and
  // 19 hold the little-endian machine field, so the size is checked before indexing.
  return image.size() > 20 &&
         image.compare(0, 4,
                       "\x7f"
                       "ELF") == 0 &&
         image[4] == 1 && image[5] == 1 && static_cast<unsigned char>(image[18]) == 40 && image[19] == 0;
}

}  // namespace

// The agent as built for the camera, run under the user-mode emulator: the
// whole live path from start-up to relayed, decodable video.
TEST_F(CameraSystemTest, ArmhfAgentUnderQemuRelaysLiveVideo) {
  const std::string binary = CAMLINK_SYSTEST_ARMHF_AGENT;
  const std::string qemu = FindProgram("qemu-arm");
  if (qemu.empty()) GTEST_SKIP() << "qemu-arm is not installed (package qemu-user)";
  if (access(kArmSysroot, R_OK) != 0)
    GTEST_SKIP() << kArmSysroot << " is missing (package crossbuild-essential-armhf)";
  const std::string image = ReadFile(binary);
  if (image.empty())
    GTEST_SKIP() << "no armhf agent at " << binary << ": build it with scripts/cross-build.sh --systest-dir "
                 << CAMLINK_SYSTEST_DEVICE_DIR << " (or point CAMLINK_SYSTEST_ARMHF_AGENT at one)";
  ASSERT_TRUE(IsArmElf(image)) << binary << " is not a 32-bit ARM executable";
  // The device directory is compiled into the agent as a string, so its bytes must appear in the
  // image; otherwise the agent would use a directory other than the simulator's.
  if (image.find(CAMLINK_SYSTEST_DEVICE_DIR) == std::string::npos)
    GTEST_SKIP() << binary << " was built for another device directory: rebuild it with "
                 << "scripts/cross-build.sh --systest-dir " << CAMLINK_SYSTEST_DEVICE_DIR;

  // StartAgent reads agentCommand_, so it must be set before the agent starts; -L points qemu at
  // the ARM libraries.
  agentCommand_ = {qemu, "-L", kArmSysroot, binary};
  const CameraSpec cam{0, "arm-cam", 0};
  BringUp({cam});
  // A skip or fatal assertion inside BringUp only returns from that helper, so the test has to
  // check and stop here.
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(login_.msg.params["devId"], deviceOptions_.identity.devId);
  WaitCameraUp(cam);
  if (HasFatalFailure()) return;

  platsim::TransferServer& viewer = platform_->Transfer(cam.transfer);
  // Clearing first means the wait below sees only requests caused by this stream start.
  device_->ClearRequests();
  ASSERT_TRUE(viewer.StartStream(cam.cameraId));
  devsim::Request force;
  ASSERT_TRUE(device_->WaitForRequest(1597, seconds(10), &force));
  EXPECT_EQ(Word(force.payload, 4), 1);
  ASSERT_TRUE(viewer.WaitForFrames(cam.cameraId, 50, seconds(30)));
  platsim::StreamStats s = viewer.Stats(cam.cameraId);
  EXPECT_TRUE(s.firstFrameKey);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 360);
  EXPECT_EQ(s.headerErrors, 0u) << (s.errorSamples.empty() ? "" : s.errorSamples[0]);
  EXPECT_EQ(s.keyFlagMismatches, 0u);

  ASSERT_TRUE(viewer.StopStream(cam.cameraId));
  ExpectRelayStops(cam);
  ExpectDecodes(cam.cameraId);
  // The agent must still be running after the stream has stopped.
  EXPECT_TRUE(agent_.Running());
}
