/*
 * Brings up and tears down one benchmark run. Start creates, in order, the device simulator, then
 * the platform simulator with port 8080 and the camera list, then the agent as a child process.
 * WaitRegistered, StartViewers and the byte counters read cameras_, device_ and platform_, which
 * Start fills. Stop ends the agent before the simulators are destroyed, and the destructor calls
 * Stop.
 */
#include "common/BenchSystem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "common/ProcStats.h"
#include "support/PrivateNetwork.h"

namespace bench {

// Falls back to the shared loopback instead of failing, so a run can go on without a namespace.
bool EnterBenchNetwork() {
  if (EnterPrivateNetwork()) return true;
  std::fprintf(stderr,
               "note: no private network namespace; using the shared loopback (port 8080 must be free)\n");
  return false;
}

BenchSystem::BenchSystem(const std::string& workDir) : workDir_(workDir) {
  deviceOptions_.dir = CAMLINK_BENCH_DEVICE_DIR;
}

BenchSystem::~BenchSystem() {
  Stop();
}

bool BenchSystem::Start(int cameras, std::string* error) {
  cameras_ = cameras;
  std::filesystem::create_directories(workDir_);
  // A recorder with more channels than the default identity says so; past 32
  // it is a second-generation device (channel tables up to 63).
  devsim::Identity& id = deviceOptions_.identity;
  // Raised, never lowered, so a caller's larger channelCount stands; e.g. with maxChannelsGen1 at
  // 32, 40 cameras give 40 channels and generation 2.
  id.channelCount = std::max(id.channelCount, cameras);
  if (cameras > id.maxChannelsGen1) id.generation = 2;
  // The device directory is emptied on each Start so nothing from an earlier run remains in it.
  std::filesystem::remove_all(deviceOptions_.dir);
  std::filesystem::create_directories(deviceOptions_.dir);
  device_ = std::make_unique<devsim::DeviceSim>(deviceOptions_);
  if (!device_->Start(error)) return false;

  platsim::PlatSimOptions po;
  po.masterPort = 8080;
  platform_ = std::make_unique<platsim::PlatSim>(po);
  if (!platform_->Start(error)) return false;
  // Host monotonic ms minus the loop's own clock, taken right after the platform starts;
  // PlatformClockOffsetMs hands it out to convert loop times.
  platformOffsetMs_ = MonoMs() - double(platform_->Loop().NowMs());
  if (!relayOutputDir_.empty()) platform_->Transfer().SetOutputDir(relayOutputDir_);
  std::vector<platsim::CameraEntry> list;
  for (int i = 0; i < cameras; ++i) list.push_back(platform_->Camera(i, CameraId(i)));
  platform_->Logic().SetCameraListOnLogin(list);

  // Another build of the agent (e.g. an earlier commit's, built with this
  // device directory) for before/after figures.
  // Words separated by spaces run the agent under another program, e.g.
  // "/usr/bin/qemu-arm -L /usr/arm-linux-gnueabihf build/armhf-bench/camlink".
  const char* other = std::getenv("CAMLINK_BENCH_AGENT_BINARY");
  // An unset or empty variable falls back to the built-in agent path.
  const std::string binary = other != nullptr && *other != '\0' ? other : CAMLINK_BENCH_AGENT;
  std::vector<std::string> command;
  std::istringstream words(binary);
  // Split on whitespace: the first word is the program and the rest are its arguments; quotes are
  // not treated specially.
  for (std::string w; words >> w;) command.push_back(w);
  if (command.empty() || !agent_.Start(command, workDir_ + "/agent.log")) {
    if (error) *error = "cannot start " + binary;
    return false;
  }
  return true;
}

bool BenchSystem::WaitRegistered(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One deadline covers all cameras: each wait gets only what the earlier ones left, so the whole
  // call is bounded by timeout.
  for (int i = 0; i < cameras_; ++i) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !platform_->Transfer().WaitForRegistration(CameraId(i), left)) return false;
  }
  return true;
}

bool BenchSystem::StartViewers(std::chrono::milliseconds timeout) {
  // Every stream is started before any wait, so key frames arrive while earlier cameras are being
  // waited on; each wait gets the full timeout.
  for (int i = 0; i < cameras_; ++i)
    if (!platform_->Transfer().StartStream(CameraId(i))) return false;
  for (int i = 0; i < cameras_; ++i)
    if (!platform_->Transfer().WaitForKeyFrames(CameraId(i), 1, timeout)) return false;
  return true;
}

uint64_t BenchSystem::RelayedVideoBytes() {
  uint64_t sum = 0;
  // Playback sessions are skipped so that only live relay counts.
  for (const platsim::StreamStats& s : platform_->Transfer().AllStats())
    if (!s.playback) sum += s.videoBytes;
  return sum;
}

uint64_t BenchSystem::DeviceLiveBytes() {
  uint64_t sum = 0;
  for (int i = 0; i < cameras_; ++i) sum += device_->Live(i, 0).bytes + device_->Live(i, 1).bytes;
  return sum;
}

void BenchSystem::Stop() {
  // The agent is stopped first, so it is gone before the simulators it talks to are destroyed.
  agent_.Stop();
  platform_.reset();
  device_.reset();
}

}  // namespace bench
