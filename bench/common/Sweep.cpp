/*
 * Runs the channel sweep. For each channel count, RunAgent drives the agent in a BenchSystem with
 * a viewer per channel and times frames through LatencyProbe. RunComparison then runs socat and
 * ffmpeg through RunPeer with the same clip, frame rate, chunk size and window. Each Point is
 * printed as it completes, then all points go into a Markdown table, and PrintGoals checks the 4-
 * and 64-channel points against fixed limits. Only the agent runs decide RunSweep's result; a
 * failed comparison only prints its error.
 */
#include "common/Sweep.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/BenchSystem.h"
#include "common/LatencyProbe.h"
#include "common/ProcStats.h"
#include "common/RelayPeer.h"

namespace bench {
namespace {

struct AgentPoint {
  bool ok = false;
  double cpu = 0, seconds = 0;
  uint64_t bytes = 0, deviceBytes = 0;
  Percentiles latency;
  // threads holds the Threads line of the status file, a count rather than KiB.
  long peakRssKb = 0, vmSizeKb = 0, threads = 0;
};

struct Point {
  int channels = 0;
  double offeredMbit = 0;
  AgentPoint agent;
  PeerResult floor, peer;
};

// Processor seconds per GiB relayed: 0.5 s over 2 GiB gives 0.25; zero bytes gives 0 rather than a
// division by zero.
double PerGib(double cpu, uint64_t bytes) {
  return bytes ? cpu / (double(bytes) / double(1ULL << 30)) : 0;
}

void Sleep(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// One agent run: CPU, bytes and latency over the same window; memory and
// threads at its end.
AgentPoint RunAgent(const SweepOptions& o, int channels) {
  AgentPoint a;
  LatencyProbe probe;
  BenchSystem sys(o.workDir + "/agent" + std::to_string(channels));
  // The device options are set before Start, so the simulator uses this clip, pace and chunking
  // from its first frame.
  devsim::Options& dev = sys.DeviceOptions();
  dev.mainClip = dev.subClip = o.clip;
  dev.paceFps = o.fps;
  dev.maxChunk = o.maxChunk;
  dev.chunksCrossFrames = false;  // frames leave whole at their tick, as from an encoder
  // Each whole live frame is reported to the probe with its channel and send time, giving one end
  // of the latency measure.
  dev.onLiveFrameSent = [&probe](int ch, int, const uint8_t* au, size_t n, bool, int64_t at) {
    probe.OnDeviceFrame(ch, au, n, at);
  };
  std::string error;
  // Registration and viewer start-up are each allowed 30 s plus a second per channel, e.g. 94 s at
  // 64 channels.
  const auto bound = std::chrono::seconds(30 + channels);
  if (!sys.Start(channels, &error) || !sys.WaitRegistered(bound)) {
    std::fprintf(stderr, "FAILED: %d channels: %s\n", channels,
                 error.empty() ? "cameras did not register" : error.c_str());
    return a;
  }
  // The media hook is installed once the cameras are registered; the probe matches each packet to
  // a frame sent by the device.
  sys.Platform().Transfer().SetMediaHook(
      [&probe](const std::string& id, const uint8_t* p, size_t n) { probe.OnPacket(id, p, n); });
  if (!sys.StartViewers(bound)) {
    std::fprintf(stderr, "FAILED: %d channels: viewers got no key frame\n", channels);
    return a;
  }
  // Two seconds of warm-up before the CPU, byte and time baselines are taken.
  Sleep(2);
  const pid_t pid = sys.AgentPid();
  const double cpu0 = ProcessCpuSeconds(pid);
  const uint64_t b0 = sys.RelayedVideoBytes(), d0 = sys.DeviceLiveBytes();
  const int64_t t0 = MonoNs();
  probe.Record(true);
  Sleep(o.seconds);
  probe.Record(false);
  a.cpu = ProcessCpuSeconds(pid) - cpu0;
  a.bytes = sys.RelayedVideoBytes() - b0;
  a.deviceBytes = sys.DeviceLiveBytes() - d0;
  a.seconds = double(MonoNs() - t0) / 1e9;
  a.latency = ComputePercentiles(probe.Samples());
  a.peakRssKb = StatusKb(pid, "VmHWM");
  a.vmSizeKb = StatusKb(pid, "VmSize");
  a.threads = StatusKb(pid, "Threads");
  // The run only counts if the agent is still alive at the end and relayed some video inside the
  // window.
  a.ok = sys.AgentRunning() && a.bytes > 0;
  return a;
}

// Runs socat as the raw-copy floor when floor is set, otherwise ffmpeg as the peer, over the same
// frames and at the same channel count.
PeerResult RunComparison(const SweepOptions& o, const std::vector<std::vector<uint8_t>>& frames, int channels,
                         bool floor) {
  PeerOptions po;
  po.frames = &frames;
  po.channels = channels;
  po.fps = o.fps;
  po.maxChunk = o.maxChunk;
  po.crossFrames = false;  // as the device simulator in the agent's run
  po.measureSeconds = o.seconds;
  // Warm-up grows with channel count: 2.25 s at 4 channels and 6 s at 64.
  po.warmupSeconds = 2 + channels / 16.0;  // dozens of programs take a while to start
  po.workDir = o.workDir;
  if (floor) {
    po.name = "socat";
    // Latency is timed only for socat, which appears as the floor's latency in the printout and
    // table.
    po.latency = true;
    po.argv = {"socat", "-u", "UNIX-CONNECT:{UNIX}", "TCP:127.0.0.1:{PORT},nodelay"};
  } else {
    po.name = "ffmpeg";
    po.argv = {
        "ffmpeg", "-nostdin",    "-hide_banner", "-loglevel", "error", "-f",   "h264",
        "-i",     "unix:{UNIX}", "-c",           "copy",      "-f",    "h264", "tcp://127.0.0.1:{PORT}"};
  }
  return RunPeer(po);
}

void PrintPoint(const Point& p) {
  const AgentPoint& a = p.agent;
  std::printf("sweep: %d channel%s with a viewer each, %.1f Mbit/s offered in all, %.0f s window\n",
              p.channels, p.channels == 1 ? "" : "s", p.offeredMbit, a.seconds);
  std::printf("  camlink      : %7.3f CPU s/GiB, relayed %.1f%% of what the device sent\n",
              PerGib(a.cpu, a.bytes), a.deviceBytes ? 100.0 * double(a.bytes) / double(a.deviceBytes) : 0.0);
  std::printf("  latency      : %s\n", FormatPercentiles(a.latency, "ms").c_str());
  std::printf("  agent        : peak RSS %.2f MiB, VmSize %.1f MiB, %ld threads\n", a.peakRssKb / 1024.0,
              a.vmSizeKb / 1024.0, a.threads);
  if (p.floor.ok)
    std::printf("  floor: socat : %7.3f CPU s/GiB; latency %s\n", PerGib(p.floor.cpuSeconds, p.floor.bytes),
                FormatPercentiles(ComputePercentiles(p.floor.latencyMs), "ms").c_str());
  else
    std::printf("  floor: %s\n", p.floor.error.c_str());
  if (p.peer.ok)
    std::printf("  peer: ffmpeg : %7.3f CPU s/GiB\n", PerGib(p.peer.cpuSeconds, p.peer.bytes));
  else
    std::printf("  peer: %s\n", p.peer.error.c_str());
}

// The agent's CPU per GiB as a multiple of the comparison's; 0 when that run failed or delivered
// nothing, which also shows as 0.00x in the table.
double Ratio(const AgentPoint& a, const PeerResult& r) {
  return r.ok && r.bytes ? PerGib(a.cpu, a.bytes) / PerGib(r.cpuSeconds, r.bytes) : 0;
}

// First point with this channel count whose agent run succeeded, or null.
const Point* Find(const std::vector<Point>& points, int channels) {
  for (const Point& p : points)
    if (p.channels == channels && p.agent.ok) return &p;
  return nullptr;
}

// Each goal is printed only when the points it needs exist, so a sweep without 4 or 64 channels
// skips those lines.
void PrintGoals(const std::vector<Point>& points) {
  const Point* four = Find(points, 4);
  const Point* top = Find(points, 64);
  std::printf("goals:\n");
  if (four && top) {
    // CPU per GiB at 64 channels over that at 4 channels; the verdict passes when it is at most
    // 1.25.
    const double r = PerGib(top->agent.cpu, top->agent.bytes) / PerGib(four->agent.cpu, four->agent.bytes);
    std::printf("  CPU per GiB, 64 channels / 4 channels = %.2fx (at most 1.25x): %s\n", r,
                Verdict(r, 1.25, true));
  }
  if (top) {
    std::printf("  p95 latency at 64 channels %.3f ms (under 3 ms): %s\n", top->agent.latency.p95,
                Verdict(top->agent.latency.p95, 3.0));
    std::printf("  peak RSS at 64 channels %.2f MiB (under 24 MiB): %s\n", top->agent.peakRssKb / 1024.0,
                Verdict(double(top->agent.peakRssKb), 24.0 * 1024));
  }
  if (four) {
    const double f = Ratio(four->agent, four->floor), q = Ratio(four->agent, four->peer);
    std::printf("  4 channels: camlink / socat = %.2fx (at most 1.3x): %s\n", f, Verdict(f, 1.3, true));
    std::printf("  4 channels: camlink / ffmpeg = %.2fx (below 1x): %s\n", q, Verdict(q, 1.0));
  }
}

}  // namespace

// Loads the clip once; the frames are shared by every socat and ffmpeg run, while the agent's
// device simulator reads the clip itself.
bool RunSweep(const SweepOptions& o) {
  std::vector<std::vector<uint8_t>> frames;
  std::string error;
  if (!LoadAccessUnits(o.clip, &frames, &error)) {
    std::fprintf(stderr, "FAILED: --clip: %s\n", error.c_str());
    return false;
  }
  uint64_t clipBytes = 0;
  for (const auto& f : frames) clipBytes += f.size();
  // A successful load returns at least one frame, so the division is defined.
  const double meanFrame = double(clipBytes) / double(frames.size());

  std::vector<Point> points;
  bool ok = true;
  for (int channels : o.channels) {
    Point p;
    p.channels = channels;
    // Mean frame size in bits times frame rate times channels: 20000-byte frames at 25 fps on 4
    // channels offer 16 Mbit/s.
    p.offeredMbit = meanFrame * 8 * o.fps * channels / 1e6;
    p.agent = RunAgent(o, channels);
    p.floor = RunComparison(o, frames, channels, true);
    p.peer = RunComparison(o, frames, channels, false);
    // Only the agent's outcome goes into the return value.
    ok = ok && p.agent.ok;
    PrintPoint(p);
    points.push_back(std::move(p));
  }

  std::printf(
      "\n| Channels | Mbit/s | camlink CPU s/GiB | socat | ffmpeg | / socat | / ffmpeg | p50 / p95 / p99 ms "
      "| socat p95 ms | peak RSS MiB | threads | VmSize MiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Point& p : points) {
    const AgentPoint& a = p.agent;
    std::printf(
        "| %d | %.0f | %.2f | %.2f | %.2f | %.2fx | %.2fx | %.2f / %.2f / %.2f | %.2f | %.2f | %ld | %.1f "
        "|\n",
        p.channels, p.offeredMbit, PerGib(a.cpu, a.bytes), PerGib(p.floor.cpuSeconds, p.floor.bytes),
        PerGib(p.peer.cpuSeconds, p.peer.bytes), Ratio(a, p.floor), Ratio(a, p.peer), a.latency.p50,
        a.latency.p95, a.latency.p99, ComputePercentiles(p.floor.latencyMs).p95, a.peakRssKb / 1024.0,
        a.threads, a.vmSizeKb / 1024.0);
  }
  PrintGoals(points);
  return ok;
}

}  // namespace bench
