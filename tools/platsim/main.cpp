// camlink-platsim: the platform's servers on the command line, for demos and
// system tests. Always ends after --seconds and prints what each session sent.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <time.h>

#include "platsim/PlatSim.h"

using namespace platsim;
using namespace std::chrono_literals;

namespace {

// Prints the option summary to standard output. main calls it for --help (exit 0), and before
// exiting with 2 on an unknown option, an unknown reply value or a --record-range without a comma.
void Usage() {
  std::puts(
      "usage: camlink-platsim [options]\n"
      "  --bind ADDR            listen address (default 127.0.0.1; other addresses only when given)\n"
      "  --advertise ADDR       address named to the agent (default: the listen address)\n"
      "  --master-port N        master port (default 8080; 0 = any free port)\n"
      "  --logic-port N         logic server port (default 0 = any free port)\n"
      "  --transfer-port N      one transfer server per use (default one on any free port)\n"
      "  --camera-list LIST     \"index:cameraId[@transfer],...\", sent after each accepted login\n"
      "  --login-reply R        1 | -1 | -2 | none (default 1)\n"
      "  --master-reply M       ok | port0 | noip | garbage | silent (default ok)\n"
      "  --view ID              start the viewer on camera ID when it registers (repeatable; all = every "
      "camera)\n"
      "  --quality N            after starting a viewer, ask for quality level N\n"
      "  --capability           after starting a viewer, query the camera's capabilities\n"
      "  --playback ID          ask the logic server to open a playback of camera ID\n"
      "  --record-range S,E     record query of the playback (default: today 00:00:00 to 23:59:59)\n"
      "  --out DIR              write each session's H.264 to DIR/<id>.h264\n"
      "  --seconds N            run time, 1..86400 (default 10)\n"
      "  --quiet                no event lines, only the summary");
}

// Only the SIGINT/SIGTERM handler sets this flag. It is volatile sig_atomic_t so that the main
// loop, which checks it on every wake-up, sees the write.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
  g_stop = 1;
}

// Splits the list at commas. Each item needs a colon that is neither its first nor its last
// character. The text before the colon goes through atoi as the index, and the text after it is
// the camera id, with an optional "@N" choosing a transfer server that must exist. For example,
// with two transfer servers, "1:camA@1,2:camB" gives Camera(1,"camA",1) and Camera(2,"camB",0).
// Any bad item makes the whole call return false.
bool ParseCameraList(const std::string& text, PlatSim& sim, std::vector<CameraEntry>* out) {
  size_t start = 0;
  // Using <= means a trailing comma still produces an empty final item. That item fails the colon
  // check, so "1:a," is rejected rather than read as one camera.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t colon = item.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == item.size()) return false;
    std::string id = item.substr(colon + 1);
    size_t transfer = 0;
    size_t at = id.find('@');
    if (at != std::string::npos) {
      // atoi gives 0 for text that is not a number, so "cam@x" selects transfer server 0.
      transfer = size_t(std::atoi(id.c_str() + at + 1));
      id.erase(at);
      // The server count is only checked against here; main calls this after sim.Start has
      // succeeded.
      if (transfer >= sim.TransferCount()) return false;
    }
    out->push_back(sim.Camera(std::atoi(item.c_str()), id, transfer));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// Returns the local date as YYYY-MM-DD followed by a space and the given clock text. tm_year
// counts from 1900 and tm_mon from 0, hence the adjustments.
std::string Today(const char* clock) {
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, clock);
  return buf;
}

// Loop-clock time at which the viewer was started, per camera id.
std::map<std::string, int64_t> g_viewStartMs;

// main calls this only after sim.Stop, so the counters no longer move while they are printed.
// Logic messages are counted per type, and those not in the compact form are counted separately;
// then each transfer server prints one block per stream it saw.
void PrintSummary(PlatSim& sim) {
  std::printf("\n== summary ==\n");
  std::printf("master: %zu connection(s), %zu login text(s)\n", sim.Master().ConnectionCount(),
              sim.Master().Messages().size());
  std::map<int, int> types;
  size_t bad = 0;
  for (const Received& r : sim.Logic().Messages()) {
    ++types[r.msg.type];
    bad += r.canonical ? 0 : 1;
  }
  std::printf("logic: %zu connection(s), messages by type:", sim.Logic().ConnectionCount());
  // std::map iterates in ascending type order, so the line comes out the same from run to run.
  for (auto [type, n] : types) std::printf(" %d:%d", type, n);
  std::printf(", %zu not in the compact form\n", bad);
  for (size_t t = 0; t < sim.TransferCount(); ++t) {
    TransferServer& ts = sim.Transfer(t);
    std::printf("transfer %zu (port %u): %zu registration(s), %llu packet(s) outside a session\n", t,
                sim.TransferPort(t), ts.Registrations().size(), (unsigned long long)ts.UnregisteredPackets());
    for (const StreamStats& s : ts.AllStats()) {
      std::printf("  %s %s: frames %llu, key frames %llu, audio packets %llu, bytes %llu\n",
                  s.playback ? "playback" : "camera", s.sxtId.c_str(), (unsigned long long)s.videoFrames,
                  (unsigned long long)s.keyFrames, (unsigned long long)s.audioPackets,
                  (unsigned long long)s.videoBytes);
      std::printf("    resolution %dx%d (header %dx%d), frame rate %.2f (header %d), first frame %s\n",
                  s.spsWidth, s.spsHeight, s.width, s.height, s.measuredFps, s.headerFrameRate,
                  s.videoFrames == 0 ? "-" : (s.firstFrameKey ? "key" : "NOT key"));
      std::printf("    gaps: frame numbers %llu, repeats %llu, timestamps %llu, longest pause %lld ms\n",
                  (unsigned long long)s.frameNoGaps, (unsigned long long)s.frameNoRepeats,
                  (unsigned long long)s.timestampGaps, (long long)s.maxArrivalGapMs);
      std::printf("    header errors %llu, key flag mismatches %llu, wrong kind %llu%s%s\n",
                  (unsigned long long)s.headerErrors, (unsigned long long)s.keyFlagMismatches,
                  (unsigned long long)s.wrongKind, s.outputPath.empty() ? "" : ", file ",
                  s.outputPath.c_str());
      // Recorded times are printed only for playback sessions that delivered at least one video
      // frame.
      if (s.playback && s.videoFrames > 0) {
        const RecordTime &a = s.firstRecordTime, &b = s.lastRecordTime;
        std::printf("    recorded %04d-%02d-%02d %02d:%02d:%02d .. %04d-%02d-%02d %02d:%02d:%02d\n", a.year,
                    a.month, a.day, a.hour, a.minute, a.second, b.year, b.month, b.day, b.hour, b.minute,
                    b.second);
      }
      // The start time exists only for cameras the loop started itself, keyed by their id. The
      // line is printed only when firstFrameAtMs is not negative, and both times come from the
      // loop clock.
      auto view = g_viewStartMs.find(s.sxtId);
      if (view != g_viewStartMs.end() && s.firstFrameAtMs >= 0)
        std::printf("    time to first frame %lld ms after the viewer start\n",
                    (long long)(s.firstFrameAtMs - view->second));
      for (const std::string& e : s.errorSamples) std::printf("    error: %s\n", e.c_str());
    }
  }
}

}  // namespace

// Options are parsed first, then the servers are started, the camera list is parsed, the servers
// are configured, and the event loop runs until the deadline or a signal. Usage errors exit with
// 2, a failed start with 1, and a normal end with 0.
int main(int argc, char** argv) {
  PlatSimOptions opt;
  opt.masterPort = 8080;
  opt.verbose = true;
  std::vector<uint16_t> transferPorts;
  std::string cameraList, outDir, playbackCamera, recordRange;
  std::set<std::string> views;
  std::string quality;
  bool capability = false;
  long seconds = 10;
  LoginReply loginReply = LoginReply::Accept;
  MasterReply masterReply = MasterReply::Normal;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i, so the outer loop skips over it. If the value is
    // missing, the process exits with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto port = [&]() -> uint16_t {
      std::string v = value();
      char* end = nullptr;
      // strtol with an end pointer rejects trailing characters, for example "80x". Values outside
      // 0..65535 are refused before the narrowing cast.
      long p = std::strtol(v.c_str(), &end, 10);
      if (*end || p < 0 || p > 65535) {
        std::fprintf(stderr, "bad port %s\n", v.c_str());
        std::exit(2);
      }
      return uint16_t(p);
    };
    if (a == "--bind")
      opt.bindAddress = value();
    else if (a == "--advertise")
      opt.advertiseAddress = value();
    else if (a == "--master-port")
      opt.masterPort = port();
    else if (a == "--logic-port")
      opt.logicPort = port();
    else if (a == "--transfer-port")
      transferPorts.push_back(port());
    else if (a == "--camera-list")
      cameraList = value();
    else if (a == "--view")
      views.insert(value());
    else if (a == "--quality")
      quality = value();
    else if (a == "--capability")
      capability = true;
    else if (a == "--playback")
      playbackCamera = value();
    else if (a == "--record-range")
      recordRange = value();
    else if (a == "--out")
      outDir = value();
    else if (a == "--seconds")
      seconds = std::atol(value().c_str());
    else if (a == "--quiet")
      opt.verbose = false;
    else if (a == "--login-reply") {
      std::string v = value();
      // An unknown value prints the usage and exits with 2 through the comma expression.
      static const std::map<std::string, LoginReply> kReplies = {{"1", LoginReply::Accept},
                                                                 {"-1", LoginReply::Refuse},
                                                                 {"-2", LoginReply::RetryLater},
                                                                 {"none", LoginReply::None}};
      if (!kReplies.count(v)) return Usage(), 2;
      loginReply = kReplies.at(v);
    } else if (a == "--master-reply") {
      std::string v = value();
      static const std::map<std::string, MasterReply> kReplies = {{"ok", MasterReply::Normal},
                                                                  {"port0", MasterReply::PortZero},
                                                                  {"noip", MasterReply::NoLogicIp},
                                                                  {"garbage", MasterReply::Garbage},
                                                                  {"silent", MasterReply::Silent}};
      if (!kReplies.count(v)) return Usage(), 2;
      masterReply = kReplies.at(v);
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      Usage();
      return 2;
    }
  }
  // The range is checked after every option has been read, so the last --seconds given wins. A
  // non-numeric value reads as 0 through atol and fails here.
  if (seconds < 1 || seconds > 86400) {
    std::fprintf(stderr, "--seconds must be 1..86400\n");
    return 2;
  }
  // Without any --transfer-port, the default in PlatSimOptions stays in place.
  if (!transferPorts.empty()) opt.transferPorts = transferPorts;

  // With SIGPIPE ignored, a write to a peer that has closed fails instead of killing the process.
  // SIGINT and SIGTERM only end the loop, so the summary is still printed.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  PlatSim sim(opt);
  std::vector<CameraEntry> cameras;
  std::string error;
  // The servers start before the camera list is parsed, because ParseCameraList needs
  // TransferCount and sim.Camera.
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "camlink-platsim: %s\n", error.c_str());
    return 1;
  }
  if (!cameraList.empty() && !ParseCameraList(cameraList, sim, &cameras)) {
    std::fprintf(stderr, "bad --camera-list %s\n", cameraList.c_str());
    return 2;
  }
  // The ports are read back from sim, so a requested port of 0 shows the port actually bound.
  std::printf("camlink-platsim: master %s:%u logic %s:%u", opt.bindAddress.c_str(), sim.MasterPort(),
              opt.bindAddress.c_str(), sim.LogicPort());
  for (size_t t = 0; t < sim.TransferCount(); ++t)
    std::printf(" transfer%zu %s:%u", t, opt.bindAddress.c_str(), sim.TransferPort(t));
  std::printf(", running %ld s\n", seconds);
  // Flushed so that a harness reading a pipe sees the listening line right away.
  std::fflush(stdout);

  sim.Master().SetReply(masterReply);
  sim.Logic().SetLoginReply(loginReply);
  sim.Logic().SetCameraListOnLogin(cameras);
  for (size_t t = 0; t < sim.TransferCount(); ++t)
    if (!outDir.empty()) sim.Transfer(t).SetOutputDir(outDir);

  // By default the record query covers the whole current local day. A --record-range is split at
  // its first comma; neither half is checked for format.
  std::string rangeStart = Today("00:00:00"), rangeStop = Today("23:59:59");
  if (!recordRange.empty()) {
    size_t comma = recordRange.find(',');
    if (comma == std::string::npos) return Usage(), 2;
    rangeStart = recordRange.substr(0, comma);
    rangeStop = recordRange.substr(comma + 1);
  }

  // Registrations already acted on, per transfer server.
  std::vector<size_t> handled(sim.TransferCount(), 0);
  bool playbackAsked = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!g_stop && std::chrono::steady_clock::now() < deadline) {
    // Wake up on any event of the loop, at the latest after 200 ms, to act on
    // new registrations and to notice the deadline and signals.
    sim.Loop().WaitFor([] { return false; }, 200ms);
    for (size_t t = 0; t < sim.TransferCount(); ++t) {
      // Each round works on a fresh copy and continues from handled[t]. This relies on the
      // registration list only ever growing.
      std::vector<Registration> regs = sim.Transfer(t).Registrations();
      for (; handled[t] < regs.size(); ++handled[t]) {
        const Registration& r = regs[handled[t]];
        // For a playback registration, the record query goes out before the playback start, using
        // the range worked out above.
        if (r.playback) {
          sim.Transfer(t).QueryRecords(r.sxtId, rangeStart, rangeStop);
          sim.Transfer(t).PlaybackStart(r.sxtId);
        } else if (views.count(r.sxtId) || views.count("all")) {
          // The start time is stored before StartStream so that the time to first frame includes
          // the whole start exchange.
          g_viewStartMs[r.sxtId] = sim.Loop().NowMs();
          sim.Transfer(t).StartStream(r.sxtId);
          if (!quality.empty()) sim.Transfer(t).SetQuality(r.sxtId, quality);
          if (capability) sim.Transfer(t).QueryCapability(r.sxtId);
        }
        // The playback request is sent once, when the camera named by --playback registers a live
        // connection. playbackAsked takes the send's result, so a failed send is tried again only
        // on a later registration of that camera.
        if (!r.playback && r.sxtId == playbackCamera && !playbackAsked)
          playbackAsked = sim.Logic().SendPlaybackRequest(playbackCamera);
      }
    }
  }
  // Stopping first freezes every server's statistics before PrintSummary reads them.
  sim.Stop();
  PrintSummary(sim);
  return 0;
}
