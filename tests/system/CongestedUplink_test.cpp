#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SystemHelpers.h"
#include "camlink_config.h"
#include "support/UplinkProbe.h"

using namespace systest;

namespace {

constexpr double kKeyFrameIntervalMs = 1000;  // the test clips: an IDR every 25 frames at 25 fps

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size())))];
}

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class CongestedUplink : public CameraSystemTest {
 protected:
  // Outlives the simulators, whose callbacks feed it until TearDown.
  UplinkProbe probe_{"up-"};
};

}  // namespace

// Two viewed channels over a loopback link shaped well below their bit rate:
// the agent gives up whole groups of pictures rather than fall behind, so the
// viewer's lag stays within the bound plus one key-frame interval, no inter
// frame follows a gap, and once the link is freed the lag is back under the
// bound.
TEST_F(CongestedUplink, LagStaysBoundedAndRecovers) {
  const double boundMs = CAMLINK_LIVE_LATENCY_MS;
  if (boundMs == 0) GTEST_SKIP() << "agent built with CAMLINK_LIVE_LATENCY_MS=0 (no bound)";
  UplinkProbe& probe = probe_;
  deviceOptions_.chunksCrossFrames = false;  // every frame leaves the device whole at its tick
  deviceOptions_.onLiveFrameSent = [&probe](int ch, int, const uint8_t* au, size_t n, bool, int64_t) {
    probe.OnDeviceFrame(ch, au, n);
  };
  const CameraSpec cams[] = {{0, "up-0", 0}, {1, "up-1", 0}};
  BringUp({cams[0], cams[1]});
  if (IsSkipped() || HasFatalFailure()) return;
  if (!privateNetwork_) GTEST_SKIP() << "no private network namespace: cannot shape loopback traffic";
  if (!Shell("tc -V")) GTEST_SKIP() << "tc (iproute2) is not installed";
  // Packets of loopback's 64 KiB MTU would never fit the shaper's bucket.
  if (!Shell("ip link set lo mtu 1500") ||
      !Shell("tc qdisc add dev lo root handle 1: tbf rate 400kbit burst 16kb limit 4mb"))
    GTEST_SKIP() << "cannot add a tbf qdisc on lo (no tbf in the kernel, or not root)";
  Shell("tc qdisc del dev lo root");  // shaped only once the viewers watch

  platform_->Transfer(0).SetMediaHook(
      [&probe](const std::string& id, const uint8_t* p, size_t n) { probe.OnPacket(id, p, n); });
  for (const CameraSpec& cam : cams) {
    WaitCameraUp(cam);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(platform_->Transfer(0).StartStream(cam.cameraId));
  }
  for (const CameraSpec& cam : cams)
    ASSERT_TRUE(platform_->Transfer(0).WaitForFrames(cam.cameraId, 25, seconds(15)));

  // Two channels of about 400 kbit/s each over 400 kbit/s.
  ASSERT_TRUE(Shell("tc qdisc add dev lo root handle 1: tbf rate 400kbit burst 16kb limit 4mb"));
  probe.Window();
  std::this_thread::sleep_for(seconds(2));  // the queue builds up to the bound
  probe.Window();
  std::this_thread::sleep_for(seconds(7));
  const std::vector<double> congested = probe.Window();
  ASSERT_TRUE(Shell("tc qdisc del dev lo root"));

  // Back under the bound once the backlog has drained (bounded wait). The
  // wait is generous: on a machine busy with other tests a segment lost to
  // the shaper can sit out a retransmission back-off after the lift.
  std::vector<double> recovered;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(milliseconds(1000));
    recovered = probe.Window();
    if (!recovered.empty() && *std::max_element(recovered.begin(), recovered.end()) < boundMs) break;
  }

  ASSERT_GT(congested.size(), 10u) << "almost nothing got through the shaped link";
  const double p95 = Percentile(congested, 0.95);
  std::printf("congested: p50 %.0f ms, p95 %.0f ms over %zu frames; after the lift: max %.0f ms\n",
              Percentile(congested, 0.5), p95, congested.size(),
              recovered.empty() ? -1.0 : *std::max_element(recovered.begin(), recovered.end()));
  // A frame let through just under the bound still needs its own time on
  // the shaped link (a key frame near a second at this rate): the p95 is
  // held to the bound plus one key-frame interval. Without the bound the lag
  // grows with the five send buffers (tens of seconds at this rate), and
  // with a bound on the age of the oldest byte alone it reaches twice the
  // bound, since the link carries half of what is offered.
  EXPECT_LE(p95, boundMs + kKeyFrameIntervalMs)
      << "p50 " << Percentile(congested, 0.5) << " ms over " << congested.size() << " frames";
  EXPECT_EQ(probe.InterAfterNumberGap(), 0u) << "an inter frame followed a gap in frame numbers";
  EXPECT_EQ(probe.InterAfterFrameGap(), 0u) << "an inter frame followed a dropped device frame";
  ASSERT_FALSE(recovered.empty());
  EXPECT_LT(*std::max_element(recovered.begin(), recovered.end()), boundMs) << "lag did not recover";
}
