// System benchmarks: the Release agent between the two simulators, each figure
// printed next to its comparison measured in the same run.
//
//   system_bench idle     [--seconds 30]
//   system_bench relay    --clip FILE [--seconds 15] [--fps1 400] [--fps4 100] [--max-chunk 8192] [--channels
//   1|4] system_bench latency  [--seconds 30] system_bench startup  [--rounds 3] [--viewer-rounds 5]
//   system_bench memory   [--seconds 20] [--clip FILE]
//   system_bench hold     [--seconds 60] [--cameras 4] [--viewers 1] [--fps 25] [--clip FILE]
//                         (the system up, for a profiler; prints the agent's pid)
//   system_bench sweep    --clip FILE [--channels "1 4 16 64"] [--seconds 10] [--fps 25]
//   system_bench threads  [--cameras 64] [--seconds 10] [--fps 25] [--clip FILE] [--guest-base HEX]
//                         (VmSize, RSS, threads and each thread's stack use with a viewer per camera)
//
// Runs in a private network namespace (root), where the master's port 8080 and
// the discovery broadcast stay private.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/BenchSystem.h"
#include "common/LatencyProbe.h"
#include "common/ProcStats.h"
#include "common/RelayPeer.h"
#include "common/Sweep.h"
#include "common/ThreadStacks.h"
#include "platsim/Wire.h"

// Declared here because posix_spawnp in SleepProbe::Start takes the environment explicitly, and
// the sleeper gets this process's own.
extern char** environ;

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Options given as name/value pairs, with name being the flag including its dashes, for example
// "--seconds" mapped to "30".
struct Args {
  std::map<std::string, std::string> named;
  // Returns the fallback only when the key is absent. A present value goes through atof, so
  // "--seconds 15" gives 15.0 but "--seconds abc" gives 0, not the fallback.
  double Num(const char* key, double fallback) const {
    auto it = named.find(key);
    return it == named.end() ? fallback : std::atof(it->second.c_str());
  }
  // Returns the raw text, or the fallback (empty by default) when the flag was not given.
  std::string Text(const char* key, const std::string& fallback = "") const {
    auto it = named.find(key);
    return it == named.end() ? fallback : it->second;
  }
};

// Builds a scratch directory for one figure that is unique per process, e.g. figure "idle" in pid
// 1234 gives <tmp>/camlink-bench-idle-1234. create_directories without an error_code throws if it
// cannot create it.
std::string WorkDir(const std::string& figure) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/camlink-bench-" + figure + "-" +
                    std::to_string(getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

// Takes fractional seconds, so 0.3 sleeps 300 ms.
void SleepSeconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Always returns false so callers can write "return Fail(...)". With a system given, it also says
// whether the agent process has died, which tells a crash from a slow start.
bool Fail(const std::string& what, bench::BenchSystem* sys = nullptr) {
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  if (sys != nullptr && !sys->AgentRunning()) std::fprintf(stderr, "  (the agent is not running)\n");
  return false;
}

// Starts the agent with the given number of simulated cameras, then allows 30 s for all of them to
// register. The error text from Start is carried into the message.
bool StartSystem(bench::BenchSystem& sys, int cameras) {
  std::string error;
  if (!sys.Start(cameras, &error)) return Fail("start: " + error, &sys);
  if (!sys.WaitRegistered(seconds(30))) return Fail("cameras did not register within 30 s", &sys);
  return true;
}

// Processor time of a child that only sleeps, over the same window: what an idle
// process costs on this machine.
struct SleepProbe {
  // Stays -1 when the spawn failed; Finish then reports -1 for both figures.
  pid_t pid = -1;
  // Spawns "sleep", looked up on PATH, with the duration rendered by to_string, e.g. 30 becomes
  // "30.000000".
  void Start(double secs) {
    std::string s = std::to_string(secs);
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(s.c_str()), nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  // CPU seconds and peak RSS (KiB) once it ended.
  void Finish(double* cpu, long* maxRssKb) {
    *cpu = -1;
    *maxRssKb = -1;
    // No child to wait for, so both outputs keep -1.
    if (pid < 0) return;
    int st = 0;
    rusage ru{};
    // Blocks until the child exits and collects its rusage; user and system times are summed
    // below. On failure the outputs stay -1.
    if (wait4(pid, &st, 0, &ru) != pid) return;
    *cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    *maxRssKb = ru.ru_maxrss;
  }
};

// Prints per-thread CPU over the window as the difference from the snapshot taken at its start. A
// thread absent from that snapshot gets 0 from b[name], so all its CPU counts. The rows are sorted
// by use, and 0.15 s over a 30 s window prints as 0.50%.
void PrintThreads(pid_t pid, const std::vector<std::pair<std::string, double>>& before, double secs) {
  std::map<std::string, double> b(before.begin(), before.end());
  std::vector<std::pair<std::string, double>> d;
  for (const auto& t : bench::ThreadCpuSeconds(pid)) d.emplace_back(t.first, t.second - b[t.first]);
  std::sort(d.begin(), d.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  std::printf("  agent threads (CPU %% of one core, by name):");
  int shown = 0;
  for (const auto& t : d) {
    // Caps the list at six threads.
    if (shown++ == 6) break;
    std::printf(" %s %.2f%%;", t.first.c_str(), 100.0 * t.second / secs);
  }
  std::printf("\n");
}

// ---- idle ----

bool Idle(const Args& args) {
  // The idle figure holds 4 registered cameras with no viewer and compares the agent's CPU with
  // that of a plain sleep process over the same window.
  const double secs = args.Num("--seconds", 30);
  bench::BenchSystem sys(WorkDir("idle"));
  if (!StartSystem(sys, 4)) return false;
  // Start-up work would otherwise count as idle cost.
  SleepSeconds(3);  // let start-up settle

  // Started together with the window, so the sleeper's CPU is the baseline for the same span.
  SleepProbe sleeper;
  sleeper.Start(secs);
  const pid_t pid = sys.AgentPid();
  const auto threads0 = bench::ThreadCpuSeconds(pid);
  const double cpu0 = bench::ProcessCpuSeconds(pid);
  uint64_t frames0 = 0;
  // Frame counters of both live streams (index 0 and 1) of all four cameras, read before and after
  // to count what the agent pulled during the window.
  for (int i = 0; i < 4; ++i) frames0 += sys.Device().Live(i, 0).frames + sys.Device().Live(i, 1).frames;
  // The clock starts after the snapshots, and the real elapsed time is used below rather than the
  // requested seconds.
  const int64_t t0 = bench::MonoNs();
  SleepSeconds(secs);
  const double cpu1 = bench::ProcessCpuSeconds(pid);
  const double elapsed = double(bench::MonoNs() - t0) / 1e9;
  uint64_t frames1 = 0;
  for (int i = 0; i < 4; ++i) frames1 += sys.Device().Live(i, 0).frames + sys.Device().Live(i, 1).frames;
  double sleepCpu = 0;
  long sleepRss = 0;
  // Waits for the sleeper, which began before the window and so has normally ended by now.
  sleeper.Finish(&sleepCpu, &sleepRss);

  // Agent CPU as a share of one core, e.g. 0.09 s of CPU over 30 s gives 0.3%.
  const double pct = 100.0 * (cpu1 - cpu0) / elapsed;
  std::printf("idle: logged in, 4 cameras registered, no viewer, %.1f s window\n", elapsed);
  std::printf("  device live frames read by the agent in the window: %llu (%.1f/s)\n",
              (unsigned long long)(frames1 - frames0), double(frames1 - frames0) / elapsed);
  std::printf("  camlink : %6.3f %% of one core (%.3f s CPU)\n", pct, cpu1 - cpu0);
  std::printf("  sleep   : %6.3f %% of one core (%.3f s CPU)\n", 100.0 * sleepCpu / elapsed, sleepCpu);
  // The budget is fixed at 1% of one core, so the printed ratio equals the percentage.
  std::printf("  budget  : %6.3f %%  -> camlink at %.2fx the budget: %s\n", 1.0, pct / 1.0,
              bench::Verdict(pct, 1.0));
  PrintThreads(pid, threads0, elapsed);
  return true;
}

// ---- relay ----

struct AgentRelay {
  // CPU seconds and the wall-clock seconds of the window.
  double cpu = 0, seconds = 0;
  // Video bytes relayed to the transfer server, and live bytes the device sent, both counted over
  // the window.
  uint64_t bytes = 0, deviceBytes = 0;
};

// Runs one relay case on its own system: the clip is used for both streams at the given pace and
// chunk size. Viewers start, 2 s settle, then CPU and both byte counters are taken as deltas over
// the window.
bool RelayAgent(const std::string& clip, int channels, int fps, size_t maxChunk, double secs,
                AgentRelay* out) {
  bench::BenchSystem sys(WorkDir("relay-agent"));
  sys.DeviceOptions().mainClip = clip;
  sys.DeviceOptions().subClip = clip;
  sys.DeviceOptions().paceFps = fps;
  sys.DeviceOptions().maxChunk = maxChunk;
  if (!StartSystem(sys, channels)) return false;
  if (!sys.StartViewers(seconds(20))) return Fail("viewers got no key frame", &sys);
  SleepSeconds(2);
  const pid_t pid = sys.AgentPid();
  const auto threads0 = bench::ThreadCpuSeconds(pid);
  const double cpu0 = bench::ProcessCpuSeconds(pid);
  const uint64_t b0 = sys.RelayedVideoBytes(), d0 = sys.DeviceLiveBytes();
  const int64_t t0 = bench::MonoNs();
  SleepSeconds(secs);
  out->cpu = bench::ProcessCpuSeconds(pid) - cpu0;
  out->bytes = sys.RelayedVideoBytes() - b0;
  out->deviceBytes = sys.DeviceLiveBytes() - d0;
  out->seconds = double(bench::MonoNs() - t0) / 1e9;
  PrintThreads(pid, threads0, out->seconds);
  return true;
}

// Prints throughput in MiB/s and CPU seconds per GiB relayed, e.g. 0.5 s of CPU for 2 GiB is 0.25.
// Zero bytes print 0 instead of dividing.
void PrintRelayRow(const char* name, double cpu, uint64_t bytes, double secs) {
  const double gib = double(bytes) / double(1ULL << 30);
  std::printf("  %-22s %8.1f MiB/s  %7.3f s CPU  %7.3f CPU s/GiB\n", name, double(bytes) / secs / 1048576.0,
              cpu, gib > 0 ? cpu / gib : 0.0);
}

// Compares the agent's CPU cost per relayed byte with two external relays that are fed the same
// frames at the same pace and chunking.
bool Relay(const Args& args) {
  const std::string clip = args.Text("--clip");
  const double secs = args.Num("--seconds", 15);
  std::vector<std::vector<uint8_t>> frames;
  std::string error;
  // When --clip is missing, error is still empty, so the message reads just "--clip: ".
  if (clip.empty() || !bench::LoadAccessUnits(clip, &frames, &error)) return Fail("--clip: " + error);
  uint64_t clipBytes = 0;
  for (const auto& f : frames) clipBytes += f.size();
  // Mean access-unit size, used only to state the offered bit rate.
  const double meanFrame = double(clipBytes) / double(frames.size());
  const std::string dir = WorkDir("relay");
  // The device's live messages carry 1..maxChunk bytes each; the floor and
  // the peer get their bytes in pieces of the same sizes.
  const size_t maxChunk = size_t(args.Num("--max-chunk", 8192));

  // Any failed case makes the figure fail, but the remaining case still runs.
  bool ok = true;
  // The default 0 runs both the 1-channel and the 4-channel case.
  const int only = int(args.Num("--channels", 0));  // 1 or 4: that case alone
  for (int channels : {1, 4}) {
    if (only != 0 && only != channels) continue;
    // The defaults of 400 fps on one channel and 100 fps on four give the same 400 frames/s in
    // total. The offered rate printed below is meanFrame*8*fps*channels/1e6, e.g. 5000 B at 100
    // fps on 4 channels gives 16 Mbit/s.
    const int fps = int(args.Num(channels == 1 ? "--fps1" : "--fps4", channels == 1 ? 400 : 100));
    std::printf(
        "relay: %d live channel%s, %d fps each, mean frame %.0f B (%.0f Mbit/s offered in all), device "
        "writes "
        "of 1..%zu B, %.0f s window\n",
        channels, channels == 1 ? "" : "s", fps, meanFrame, meanFrame * 8 * fps * channels / 1e6, maxChunk,
        secs);
    AgentRelay a;
    if (!RelayAgent(clip, channels, fps, maxChunk, secs, &a)) {
      ok = false;
      continue;
    }
    // The same frames, channel count, pace, chunk size and window as the agent's run, so the
    // CPU-per-GiB figures compare like with like.
    bench::PeerOptions po;
    po.frames = &frames;
    po.channels = channels;
    po.fps = fps;
    po.maxChunk = maxChunk;
    po.measureSeconds = secs;
    po.workDir = dir;
    po.name = "socat";
    // socat copies bytes from a Unix socket to TCP with no parsing at all, which makes it the
    // floor. The {UNIX} and {PORT} markers are passed to RunPeer as they stand.
    po.argv = {"socat", "-u", "UNIX-CONNECT:{UNIX}", "TCP:127.0.0.1:{PORT},nodelay"};
    bench::PeerResult floor = bench::RunPeer(po);
    po.name = "ffmpeg";
    // ffmpeg demuxes the H.264 stream and copies it without re-encoding, which makes it a peer
    // that parses the stream as the agent does.
    po.argv = {
        "ffmpeg", "-nostdin",    "-hide_banner", "-loglevel", "error", "-f",   "h264",
        "-i",     "unix:{UNIX}", "-c",           "copy",      "-f",    "h264", "tcp://127.0.0.1:{PORT}"};
    bench::PeerResult peer = bench::RunPeer(po);

    PrintRelayRow("camlink", a.cpu, a.bytes, a.seconds);
    if (floor.ok)
      PrintRelayRow("floor: socat", floor.cpuSeconds, floor.bytes, floor.seconds);
    else
      std::printf("  floor: %s\n", floor.error.c_str());
    if (peer.ok)
      PrintRelayRow("peer: ffmpeg -c copy", peer.cpuSeconds, peer.bytes, peer.seconds);
    else
      std::printf("  peer: %s\n", peer.error.c_str());
    // Below 100% means the agent dropped or had not yet forwarded part of what the device wrote
    // during the window.
    std::printf("  relayed %.1f%% of what the device sent\n",
                a.deviceBytes ? 100.0 * double(a.bytes) / double(a.deviceBytes) : 0.0);
    // CPU seconds per GiB, or 0 when nothing was moved.
    auto perGib = [](double cpu, uint64_t bytes) {
      return bytes ? cpu / (double(bytes) / double(1ULL << 30)) : 0;
    };
    const double mine = perGib(a.cpu, a.bytes);
    if (floor.ok) {
      // Ratio of cost per GiB, e.g. camlink 0.30 against socat 0.20 gives 1.5x, which is within
      // the 2x budget.
      const double r = mine / perGib(floor.cpuSeconds, floor.bytes);
      std::printf("  camlink / floor = %.2fx (budget at most 2x): %s\n", r, bench::Verdict(r, 2.0, true));
    }
    if (peer.ok) {
      const double r = mine / perGib(peer.cpuSeconds, peer.bytes);
      std::printf("  camlink / peer  = %.2fx (budget below 1x): %s\n", r, bench::Verdict(r, 1.0));
    }
  }
  return ok;
}

// ---- latency ----

bool Latency(const Args& args) {
  // Measures the time from the device writing a frame's last byte to the transfer server holding
  // the packet, with socat on the same path as the floor.
  const double secs = args.Num("--seconds", 30);
  bench::LatencyProbe probe;
  bench::BenchSystem sys(WorkDir("latency"));
  sys.DeviceOptions().chunksCrossFrames = false;  // every frame leaves the device whole at its tick
  // Each frame's bytes and send time go to the probe per channel, so that packets arriving later
  // can be matched to them.
  sys.DeviceOptions().onLiveFrameSent = [&probe](int ch, int, const uint8_t* au, size_t n, bool, int64_t at) {
    probe.OnDeviceFrame(ch, au, n, at);
  };
  if (!StartSystem(sys, 4)) return false;
  // Every media packet the transfer server receives goes to the probe for matching.
  sys.Platform().Transfer().SetMediaHook(
      [&probe](const std::string& id, const uint8_t* p, size_t n) { probe.OnPacket(id, p, n); });
  // Without viewers there would be no packets to match.
  if (!sys.StartViewers(seconds(20))) return Fail("viewers got no key frame", &sys);
  SleepSeconds(2);
  // Only the window after the 2 s settle is recorded.
  probe.Record(true);
  SleepSeconds(secs);
  probe.Record(false);
  const bench::Percentiles p = bench::ComputePercentiles(probe.Samples());
  const size_t matched = probe.Matched(), unmatched = probe.Unmatched();
  // Stopped before the floor run, so socat does not compete with the agent for CPU.
  sys.Stop();

  // Floor: socat relaying the same frames at the same pace from a Unix socket to TCP.
  std::vector<std::vector<uint8_t>> frames;
  std::string error;
  bench::LoadAccessUnits(std::string(CAMLINK_BENCH_DATA_DIR) + "/clip_640x360.h264", &frames, &error);
  bench::PeerOptions po;
  po.name = "socat";
  po.argv = {"socat", "-u", "UNIX-CONNECT:{UNIX}", "TCP:127.0.0.1:{PORT},nodelay"};
  po.frames = &frames;
  po.channels = 4;
  po.fps = 25;
  // The floor window is capped at 15 s however long the agent window was.
  po.measureSeconds = std::min(secs, 15.0);
  // Asks RunPeer for per-frame latencies in latencyMs.
  po.latency = true;
  po.crossFrames = false;  // as the device simulator in this run
  po.workDir = WorkDir("latency-floor");
  bench::PeerResult floor = bench::RunPeer(po);
  const bench::Percentiles f = bench::ComputePercentiles(floor.latencyMs);

  std::printf(
      "latency: device writes a frame's last byte -> transfer server holds the packet; 4 channels, 25 fps, "
      "%.0f s\n",
      secs);
  std::printf("  camlink      : %s  (%zu frames matched, %zu packets unmatched)\n",
              bench::FormatPercentiles(p, "ms").c_str(), matched, unmatched);
  if (floor.ok)
    std::printf("  floor: socat : %s\n", bench::FormatPercentiles(f, "ms").c_str());
  else
    std::printf("  floor: %s\n", floor.error.c_str());
  // The budget is a p95 under 3 ms, e.g. a p95 of 1.2 ms prints 0.40x.
  std::printf("  budget       : p95 under 3 ms -> camlink p95 at %.2fx the budget: %s\n", p.p95 / 3.0,
              bench::Verdict(p.p95, 3.0));
  // Success depends only on the agent having matched samples; a failed floor run is printed but
  // does not fail the figure.
  return p.n > 0;
}

// ---- startup ----

bool Startup(const Args& args) {
  const int rounds = int(args.Num("--rounds", 3));
  const int viewerRounds = int(args.Num("--viewer-rounds", 5));
  // Four sample lists collected over all rounds, all in milliseconds.
  std::vector<double> listToReg, listToFirstFrame, viewerToKey, viewerToDeviceKey;
  // Each round builds a fresh system, so an agent start-up is measured once per round.
  for (int round = 0; round < rounds; ++round) {
    bench::LatencyProbe probe;
    std::mutex mu;
    // Per-channel monotonic nanoseconds of the first frame sent and of the latest key frame sent.
    // mu guards them between the device callback and this loop.
    std::map<int, int64_t> firstFrame, lastDeviceKey;
    bench::BenchSystem sys(WorkDir("startup"));
    sys.DeviceOptions().chunksCrossFrames = false;
    sys.DeviceOptions().onLiveFrameSent = [&](int ch, int, const uint8_t* au, size_t n, bool key,
                                              int64_t now) {
      probe.OnDeviceFrame(ch, au, n, now);
      std::lock_guard<std::mutex> lock(mu);
      // Only the first frame of each channel is kept.
      if (!firstFrame.count(ch)) firstFrame[ch] = now;
      // Overwritten on each key frame, so after a viewer start it holds the newest one.
      if (key) lastDeviceKey[ch] = now;
    };
    if (!StartSystem(sys, 4)) return false;
    sys.Platform().Transfer().SetMediaHook(
        [&probe](const std::string& id, const uint8_t* p, size_t n) { probe.OnPacket(id, p, n); });
    platsim::Received login;
    if (!sys.Platform().Logic().WaitForLogin(seconds(5), &login)) return Fail("no login", &sys);
    // Login time is moved onto this process's clock by the offset. Since the camera list goes out
    // at login, it serves as the zero point.
    const double listMs = double(login.atMs) + sys.PlatformClockOffsetMs();  // the list goes out on login
    for (const platsim::Registration& reg : sys.Platform().Transfer().Registrations()) {
      // Shifted by the same offset, e.g. a login at 1000 ms and a registration at 1400 ms give 400
      // ms.
      listToReg.push_back(double(reg.atMs) + sys.PlatformClockOffsetMs() - listMs);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // Frame times are ns, so /1e6 brings them to ms before subtracting.
      for (const auto& f : firstFrame) listToFirstFrame.push_back(double(f.second) / 1e6 - listMs);
    }
    // For each camera: stop its stream, pause 0.3 s, start it again, then time the first key frame
    // on the wire from t0. Failing to see one within 5 s ends the whole figure.
    for (int r = 0; r < viewerRounds; ++r) {
      for (int cam = 0; cam < 4; ++cam) {
        const std::string id = bench::BenchSystem::CameraId(cam);
        sys.Platform().Transfer().StopStream(id);
        SleepSeconds(0.3);
        const int64_t t0 = bench::MonoNs();
        sys.Platform().Transfer().StartStream(id);
        int64_t at = 0;
        if (!probe.WaitKey(cam, t0, milliseconds(5000), &at))
          return Fail("no key frame after a viewer start", &sys);
        viewerToKey.push_back(double(at - t0) / 1e6);
        std::lock_guard<std::mutex> lock(mu);
        // Counted only when the device's latest key frame came after the start, e.g. a start at
        // 10.000 s and a device key at 10.045 s give 45 ms. An older key frame means no sample.
        if (lastDeviceKey[cam] > t0) viewerToDeviceKey.push_back(double(lastDeviceKey[cam] - t0) / 1e6);
      }
    }
  }
  const bench::Percentiles reg = bench::ComputePercentiles(listToReg);
  const bench::Percentiles first = bench::ComputePercentiles(listToFirstFrame);
  const bench::Percentiles key = bench::ComputePercentiles(viewerToKey);
  const bench::Percentiles dkey = bench::ComputePercentiles(viewerToDeviceKey);
  std::printf("startup: %d agent starts with 4 cameras, %d viewer starts per camera and start\n", rounds,
              viewerRounds);
  std::printf("  camera list -> registered on transfer   : %s\n",
              bench::FormatPercentiles(reg, "ms").c_str());
  std::printf("    of which list -> device's first frame: %s\n",
              bench::FormatPercentiles(first, "ms").c_str());
  std::printf("  viewer start -> first key frame on wire : %s\n",
              bench::FormatPercentiles(key, "ms").c_str());
  std::printf("    of which start -> device sent the IDR: %s\n",
              bench::FormatPercentiles(dkey, "ms").c_str());
  std::printf("    without a forced key frame the wait is up to the clip's key-frame interval, 1000 ms\n");
  // Both budgets apply to the maximum rather than a percentile: 1500 ms for registration and 300
  // ms to the first key frame.
  std::printf("  budget: list -> registered under 1500 ms: max at %.2fx: %s\n", reg.max / 1500.0,
              bench::Verdict(reg.max, 1500.0));
  std::printf("  budget: viewer -> key frame under 300 ms: max at %.2fx: %s\n", key.max / 300.0,
              bench::Verdict(key.max, 300.0));
  return reg.n > 0 && key.n > 0;
}

// ---- hold: the system up for a profiler ----

bool Hold(const Args& args) {
  // Keeps the system running for the given time with optional viewers, so an external profiler can
  // attach to the printed pid.
  bench::BenchSystem sys(WorkDir("hold"));
  const std::string clip = args.Text("--clip");
  if (!clip.empty()) {
    sys.DeviceOptions().mainClip = clip;
    sys.DeviceOptions().subClip = clip;
  }
  // The pace applies whether or not a clip was given.
  sys.DeviceOptions().paceFps = int(args.Num("--fps", 25));
  if (!StartSystem(sys, int(args.Num("--cameras", 4)))) return false;
  // Viewers start only when --viewers is above 0; any positive value starts them.
  if (args.Num("--viewers", 0) > 0 && !sys.StartViewers(seconds(20))) return Fail("no key frame", &sys);
  std::printf("agent pid %d\n", int(sys.AgentPid()));
  SleepSeconds(args.Num("--seconds", 60));
  return true;
}

// ---- memory ----

bool Memory(const Args& args) {
  const double secs = args.Num("--seconds", 20);
  bench::BenchSystem sys(WorkDir("memory"));
  // One 30-minute recording using clip 0, copied for channels 0 and 1. rec is reused with only its
  // channel changed, and push_back stores a copy each time.
  devsim::Recording rec;
  rec.start = devsim::DateTime{2024, 3, 2, 10, 0, 0};
  rec.end = devsim::DateTime{2024, 3, 2, 10, 30, 0};
  rec.clip = 0;
  std::vector<devsim::Recording> recs;
  for (int ch = 0; ch < 2; ++ch) {
    rec.channel = ch;
    recs.push_back(rec);
  }
  // Only the two recordings set below are offered.
  sys.DeviceOptions().defaultRecordings = false;
  const std::string clip = args.Text("--clip");  // for live and recorded video alike
  if (!clip.empty()) {
    sys.DeviceOptions().mainClip = clip;
    sys.DeviceOptions().subClip = clip;
  }
  if (!StartSystem(sys, 4)) return false;
  // Set after start, before any playback is requested.
  sys.Device().SetRecordings(recs);
  SleepSeconds(2);
  const pid_t pid = sys.AgentPid();
  // Baseline resident set with cameras registered and no viewer yet.
  const long idleRss = bench::StatusKb(pid, "VmRSS");

  if (!sys.StartViewers(seconds(20))) return Fail("viewers got no key frame", &sys);
  platsim::TransferServer& tr = sys.Platform().Transfer();
  std::vector<std::string> playbacks;
  // Opens playback on cameras 0 and 1. The session count passed to the wait is 1 and then 2, one
  // more for each request.
  for (int i = 0; i < 2; ++i) {
    if (!sys.Platform().Logic().SendPlaybackRequest(bench::BenchSystem::CameraId(i)))
      return Fail("playback request", &sys);
    std::string id;
    if (!tr.WaitForPlaybackRegistration(seconds(20), &id, size_t(i + 1)))
      return Fail("no playback session", &sys);
    playbacks.push_back(id);
    // The whole-day query covers the recording. A further message on the session must arrive
    // within 30 s before playback starts.
    if (!tr.QueryRecords(id, "2024-03-02 00:00:00", "2024-03-02 23:59:59") ||
        !tr.WaitForMessage(id, 4, seconds(30)))
      return Fail("no record answer", &sys);
    if (!tr.PlaybackStart(id)) return Fail("playback start", &sys);
  }
  // Each playback must have delivered 10 frames before the window counts.
  for (const std::string& id : playbacks)
    if (!tr.WaitForFrames(id, 10, seconds(30))) return Fail("no playback frames on " + id, &sys);
  SleepSeconds(secs);
  // VmHWM is the peak resident set so far; VmRSS is the current one.
  const long peak = bench::StatusKb(pid, "VmHWM");
  const long rss = bench::StatusKb(pid, "VmRSS");
  uint64_t pbFrames = 0, liveFrames = 0;
  // Frames are split between live and playback by each stream's flag.
  for (const platsim::StreamStats& s : tr.AllStats()) (s.playback ? pbFrames : liveFrames) += s.videoFrames;

  // A transfer server that stops reading: the agent's memory must stay bounded.
  tr.SetStalled(bench::BenchSystem::CameraId(0), true);
  // Starts from the RSS before the stall and is sampled once a second for 15 s.
  long stallMax = rss;
  for (int i = 0; i < 15; ++i) {
    SleepSeconds(1);
    stallMax = std::max(stallMax, bench::StatusKb(pid, "VmRSS"));
  }
  tr.SetStalled(bench::BenchSystem::CameraId(0), false);
  // Taken after the stall, so this peak covers live, playback and the stall alike.
  const long peakAfter = bench::StatusKb(pid, "VmHWM");

  // A spawned child's rusage peak still counts the spawning process's pages:
  // read the sleeper's own peak while it runs.
  SleepProbe sleeper;
  sleeper.Start(1.0);
  // Gives the sleeper time to exec before its own status is read.
  SleepSeconds(0.3);
  const long sleepRss = bench::StatusKb(sleeper.pid, "VmHWM");
  double sleepCpu = 0;
  long ignored = 0;
  // Waits out the rest of the sleeper's second; its rusage peak is discarded.
  sleeper.Finish(&sleepCpu, &ignored);

  std::printf(
      "memory: 4 live channels with viewers and 2 playbacks, %.0f s (live frames %llu, playback frames "
      "%llu), clip %s\n",
      secs, (unsigned long long)liveFrames, (unsigned long long)pbFrames,
      clip.empty() ? "tests/data (default)" : std::filesystem::path(clip).filename().c_str());
  std::printf("  camlink peak RSS      : %6.2f MiB (now %.2f MiB)\n", peak / 1024.0, rss / 1024.0);
  std::printf("  camlink idle RSS      : %6.2f MiB (4 cameras registered, no viewer)\n", idleRss / 1024.0);
  std::printf("  sleep peak RSS        : %6.2f MiB\n", sleepRss / 1024.0);
  std::printf("  one viewer stalled 15 s: RSS max %.2f MiB (%+.2f MiB), peak %.2f MiB\n", stallMax / 1024.0,
              (stallMax - rss) / 1024.0, peakAfter / 1024.0);
  // The budget is 12 MiB, i.e. 12288 KiB; a peak of 9216 KiB prints 0.75x.
  std::printf("  budget                : 12 MiB -> peak at %.2fx the budget: %s\n", peakAfter / (12.0 * 1024),
              bench::Verdict(double(peakAfter), 12.0 * 1024));
  return true;
}

// ---- sweep: cost, latency and memory as channels grow ----

bool Sweep(const Args& args) {
  // Hands the channel sweep to RunSweep after checking its inputs.
  bench::SweepOptions o;
  o.clip = args.Text("--clip");
  o.seconds = args.Num("--seconds", 10);
  o.fps = int(args.Num("--fps", 25));
  o.maxChunk = size_t(args.Num("--max-chunk", 8192));
  o.workDir = WorkDir("sweep");
  // A given list replaces the default counts. Values outside 1..64 are dropped and reading stops
  // at the first non-integer, so "1 4 100 16" gives 1, 4, 16.
  if (args.named.count("--channels")) {
    o.channels.clear();
    std::istringstream in(args.Text("--channels"));
    for (int n; in >> n;)
      if (n >= 1 && n <= 64) o.channels.push_back(n);
  }
  if (o.clip.empty() || o.channels.empty()) return Fail("sweep needs --clip and channel counts in 1..64");
  return bench::RunSweep(o);
}

// ---- threads: the agent's address space, threads and stack use ----

bool Threads(const Args& args) {
  // Reports the agent's footprint with no viewer and then with a viewer on each camera, plus stack
  // use grouped by thread name.
  const int cameras = int(args.Num("--cameras", 64));
  bench::BenchSystem sys(WorkDir("threads"));
  const std::string clip = args.Text("--clip");
  // Both streams get the same clip.
  if (!clip.empty()) sys.DeviceOptions().mainClip = sys.DeviceOptions().subClip = clip;
  sys.DeviceOptions().paceFps = int(args.Num("--fps", 25));
  if (!StartSystem(sys, cameras)) return false;
  const pid_t pid = sys.AgentPid();
  // Captured before the viewers start.
  const std::string idle = bench::FormatFootprint(pid);
  // The timeout grows with the camera count, e.g. 64 cameras allow 94 s.
  if (!sys.StartViewers(seconds(30 + cameras))) return Fail("viewers got no key frame", &sys);
  SleepSeconds(args.Num("--seconds", 10));
  std::printf("threads: %d cameras registered\n", cameras);
  std::printf("  no viewer         : %s\n", idle.c_str());
  std::printf("  a viewer on each  : %s\n", bench::FormatFootprint(pid).c_str());
  std::map<std::string, std::vector<bench::ThreadStack>> byName;
  // Threads sharing a name are grouped, so pools print as one row with a count.
  for (const bench::ThreadStack& t : bench::ThreadStacks(pid)) byName[t.name].push_back(t);
  std::printf("  stacks (mapping KiB, resident KiB = touched so far, incl. the thread's TLS):\n");
  for (const auto& kind : byName) {
    long mapMin = -1, mapMax = -1, resMax = -1;
    for (const bench::ThreadStack& t : kind.second) {
      // Threads with no known mapping size are skipped. If none qualify, -1 is printed.
      if (t.mappingKb < 0) continue;
      mapMin = mapMin < 0 ? t.mappingKb : std::min(mapMin, t.mappingKb);
      mapMax = std::max(mapMax, t.mappingKb);
      resMax = std::max(resMax, t.residentKb);
    }
    std::printf("    %-16s x%-3zu mapping %ld..%ld KiB, resident max %ld KiB\n", kind.first.c_str(),
                kind.second.size(), mapMin, mapMax, resMax);
  }
  const std::string guestBase = args.Text("--guest-base");
  if (!guestBase.empty()) {
    const bench::GuestMappings g =
        bench::ReadGuestMappings(pid, std::strtoull(guestBase.c_str(), nullptr, 16));
    std::printf("  guest address space: %.1f MiB accessible; mappings of 64 KiB and more:\n",
                g.accessibleKb / 1024.0);
    for (const auto& grp : g.large)
      std::printf("    %6ld KiB x%-3d resident max %ld KiB\n", grp.sizeKb, grp.count, grp.residentMaxKb);
  }
  // Succeeds only if the agent survived the load.
  return sys.AgentRunning();
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each result line appear at once even when stdout is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Writes to closed sockets or pipes then return an error instead of killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s idle|relay|latency|startup|memory|hold|sweep|threads [--name value]...\n",
                 argv[0]);
    return 2;
  }
  Args args;
  // Reads the arguments after the figure name in pairs, e.g. "--seconds 10". A trailing unpaired
  // name is ignored, and a repeated name keeps its last value.
  for (int i = 2; i + 1 < argc; i += 2) args.named[argv[i]] = argv[i + 1];
  // Entered before any system starts, so the agent's ports and broadcasts stay in that network.
  bench::EnterBenchNetwork();
  const std::string figure = argv[1];
  bool ok = false;
  // Exit status is 0 when the figure succeeded, 1 when it failed, and 2 for usage errors or an
  // unknown figure.
  if (figure == "idle")
    ok = Idle(args);
  else if (figure == "relay")
    ok = Relay(args);
  else if (figure == "latency")
    ok = Latency(args);
  else if (figure == "startup")
    ok = Startup(args);
  else if (figure == "memory")
    ok = Memory(args);
  else if (figure == "hold")
    ok = Hold(args);
  else if (figure == "sweep")
    ok = Sweep(args);
  else if (figure == "threads")
    ok = Threads(args);
  else {
    std::fprintf(stderr, "unknown figure %s\n", figure.c_str());
    return 2;
  }
  return ok ? 0 : 1;
}
