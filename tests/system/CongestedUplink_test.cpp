#include <gtest/gtest.h>

#include <time.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SystemHelpers.h"
#include "camlink_config.h"
#include "platsim/Wire.h"

using namespace systest;

namespace {

constexpr double kKeyFrameIntervalMs = 1000;  // the test clips: an IDR every 25 frames at 25 fps

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t Hash(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Matches every live packet a transfer server reads with the frame the
// device wrote (by the hash of the access unit, per channel): its latency,
// and whether a frame of the device's sequence was skipped before it.
class UplinkProbe {
 public:
  void OnDeviceFrame(int channel, const uint8_t* au, size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& q = sent_[channel];
    q.push_back(Sent{Hash(au, size), MonoNs(), ++deviceSeq_[channel]});
    if (q.size() > 90) q.pop_front();  // under one loop of the 100-frame clip
  }
  void OnPacket(const std::string& sxtId, const uint8_t* payload, size_t len) {
    const int64_t now = MonoNs();
    platsim::MediaHeader hdr;
    std::string err;
    if (!platsim::DecodeMediaPayload(payload, len, &hdr, &err) || hdr.kind != platsim::kKindLive) return;
    const size_t off = platsim::MediaOffset(hdr.kind);
    if (off > len || sxtId.compare(0, 3, "up-") != 0) return;
    const int channel = std::atoi(sxtId.c_str() + 3);
    const uint64_t h = Hash(payload + off, len - off);
    std::lock_guard<std::mutex> lock(mu_);
    Stream& s = streams_[channel];
    if (s.packets > 0 && hdr.frameNo != s.lastFrameNo + 1 && !hdr.key) ++s.interAfterNumberGap;
    s.lastFrameNo = hdr.frameNo;
    ++s.packets;
    auto& q = sent_[channel];
    auto it = std::find_if(q.begin(), q.end(), [h](const Sent& e) { return e.hash == h; });
    if (it == q.end()) {
      // Read before the device reported it: its place in the sequence is
      // unknown, so the next packet is not checked for a gap.
      s.lastSeq = 0;
      return;
    }
    if (s.lastSeq != 0 && it->seq != s.lastSeq + 1 && !hdr.key) ++s.interAfterFrameGap;
    s.lastSeq = it->seq;
    if (recording_) samples_.push_back(double(now - it->atNs) / 1e6);
    q.erase(q.begin(), it + 1);
  }
  // Starts a new window of latency samples; returns the previous one.
  std::vector<double> Window() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> out;
    out.swap(samples_);
    recording_ = true;
    return out;
  }
  uint64_t InterAfterNumberGap() {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t n = 0;
    for (auto& s : streams_) n += s.second.interAfterNumberGap;
    return n;
  }
  uint64_t InterAfterFrameGap() {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t n = 0;
    for (auto& s : streams_) n += s.second.interAfterFrameGap;
    return n;
  }

 private:
  struct Sent {
    uint64_t hash;
    int64_t atNs;
    uint64_t seq;
  };
  struct Stream {
    uint64_t packets = 0;
    uint32_t lastFrameNo = 0;
    uint64_t lastSeq = 0;
    uint64_t interAfterNumberGap = 0;
    uint64_t interAfterFrameGap = 0;
  };
  std::mutex mu_;
  std::map<int, std::deque<Sent>> sent_;
  std::map<int, uint64_t> deviceSeq_;
  std::map<int, Stream> streams_;
  std::vector<double> samples_;
  bool recording_ = false;
};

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
  UplinkProbe probe_;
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

  // Back under the bound once the backlog has drained (bounded wait).
  std::vector<double> recovered;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(milliseconds(1000));
    recovered = probe.Window();
    if (!recovered.empty() && *std::max_element(recovered.begin(), recovered.end()) < boundMs) break;
  }

  ASSERT_GT(congested.size(), 10u) << "almost nothing got through the shaped link";
  const double p95 = Percentile(congested, 0.95);
  EXPECT_LE(p95, boundMs + kKeyFrameIntervalMs)
      << "p50 " << Percentile(congested, 0.5) << " ms over " << congested.size() << " frames";
  EXPECT_EQ(probe.InterAfterNumberGap(), 0u) << "an inter frame followed a gap in frame numbers";
  EXPECT_EQ(probe.InterAfterFrameGap(), 0u) << "an inter frame followed a dropped device frame";
  ASSERT_FALSE(recovered.empty());
  EXPECT_LT(*std::max_element(recovered.begin(), recovered.end()), boundMs) << "lag did not recover";
}
