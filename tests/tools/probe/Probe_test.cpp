// camlink-probe run as a program against the device simulator: a conforming
// device passes, each fault the probe exists to catch names the row or stream
// at fault and fails the run, and a missing device is told apart. Also: the
// probe never sends a request that changes the device.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LocalSDKManage/LocalSdkOps.h"
#include "ProbeProcess.h"
#include "devsim/DeviceSim.h"

namespace {

using namespace std::chrono_literals;

// Runs the camlink-probe binary as a child process against a devsim::DeviceSim served in a fresh
// temporary directory, and judges it by its exit code, its report table and its JSON output. Each
// test starts a simulator through the ProbeTest fixture, sets faults or recordings on it, then
// calls RunProbe, which always adds --dir and --json and reads both output files back even when
// the probe failed. JSON checks are plain substring searches; JsonObject cuts out the one flat
// object named by a key and value. The exit codes checked here are 0 for a conforming device, 1
// for a fault found and 2 for a device not reached.
std::string MakeDir() {
  char tmpl[] = "/tmp/probeXXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir != nullptr ? dir : "/tmp";
}

// A file that cannot be opened reads as an empty string, so a missing probe.json shows up as
// failed find calls rather than as an error here.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

struct ProbeRun {
  int exitCode = -1;
  std::string out;   // the report table (standard output)
  std::string json;  // --json
};

// The caller's arguments follow --dir and --json. RunProbeProgram returns only after the child has
// ended, so both files are read complete; exitCode is -1 when the probe could not be run or was
// killed.
ProbeRun RunProbe(const std::string& dir, std::vector<std::string> extra) {
  const std::string json = dir + "/probe.json";
  std::vector<std::string> args = {"--dir", dir, "--json", json};
  args.insert(args.end(), extra.begin(), extra.end());
  ProbeRun run;
  run.exitCode = RunProbeProgram(args, dir + "/probe.out", dir + "/probe.err");
  run.out = ReadText(dir + "/probe.out");
  run.json = ReadText(json);
  return run;
}

// The JSON object of the row (or stream / playback) whose name-ish key has
// this value, e.g. ("name", "GetVideoEncode"); empty when there is none.
std::string JsonObject(const std::string& json, const std::string& key, const std::string& value) {
  // Key and value are joined with no space, so this matches only compact JSON and only when the
  // key is the object's first member. The cut ends at the first closing brace after the match, so
  // it holds a flat object. Example: ("channel", "0,\"stream\":0") looks for
  // {"channel":0,"stream":0.
  const std::string needle = "{\"" + key + "\":" + value;
  const size_t at = json.find(needle);
  if (at == std::string::npos) return "";
  return json.substr(at, json.find('}', at) - at + 1);
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// The conforming test expects "files_today":1, so recordings are placed on the current local date
// at the given time of day.
devsim::DateTime Today(int hour, int minute, int second) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  devsim::DateTime d;
  d.year = t.tm_year + 1900;
  d.month = t.tm_mon + 1;
  d.day = t.tm_mday;
  d.hour = hour;
  d.minute = minute;
  d.second = second;
  return d;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    m_Dir = MakeDir();
  }
  void TearDown() override {
    m_Device.reset();
    std::string cmd = "rm -rf '" + m_Dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  // A small device: two channels keep the live check light.
  devsim::DeviceSim& StartDevice(const std::function<void(devsim::Options&)>& configure = nullptr) {
    devsim::Options options;
    options.dir = m_Dir;
    options.identity.channelCount = 2;
    options.identity.playbackCount = 1;
    options.defaultRecordings = false;
    // configure runs after the defaults, so a case can override the channel count, layout,
    // generation or frame format.
    if (configure) configure(options);
    m_Device.reset(new devsim::DeviceSim(options));
    std::string error;
    // EXPECT rather than ASSERT because this returns a reference; a failed start is reported and
    // the case goes on against a simulator without sockets.
    EXPECT_TRUE(m_Device->Start(&error)) << error;
    return *m_Device;
  }

  std::string m_Dir;
  std::unique_ptr<devsim::DeviceSim> m_Device;
};

// Waits short enough for a quick run, long enough for a loaded machine.
const std::vector<std::string> kQuick = {"--wait-ms", "1500", "--slow-ms", "5000"};

// Both lists are taken by value so callers can pass brace lists and reuse kQuick unchanged.
std::vector<std::string> With(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

struct ConformingCase {
  const char* what;
  devsim::InfoLayout layout;
  int generation;
  devsim::FrameFormat format;
};

TEST_F(ProbeTest, ConformingDevicesPassEveryCheck) {
  const ConformingCase cases[] = {
      {"generation 1, 172-byte information, start-code frames", devsim::InfoLayout::k172, 1,
       devsim::FrameFormat::kStartCode},
      {"generation 2, 140-byte information, TQAV frames", devsim::InfoLayout::k140, 2,
       devsim::FrameFormat::kTqav},
  };
  for (const ConformingCase& c : cases) {
    SCOPED_TRACE(c.what);
    devsim::DeviceSim& device = StartDevice([&](devsim::Options& o) {
      o.identity.layout = c.layout;
      o.identity.generation = c.generation;
      o.format = c.format;
    });
    devsim::Recording rec;
    rec.channel = 0;
    rec.start = Today(0, 0, 1);
    rec.end = Today(0, 0, 3);
    device.SetRecordings({rec});

    // --live 1 checks channel 0's streams only; --playback needs the one recording set just above.
    const ProbeRun run = RunProbe(m_Dir, With(kQuick, {"--live", "1", "--playback"}));
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("conforms")) << run.out;
    EXPECT_NE(std::string::npos, run.json.find("\"generation\":" + std::to_string(c.generation))) << run.json;
    // The JSON reports the information layout as the record size in bytes, 172 or 140.
    const int layout = c.layout == devsim::InfoLayout::k172 ? 172 : 140;
    EXPECT_NE(std::string::npos, run.json.find("\"info_layout\":" + std::to_string(layout))) << run.json;
    const std::string format = c.format == devsim::FrameFormat::kTqav ? "TQAV" : "start code";
    // The value carries the next member too, so the needle matches channel 0 with stream 0 in that
    // order and no other stream of channel 0.
    const std::string mainStream = JsonObject(run.json, "channel", "0,\"stream\":0");
    EXPECT_NE(std::string::npos, mainStream.find("\"format\":" + Quoted(format))) << mainStream;
    // 1920x1080 is the picture size of the default main-stream clip that feeds stream 0.
    EXPECT_NE(std::string::npos, mainStream.find("\"width\":1920,\"height\":1080")) << mainStream;
    // The playback object is told apart from stream objects by search_result being the member
    // right after channel.
    const std::string playback = JsonObject(run.json, "channel", "0,\"search_result\"");
    EXPECT_NE(std::string::npos, playback.find("\"files_today\":1")) << playback;
    EXPECT_NE(std::string::npos, playback.find("\"end_of_file\":true")) << playback;

    // Read-only: the control socket saw nothing but the handshake, the
    // start notice, the read-only rows and the live start and stop.
    std::set<uint16_t> allowed = {1000, 1003, 1010, 1012};
    // Every catalogue op marked READ_ONLY is allowed on top of the fixed ids for the handshake,
    // start notice and live start and stop.
    for (const SdkOp& op : kLocalSdkOps) {
      if (op.access == READ_ONLY) allowed.insert(op.req);
    }
    for (const devsim::Request& r : device.Requests()) {
      // Only the control socket is checked; requests on live and playback sockets are not held to
      // this list.
      if (r.socket != "control") continue;
      EXPECT_TRUE(allowed.count(r.id) != 0) << "request " << r.id << " changes the device";
    }
    // Stopping here frees the directory's socket paths before the next case starts a simulator in
    // the same directory.
    m_Device.reset();
  }
}

struct FaultCase {
  const char* what;
  std::function<void(devsim::DeviceSim&)> fault;
  std::vector<std::string> args;
  std::string key;  // JSON key and value that name the row or stream at fault
  std::string value;
  std::string words;  // in that object's verdict
};

TEST_F(ProbeTest, EachFaultNamesTheRowOrStreamAndFailsTheRun) {
  const FaultCase cases[] = {
      {"a withheld answer",
       [](devsim::DeviceSim& d) { d.SetFault(1054, devsim::Fault::kNoAnswer); },
       {"--wait-ms", "300", "--slow-ms", "5000"},
       "name",
       Quoted("GetVideoEncode"),
       "no answer"},
      {"one byte too many", [](devsim::DeviceSim& d) { d.SetFault(1200, devsim::Fault::kExtraByte); }, kQuick,
       "name", Quoted("GetNetworkSetting"), "answer of 145 bytes"},
      {"a slow answer",
       [](devsim::DeviceSim& d) {
         // The 1500 ms delay lies above --slow-ms 500 and below --wait-ms 6000, so the answer
         // arrives and is judged slow rather than missing.
         d.SetSlowDelay(1500ms);
         d.SetFault(1064, devsim::Fault::kSlow);
       },
       {"--wait-ms", "6000", "--slow-ms", "500"},
       "name",
       Quoted("GetNetState"),
       "slow"},
      {"a record in the other generation's layout",
       [](devsim::DeviceSim& d) { d.SetFault(1058, devsim::Fault::kOtherGeneration); }, kQuick, "name",
       Quoted("GetMotionCfg"), "camlink expects 1688"},
      {"a refusal of a request camlink needs",
       [](devsim::DeviceSim& d) { d.SetFault(1054, devsim::Fault::kErrorResult); }, kQuick, "name",
       Quoted("GetVideoEncode"), "camlink needs"},
      {"a damaged frame on a live stream", [](devsim::DeviceSim& d) { d.DamageLiveFrames(1, 1, 1); },
       With(kQuick, {"--live", "2"}), "channel", "1,\"stream\":1", "damaged"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    devsim::DeviceSim& device = StartDevice();
    // SetFault with its default count applies until cleared; each case gets a fresh simulator, so
    // no fault carries into the next case.
    c.fault(device);
    const ProbeRun run = RunProbe(m_Dir, c.args);
    // 1 is the code of a device that was reached but failed a check, as against 2 for one not
    // reached.
    EXPECT_EQ(1, run.exitCode) << run.out;
    const std::string object = JsonObject(run.json, c.key, c.value);
    // When no object matches, JsonObject gives an empty string and both finds fail, so a wrong key
    // or value fails here too.
    EXPECT_NE(std::string::npos, object.find("\"ok\":false")) << object << "\n" << run.out;
    EXPECT_NE(std::string::npos, object.find(c.words)) << object;
    m_Device.reset();
  }
}

TEST_F(ProbeTest, ARefusalOfARequestCamlinkDoesNotUseStillConforms) {
  devsim::DeviceSim& device = StartDevice();
  // The device answers 2646 with the error result; the probe must record it as device_result -1
  // and still count the row as passing.
  device.SetFault(2646, devsim::Fault::kErrorResult);  // the FTP settings
  const ProbeRun run = RunProbe(m_Dir, kQuick);
  EXPECT_EQ(0, run.exitCode) << run.out;
  const std::string row = JsonObject(run.json, "name", Quoted("GetFtpCfg"));
  EXPECT_NE(std::string::npos, row.find("\"device_result\":-1")) << row;
  EXPECT_NE(std::string::npos, row.find("\"ok\":true")) << row;
}

TEST_F(ProbeTest, AMissingOrSilentDeviceIsNotReachable) {
  {
    SCOPED_TRACE("no socket at all");
    // No simulator is started, so the directory holds no socket for the probe to connect to.
    const ProbeRun run = RunProbe(m_Dir, kQuick);
    EXPECT_EQ(2, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("not reachable")) << run.out;
  }
  {
    SCOPED_TRACE("a device that never answers the handshake");
    devsim::DeviceSim& device = StartDevice();
    // Swallowing the handshake (1003) leaves a listening socket that never answers; the 200 ms
    // wait keeps the run short.
    device.SetFault(1003, devsim::Fault::kNoAnswer);
    const ProbeRun run = RunProbe(m_Dir, {"--wait-ms", "200"});
    EXPECT_EQ(2, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.json.find("\"reached\":false")) << run.json;
  }
}

}  // namespace
