// Congested uplink: N live channels through a loopback link shaped with tbf
// below their total bit rate, then the limit is lifted. Prints latency under
// congestion, the share of frames delivered, whether every gap on the wire is
// followed by a key frame, whether what arrived decodes, peak RSS and the
// time to recover. The agent under test is camlink-bench, or the binary in
// CAMLINK_BENCH_AGENT_BINARY (a build without the latency bound, say).
//
//   uplink_bench --clip F [--channels 4] [--rate 8mbit] [--seconds 20] [--bound-ms 1500]
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/BenchSystem.h"
#include "common/ProcStats.h"
#include "support/Ffmpeg.h"
#include "support/UplinkProbe.h"

namespace {

using std::chrono::seconds;

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Live video bytes the transfer server has taken from each camera.
std::vector<uint64_t> RelayedBytes(bench::BenchSystem& sys) {
  std::vector<uint64_t> bytes;
  for (int c = 0; c < sys.Cameras(); ++c)
    bytes.push_back(sys.Platform().Transfer().Stats(bench::BenchSystem::CameraId(c)).videoBytes);
  return bytes;
}

// Waits (bounded) until no camera's relayed video grows any more: a file still
// growing may end inside a frame.
void WaitRelayStopped(bench::BenchSystem& sys) {
  std::vector<uint64_t> last = RelayedBytes(sys);
  for (int i = 0; i < 40; ++i) {  // at most 10 s
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::vector<uint64_t> now = RelayedBytes(sys);
    if (now == last) return;
    last = now;
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto num = [&](const char* k, double d) { return args.count(k) ? std::atof(args[k].c_str()) : d; };
  const int channels = int(num("--channels", 4));
  const double secs = num("--seconds", 20);
  const double boundMs = num("--bound-ms", 1500);
  const std::string rate = args.count("--rate") ? args["--rate"] : "8mbit";
  const std::string label = args.count("--label") ? args["--label"] : "camlink";
  if (!bench::EnterBenchNetwork()) {
    std::fprintf(stderr, "uplink: needs a private network namespace (root) to shape loopback\n");
    return 1;
  }
  const std::string dir =
      std::filesystem::temp_directory_path().string() + "/camlink-bench-uplink-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  if (!HaveFfmpeg()) {
    std::fprintf(stderr, "uplink: needs ffmpeg for the decode check\n");
    return 1;
  }
  UplinkProbe probe("cam");
  bench::BenchSystem sys(dir);
  sys.SetRelayOutputDir(dir);  // <dir>/cam<n>.h264, for the decode check
  sys.DeviceOptions().chunksCrossFrames = false;
  if (args.count("--clip")) sys.DeviceOptions().subClip = args["--clip"];
  sys.DeviceOptions().onLiveFrameSent = [&probe](int ch, int, const uint8_t* au, size_t n, bool, int64_t) {
    probe.OnDeviceFrame(ch, au, n);
  };
  std::string error;
  if (!sys.Start(channels, &error) || !sys.WaitRegistered(seconds(30))) {
    std::fprintf(stderr, "FAILED: start %s\n", error.c_str());
    return 1;
  }
  sys.Platform().Transfer().SetMediaHook(
      [&probe](const std::string& id, const uint8_t* p, size_t n) { probe.OnPacket(id, p, n); });
  if (!sys.StartViewers(seconds(20))) {
    std::fprintf(stderr, "FAILED: viewers got no key frame\n");
    return 1;
  }
  std::this_thread::sleep_for(seconds(2));
  const long rssBefore = bench::StatusKb(sys.AgentPid(), "VmRSS");
  // Packets of loopback's 64 KiB MTU would never fit the shaper's bucket.
  if (!Shell("ip link set lo mtu 1500") ||
      !Shell("tc qdisc add dev lo root tbf rate " + rate + " burst 32kb limit 8mb")) {
    std::fprintf(stderr, "FAILED: cannot add a tbf qdisc on lo (tc missing or no tbf)\n");
    return 1;
  }
  std::this_thread::sleep_for(seconds(3));  // the backlog builds up
  probe.Window();
  const std::vector<uint64_t> bytesBefore = RelayedBytes(sys);
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  const std::vector<uint64_t> bytesCongested = RelayedBytes(sys);
  uint64_t device = 0, delivered = 0;
  const bench::Percentiles congested = bench::ComputePercentiles(probe.Window(&device, &delivered));
  const long rssCongested = bench::StatusKb(sys.AgentPid(), "VmRSS");
  Shell("tc qdisc del dev lo root");
  const int64_t lifted = bench::MonoNs();
  double recoverMs = -1;
  for (int i = 0; i < 120 && recoverMs < 0; ++i) {  // at most 30 s
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::vector<double> w = probe.Window();
    if (!w.empty() && *std::max_element(w.begin(), w.end()) < boundMs)
      recoverMs = double(bench::MonoNs() - lifted) / 1e6;
  }
  std::this_thread::sleep_for(seconds(2));
  const long rssAfter = bench::StatusKb(sys.AgentPid(), "VmRSS");
  const long peak = bench::StatusKb(sys.AgentPid(), "VmHWM");
  for (int c = 0; c < channels; ++c) sys.Platform().Transfer().StopStream(bench::BenchSystem::CameraId(c));
  WaitRelayStopped(sys);
  sys.Platform().Transfer().Flush();
  // Every channel's whole relayed stream (before, during and after the
  // congestion) must decode; a channel that relayed nothing while congested,
  // or a missing or empty file, means the check would prove nothing.
  std::vector<std::string> missing;
  DecodeCheck total;  // summed over the files
  total.packets = total.frames = 0;
  uintmax_t decodedBytes = 0;
  uint64_t congestedBytes = 0;
  for (int c = 0; c < channels; ++c) {
    congestedBytes += bytesCongested[size_t(c)] - bytesBefore[size_t(c)];
    const std::string id = bench::BenchSystem::CameraId(c);
    const std::string path = dir + "/" + id + ".h264";
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || bytesCongested[size_t(c)] == bytesBefore[size_t(c)]) {
      missing.push_back(id + (ec          ? ": no file"
                              : size == 0 ? ": empty file"
                                          : ": nothing relayed while congested"));
      continue;
    }
    const DecodeCheck check = CheckDecode(path);
    if (check.packets <= 0) missing.push_back(id + ": ffmpeg read no pictures (" + check.Summary() + ")");
    total.errors += check.errors;
    total.frameNumGaps += check.frameNumGaps;
    total.packets += std::max(check.packets, 0L);
    total.frames += std::max(check.frames, 0L);
    if (total.text.empty() && !check.text.empty()) total.text = id + ": " + check.text;
    decodedBytes += size;
  }
  sys.Stop();
  std::filesystem::remove_all(dir);

  std::printf("uplink [%s]: %d channels over tbf %s, %.0f s congested\n", label.c_str(), channels,
              rate.c_str(), secs);
  std::printf("  latency under congestion : %s\n", bench::FormatPercentiles(congested, "ms").c_str());
  std::printf("  frames delivered         : %.1f %% (%llu of %llu)\n",
              device ? 100.0 * double(delivered) / double(device) : 0.0, (unsigned long long)delivered,
              (unsigned long long)device);
  std::printf("  inter frames after a gap : %llu\n",
              (unsigned long long)probe.InterAfterNumberGap() + probe.InterAfterFrameGap());
  std::printf("  decode check (ffmpeg)    : %d files, %.1f MiB (%.1f MiB relayed while congested): %s\n",
              channels - int(missing.size()), double(decodedBytes) / (1024.0 * 1024.0),
              double(congestedBytes) / (1024.0 * 1024.0), total.Summary().c_str());
  std::printf("  RSS KiB before/congested/after: %ld / %ld / %ld, peak %ld\n", rssBefore, rssCongested,
              rssAfter, peak);
  std::printf("  recovery under %.0f ms    : %s\n", boundMs,
              recoverMs < 0 ? "not within 30 s" : (std::to_string(long(recoverMs)) + " ms").c_str());
  if (!missing.empty()) {
    for (const std::string& m : missing) std::fprintf(stderr, "FAILED: decode check: %s\n", m.c_str());
    return 1;
  }
  return 0;
}
