// The whole system for one benchmark: the device simulator on the bench agent's
// device directory, the platform simulator with its master on port 8080 and N
// cameras listed on login, and the agent (Release build) as a child process.
// Call EnterBenchNetwork() first, before any thread exists.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "devsim/DeviceSim.h"
#include "platsim/PlatSim.h"
#include "support/AgentProcess.h"

namespace bench {

// A private network namespace for the fixed ports; false (and a note on stderr)
// when only the shared loopback is available.
bool EnterBenchNetwork();

class BenchSystem {
 public:
  explicit BenchSystem(const std::string& workDir);
  ~BenchSystem();

  // May be changed before Start.
  devsim::Options& DeviceOptions() { return deviceOptions_; }
  // May be set before Start: the transfer server writes each session's video
  // to <dir>/<id>.h264. It opens the file when the session registers, so a
  // folder set once the cameras are up would get nothing.
  void SetRelayOutputDir(const std::string& dir) { relayOutputDir_ = dir; }

  // Starts both simulators and the agent with `cameras` cameras (channels 0..n-1)
  // in the camera list. False with a reason.
  bool Start(int cameras, std::string* error);
  // Waits until every camera is registered on the transfer server.
  bool WaitRegistered(std::chrono::milliseconds timeout);
  // Starts the viewer of every camera and waits for a key frame on each.
  bool StartViewers(std::chrono::milliseconds timeout);
  void Stop();

  static std::string CameraId(int index) { return "cam" + std::to_string(index); }
  int Cameras() const { return cameras_; }
  pid_t AgentPid() const { return agent_.pid(); }
  bool AgentRunning() { return agent_.Running(); }
  devsim::DeviceSim& Device() { return *device_; }
  platsim::PlatSim& Platform() { return *platform_; }
  // Offset to add to a platform loop time (ms since its start) to get MonoMs().
  double PlatformClockOffsetMs() const { return platformOffsetMs_; }
  // Sum of relayed video payload bytes over every live session.
  uint64_t RelayedVideoBytes();
  // Live bytes the device has written on both streams of every camera.
  uint64_t DeviceLiveBytes();

 private:
  std::string workDir_;
  devsim::Options deviceOptions_;
  std::string relayOutputDir_;
  std::unique_ptr<devsim::DeviceSim> device_;
  std::unique_ptr<platsim::PlatSim> platform_;
  AgentProcess agent_;
  int cameras_ = 0;
  double platformOffsetMs_ = 0;
};

}  // namespace bench
