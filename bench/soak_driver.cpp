// Soak run of the agent between both simulators, in a private network
// namespace: four live channels, viewers starting and stopping, playbacks
// opening and closing, quality and pan-tilt-zoom commands, and a fault of the
// device or a server every so often. Prints the agent's resident set,
// descriptors and processor time over time; fails when they grow.
//
//   camlink-soak MINUTES WORKDIR
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "devsim/DeviceSim.h"
#include "platsim/PlatSim.h"
#include "support/AgentProcess.h"
#include "support/PrivateNetwork.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Live channels, each a camera id from CameraId and an entry in viewing.
constexpr int kChannels = 4;
// Limit for the agent's peak resident set at the end of the run, in KiB (12 MiB).
constexpr long kPeakBudgetKb = 12 * 1024;
constexpr long kRssGrowthKb = 1024;  // steady state may wobble by this much
// Descriptors allowed to rise from the second quarter to the last before the run fails.
constexpr int kFdGrowth = 2;

// Agent figures at one second of the run; only every tenth second is kept for the growth check.
struct Sample {
  long seconds;
  long rssKb;
  long peakKb;
  int fds;
  double cpu;
};

std::string CameraId(int ch) {
  return "cam" + std::to_string(ch);
}

// One fault in turn from this list every fault period.
const char* const kFaults[] = {"device restart",      "device drops connections",
                               "logic server closes", "viewer closes mid-frame",
                               "viewer stalls",       "device garbage"};

}  // namespace

// Exit code 2 means the setup failed, 1 that the agent failed during the run or the checks failed,
// and 0 a pass.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MINUTES WORKDIR\n", argv[0]);
    return 2;
  }
  // Anything non-numeric or below one runs for one minute.
  const int minutes = std::max(1, std::atoi(argv[1]));
  const std::string work = argv[2];
  // Line buffering makes each progress row appear as soon as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Entered before any simulator starts, so the fixed master port and broadcasts stay inside the
  // namespace.
  if (!EnterPrivateNetwork()) {
    std::fprintf(stderr, "soak: needs a private network namespace (port 8080 and broadcasts stay private)\n");
    return 2;
  }
  std::filesystem::create_directories(work);
  // The device directory is emptied so that no state from an earlier run remains.
  std::filesystem::remove_all(CAMLINK_SOAK_DEVICE_DIR);
  std::filesystem::create_directories(CAMLINK_SOAK_DEVICE_DIR);

  devsim::Options dopts;
  dopts.dir = CAMLINK_SOAK_DEVICE_DIR;
  dopts.mainClip = CAMLINK_SOAK_DATA_DIR "/clip_1920x1080.h264";
  dopts.subClip = CAMLINK_SOAK_DATA_DIR "/clip_640x360.h264";
  devsim::DeviceSim device(dopts);
  std::string error;
  if (!device.Start(&error)) {
    std::fprintf(stderr, "soak: device simulator: %s\n", error.c_str());
    return 2;
  }
  platsim::PlatSimOptions popts;
  popts.masterPort = 8080;
  platsim::PlatSim platform(popts);
  if (!platform.Start(&error)) {
    std::fprintf(stderr, "soak: platform simulator: %s\n", error.c_str());
    return 2;
  }
  std::vector<platsim::CameraEntry> cameras;
  for (int ch = 0; ch < kChannels; ++ch) cameras.push_back(platform.Camera(ch, CameraId(ch)));
  // The camera list is set before the agent starts, so it arrives with the agent's first login.
  platform.Logic().SetCameraListOnLogin(cameras);

  AgentProcess agent;
  if (!agent.Start(CAMLINK_SOAK_AGENT, work + "/agent.log")) {
    std::fprintf(stderr, "soak: cannot start the agent\n");
    return 2;
  }
  platsim::TransferServer& transfer = platform.Transfer();
  if (!platform.Logic().WaitForLogin(seconds(30))) {
    std::fprintf(stderr, "soak: the agent never logged in\n");
    return 1;
  }
  // Every camera must register before its stream starts; afterwards all four are being viewed,
  // matching viewing's initial values.
  for (int ch = 0; ch < kChannels; ++ch) {
    if (!transfer.WaitForRegistration(CameraId(ch), seconds(20))) {
      std::fprintf(stderr, "soak: %s never registered\n", CameraId(ch).c_str());
      return 1;
    }
    transfer.StartStream(CameraId(ch));
  }

  std::vector<Sample> samples;
  bool viewing[kChannels] = {true, true, true, true};
  std::string playback;  // open playback session id, empty when none
  std::string stalled;
  int faultIndex = 0;
  uint64_t playbackFrames = 0;
  const auto start = Clock::now();
  const long total = minutes * 60L;
  std::printf("soak: %d minutes, four channels, one fault a minute\n", minutes);
  std::printf("%8s %10s %10s %5s %8s %12s %s\n", "time_s", "rss_kb", "peak_kb", "fds", "cpu_s", "live_frames",
              "event");
  // Each pass is one second, scheduled from the start time so that slow steps do not shift the
  // later ones.
  for (long t = 1; t <= total; ++t) {
    std::this_thread::sleep_until(start + seconds(t));
    std::string event;
    // Viewers come and go.
    if (t % 5 == 0) {
      // Every 5 s one channel is toggled in turn: at 5 s channel 1 stops and at 25 s it resumes,
      // so each channel flips every 20 s.
      const int ch = static_cast<int>((t / 5) % kChannels);
      viewing[ch] = !viewing[ch];
      if (viewing[ch]) {
        transfer.StartStream(CameraId(ch));
      } else {
        transfer.StopStream(CameraId(ch));
      }
    }
    // A quality command every 7 s cycles through levels 1 to 5, and a pan-tilt-zoom command every
    // 3 s through 1 to 10, each aimed at a channel that rotates.
    if (t % 7 == 0) transfer.SetQuality(CameraId(static_cast<int>(t % kChannels)), std::to_string(1 + t % 5));
    if (t % 3 == 0) transfer.Ptz(CameraId(static_cast<int>((t / 3) % kChannels)), std::to_string(1 + t % 10));
    // A playback every 20 s, closed 10 s later.
    if (t % 20 == 0 && playback.empty()) {
      platform.Logic().SendPlaybackRequest(CameraId(static_cast<int>((t / 20) % kChannels)));
      std::string id;
      // If any registration marked as playback is present afterwards, the last such one is taken
      // as the session, whether or not the wait succeeded.
      if (transfer.WaitForPlaybackRegistration(milliseconds(3000), &id, transfer.Registrations().size())) {
        playback = id;
      }
      for (const platsim::Registration& r : transfer.Registrations()) {
        if (r.playback) playback = r.sxtId;
      }
      if (!playback.empty()) {
        transfer.QueryRecords(playback, "2024-03-10 00:00:00", "2024-03-11 23:59:59");
        transfer.PlaybackStart(playback);
        event = "playback " + playback;
      }
    } else if (t % 20 == 10 && !playback.empty()) {
      playbackFrames += transfer.Stats(playback).videoFrames;
      transfer.PlaybackStop(playback);
      transfer.CloseSession(playback);
      playback.clear();
    }
    // One fault a minute, starting at 30 s.
    if (t % 60 == 30) {
      // Faults cycle through the six entries of kFaults: the first at 30 s, the seventh at 390 s
      // repeats the first.
      const int f = faultIndex++ % static_cast<int>(sizeof(kFaults) / sizeof(kFaults[0]));
      event = std::string("fault: ") + kFaults[f];
      switch (f) {
        case 0:
          device.Restart(milliseconds(1500));
          break;
        case 1:
          device.DropConnections();
          break;
        case 2:
          platform.Logic().CloseSession();
          break;
        case 3:
          transfer.CloseMidFrame(CameraId(1));
          break;
        case 4:
          // The stalled viewer is released 15 s later, at the next second where t % 60 is 45.
          stalled = CameraId(2);
          transfer.SetStalled(stalled, true);
          break;
        default:
          // Ten rounds of junk and corrupt live headers, spread over the four channels in turn.
          for (int i = 0; i < 10; ++i) {
            device.SendGarbage(i % kChannels, 4096);
            device.SendCorruptLiveHeader(i % kChannels);
          }
          break;
      }
    }
    if (!stalled.empty() && t % 60 == 45) {
      transfer.SetStalled(stalled, false);
      stalled.clear();
    }
    // Checked every second, so an agent that exits is reported within a second.
    if (!agent.Running()) {
      std::printf("soak: FAIL: the agent ended at %ld s\n", t);
      return 1;
    }
    // Rows are printed every 10 s and at any event, but only the 10 s ones go into samples, so
    // events do not bias the growth check.
    if (t % 10 == 0 || !event.empty()) {
      uint64_t frames = 0;
      for (int ch = 0; ch < kChannels; ++ch) frames += transfer.Stats(CameraId(ch)).videoFrames;
      Sample s{t, agent.RssKb(), agent.PeakRssKb(), agent.OpenFds(), agent.CpuSeconds()};
      if (t % 10 == 0) samples.push_back(s);
      std::printf("%8ld %10ld %10ld %5d %8.2f %12llu %s\n", t, s.rssKb, s.peakKb, s.fds, s.cpu,
                  static_cast<unsigned long long>(frames), event.c_str());
    }
  }

  // Growth: the last quarter of the run against the second quarter (the
  // first one still warms up).
  bool ok = true;
  const size_t n = samples.size();
  // Needs at least eight samples, 80 s of run, so a one-minute soak prints no growth figures. With
  // 12 samples the second quarter is samples 3 to 5 and the last quarter 9 to 11.
  if (n >= 8) {
    auto maxOf = [&](size_t from, size_t to, auto field) {
      auto best = field(samples[from]);
      for (size_t i = from; i < to; ++i) best = std::max(best, field(samples[i]));
      return best;
    };
    const long rssEarly = maxOf(n / 4, n / 2, [](const Sample& s) { return s.rssKb; });
    const long rssLate = maxOf(3 * n / 4, n, [](const Sample& s) { return s.rssKb; });
    const int fdsEarly = maxOf(n / 4, n / 2, [](const Sample& s) { return s.fds; });
    const int fdsLate = maxOf(3 * n / 4, n, [](const Sample& s) { return s.fds; });
    std::printf(
        "soak: resident set %ld KiB -> %ld KiB, descriptors %d -> %d (second quarter -> last quarter)\n",
        rssEarly, rssLate, fdsEarly, fdsLate);
    // The largest resident set of the last quarter may exceed that of the second quarter by at
    // most kRssGrowthKb.
    if (rssLate > rssEarly + kRssGrowthKb) {
      std::printf("soak: FAIL: resident set grew by %ld KiB\n", rssLate - rssEarly);
      ok = false;
    }
    if (fdsLate > fdsEarly + kFdGrowth) {
      std::printf("soak: FAIL: descriptors grew by %d\n", fdsLate - fdsEarly);
      ok = false;
    }
  }
  // The peak is read at the end, so it covers the whole run, warm-up included.
  const long peak = agent.PeakRssKb();
  std::printf(
      "soak: peak resident set %ld KiB (budget %ld KiB), processor %.2f s in %ld s, playback frames %llu\n",
      peak, kPeakBudgetKb, agent.CpuSeconds(), total, static_cast<unsigned long long>(playbackFrames));
  if (peak > kPeakBudgetKb) {
    std::printf("soak: FAIL: peak resident set over budget\n");
    ok = false;
  }
  std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
  // The agent is stopped only on this path; the early failure returns end the process without it.
  agent.Stop();
  return ok ? 0 : 1;
}
