// Shared pieces of the system tests: reading the device's request log, a
// fixture that brings the whole system up with cameras listed, and the
// decode check of relayed video.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/Ffmpeg.h"
#include "support/SystemFixture.h"

namespace systest {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Little-endian signed word of a request payload; 0x7fffffff when it is short.
inline int32_t Word(const std::vector<uint8_t>& payload, size_t offset) {
  if (payload.size() < offset + 4) return 0x7fffffff;
  return static_cast<int32_t>(uint32_t(payload[offset]) | uint32_t(payload[offset + 1]) << 8 |
                              uint32_t(payload[offset + 2]) << 16 | uint32_t(payload[offset + 3]) << 24);
}

// Requests on the control socket, in arrival order; all ids when id is 0.
inline std::vector<devsim::Request> ControlRequests(const devsim::DeviceSim& device, uint16_t id = 0) {
  std::vector<devsim::Request> out;
  for (const devsim::Request& r : device.Requests())
    if (r.socket == "control" && (id == 0 || r.id == id)) out.push_back(r);
  return out;
}

inline std::vector<uint16_t> Ids(const std::vector<devsim::Request>& requests) {
  std::vector<uint16_t> ids;
  for (const devsim::Request& r : requests) ids.push_back(r.id);
  return ids;
}

// Live start and stop requests name the channel and stream in the header.
inline std::vector<devsim::Request> ForChannel(const std::vector<devsim::Request>& requests, int channel) {
  std::vector<devsim::Request> out;
  for (const devsim::Request& r : requests)
    if (r.channel == channel) out.push_back(r);
  return out;
}

// Waits for a logged request with the id for which pred holds.
inline bool WaitForRequestWhere(const devsim::DeviceSim& device, uint16_t id,
                                const std::function<bool(const devsim::Request&)>& pred, int timeoutMs,
                                devsim::Request* out = nullptr) {
  return Eventually(
      [&] {
        for (const devsim::Request& r : device.RequestsWithId(id)) {
          if (!pred(r)) continue;
          if (out) *out = r;
          return true;
        }
        std::this_thread::sleep_for(milliseconds(10));
        return false;
      },
      timeoutMs);
}

inline int FileSize(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fclose(f);
  return static_cast<int>(n);
}

struct CameraSpec {
  int index;
  std::string cameraId;
  size_t transfer;  // which transfer server of the platform simulator
};

// The whole system with a camera list sent on login. Tests set deviceOptions_
// and platformOptions_ before calling BringUp.
class CameraSystemTest : public SystemTest {
 protected:
  // Starts the simulators, lists the cameras on login and starts the agent;
  // returns once the agent's login reached the logic server.
  void BringUp(const std::vector<CameraSpec>& cameras) {
    size_t transfers = 1;
    for (const CameraSpec& c : cameras) transfers = std::max(transfers, c.transfer + 1);
    platformOptions_.transferPorts.assign(transfers, 0);
    StartSimulators();
    if (IsSkipped() || HasFatalFailure()) return;
    for (size_t i = 1; i < platform_->TransferCount(); ++i) platform_->Transfer(i).SetOutputDir(workDir_);
    std::vector<platsim::CameraEntry> list;
    for (const CameraSpec& c : cameras) list.push_back(platform_->Camera(c.index, c.cameraId, c.transfer));
    platform_->Logic().SetCameraListOnLogin(list);
    StartAgent();
    ASSERT_TRUE(platform_->Logic().WaitForLogin(seconds(20), &login_)) << "no login on the logic server";
  }

  // The camera's registration on its transfer server and its active report
  // (type 4, active "1") on the logic server.
  void WaitCameraUp(const CameraSpec& camera) {
    ASSERT_TRUE(platform_->Transfer(camera.transfer).WaitForRegistration(camera.cameraId, seconds(15)))
        << camera.cameraId << " did not register";
    platsim::Received report;
    ASSERT_TRUE(platform_->Logic().WaitFor(
        [&](const platsim::Received& r) {
          return r.msg.type == 4 && r.msg.params.count("cameraId") &&
                 r.msg.params.at("cameraId") == camera.cameraId;
        },
        seconds(10), &report))
        << camera.cameraId << " was not reported active";
    EXPECT_EQ(report.msg.params["active"], "1");
    EXPECT_TRUE(report.canonical) << report.text;
  }

  // Waits until the predicate holds for a session's stream statistics.
  bool WaitStats(const std::string& sxtId, size_t transfer,
                 const std::function<bool(const platsim::StreamStats&)>& pred, int timeoutMs) {
    return Eventually(
        [&] {
          if (pred(platform_->Transfer(transfer).Stats(sxtId))) return true;
          std::this_thread::sleep_for(milliseconds(10));
          return false;
        },
        timeoutMs);
  }
  bool WaitStats(const CameraSpec& camera, const std::function<bool(const platsim::StreamStats&)>& pred,
                 int timeoutMs) {
    return WaitStats(camera.cameraId, camera.transfer, pred, timeoutMs);
  }

  // After a viewer stop or pause: frames stop arriving within a few hundred
  // milliseconds and stay away.
  void ExpectRelayStops(const std::string& sxtId, size_t transfer = 0) {
    platsim::TransferServer& t = platform_->Transfer(transfer);
    uint64_t last = t.Stats(sxtId).videoFrames;
    bool quiet = Eventually(
        [&] {
          std::this_thread::sleep_for(milliseconds(300));
          uint64_t now = t.Stats(sxtId).videoFrames;
          bool same = now == last;
          last = now;
          return same;
        },
        5000);
    ASSERT_TRUE(quiet) << sxtId << " kept relaying";
    std::this_thread::sleep_for(milliseconds(700));
    EXPECT_EQ(t.Stats(sxtId).videoFrames, last) << sxtId;
  }
  void ExpectRelayStops(const CameraSpec& camera) { ExpectRelayStops(camera.cameraId, camera.transfer); }

  // Checks that the relayed file decodes without errors. The relay must have
  // stopped: a file still growing may end inside a frame.
  void ExpectDecodes(const std::string& sxtId, size_t transfer = 0) {
    platform_->Transfer(transfer).Flush();
    const std::string path = workDir_ + "/" + sxtId + ".h264";
    ASSERT_GT(FileSize(path), 0) << path;
    if (!HaveFfmpeg()) {
      std::printf("ffmpeg is not installed: the decode check of %s is skipped\n", path.c_str());
      return;
    }
    const DecodeCheck check = CheckDecode(path);
    EXPECT_TRUE(check.Clean()) << path << ": " << check.Summary() << "\n" << check.text;
  }

  platsim::Received login_;
};

}  // namespace systest
