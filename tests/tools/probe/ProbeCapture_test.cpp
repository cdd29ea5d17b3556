// camlink-probe --pcap: the whole exchange, one LocalSDK message per record,
// each on the interface named after its socket and with its direction. The
// capture is read back here with a reader of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProbeProcess.h"
#include "devsim/DeviceSim.h"

namespace {

using namespace std::chrono_literals;

uint32_t U32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

struct Record {
  std::string socket;
  uint32_t flags = 0;  // 1 inbound (device to client), 2 outbound
  std::vector<uint8_t> data;
};

// The interface names and packet records of a little-endian pcapng file;
// false when a block does not add up.
bool ReadPcapng(const std::string& path, std::vector<std::string>* interfaces, std::vector<Record>* records) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = 0;
  while (at + 12 <= bytes.size()) {
    const uint32_t type = U32(&bytes[at]);
    const uint32_t len = U32(&bytes[at + 4]);
    if (len < 12 || len % 4 != 0 || at + len > bytes.size() || U32(&bytes[at + len - 4]) != len) return false;
    const uint8_t* body = &bytes[at + 8];
    const size_t bodyLen = len - 12;
    // Options: code, length, value padded to 4.
    auto options = [&](size_t from, std::map<uint16_t, std::vector<uint8_t>>* out) {
      while (from + 4 <= bodyLen) {
        const uint16_t code = U16(body + from);
        const uint16_t olen = U16(body + from + 2);
        if (code == 0 || from + 4 + olen > bodyLen) break;
        (*out)[code].assign(body + from + 4, body + from + 4 + olen);
        from += 4 + ((olen + 3u) & ~3u);
      }
    };
    if (type == 1) {  // interface description: if_name is option 2
      std::map<uint16_t, std::vector<uint8_t>> opts;
      if (bodyLen < 8 || U16(body) != 147) return false;
      options(8, &opts);
      interfaces->emplace_back(opts[2].begin(), opts[2].end());
    } else if (type == 6) {  // enhanced packet: epb_flags is option 2
      if (bodyLen < 20) return false;
      const uint32_t iface = U32(body);
      const uint32_t captured = U32(body + 12);
      if (iface >= interfaces->size() || 20 + captured > bodyLen) return false;
      Record r;
      r.socket = (*interfaces)[iface];
      r.data.assign(body + 20, body + 20 + captured);
      std::map<uint16_t, std::vector<uint8_t>> opts;
      options(20 + ((captured + 3u) & ~3u), &opts);
      if (opts[2].size() == 4) r.flags = U32(opts[2].data());
      records->push_back(r);
    }
    at += len;
  }
  return at == bytes.size();
}

TEST(ProbeCaptureTest, EveryMessageOnItsSocketWithItsDirection) {
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/probecapXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  devsim::Options options;
  options.dir = dir;
  options.identity.channelCount = 1;
  options.identity.playbackCount = 1;
  options.defaultRecordings = false;
  auto device = std::make_unique<devsim::DeviceSim>(options);
  std::string error;
  ASSERT_TRUE(device->Start(&error)) << error;
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  devsim::Recording rec;
  rec.start = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, 0, 0, 1};
  rec.end = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, 0, 0, 2};
  device->SetRecordings({rec});

  const std::string capture = dir + "/probe.pcapng";
  ASSERT_EQ(0, RunProbeProgram({"--dir", dir, "--wait-ms", "1500", "--slow-ms", "5000", "--live", "1",
                                "--playback", "--pcap", capture},
                               dir + "/probe.out", dir + "/probe.err"));
  std::vector<std::string> interfaces;
  std::vector<Record> records;
  ASSERT_TRUE(ReadPcapng(capture, &interfaces, &records));
  EXPECT_EQ((std::vector<std::string>{".localsdk", ".localsdk1", ".localsdkplayback"}), interfaces)
      << "one interface per socket, in the order first used";

  // Every record is one whole message; what the device logged as sent to it
  // on a socket is what the capture shows going out there, in order.
  std::map<std::string, std::vector<uint16_t>> out;
  std::map<std::string, std::map<uint16_t, int>> in;
  for (const Record& r : records) {
    ASSERT_GE(r.data.size(), 20u);
    EXPECT_EQ(0xFF, r.data[0]);
    EXPECT_EQ(r.data.size(), 20u + U32(&r.data[16])) << "a record holds exactly one message";
    const uint16_t id = U16(&r.data[14]);
    ASSERT_TRUE(r.flags == 1 || r.flags == 2) << r.flags;
    if (r.flags == 2) {
      out[r.socket].push_back(id);
    } else {
      ++in[r.socket][id];
    }
  }
  const std::map<std::string, std::string> socketOf = {{"control", ".localsdk"},
                                                       {"playback", ".localsdkplayback"}};
  std::map<std::string, std::vector<uint16_t>> logged;
  for (const devsim::Request& r : device->Requests()) {
    auto it = socketOf.find(r.socket);
    if (it != socketOf.end()) logged[it->second].push_back(r.id);
  }
  EXPECT_EQ(logged[".localsdk"], out[".localsdk"]);
  // Playback acknowledgements are not logged as requests by the device.
  std::vector<uint16_t> playbackRequests;
  for (uint16_t id : out[".localsdkplayback"]) {
    if (id != 1025) playbackRequests.push_back(id);
  }
  EXPECT_EQ(logged[".localsdkplayback"], playbackRequests);
  EXPECT_EQ(1, in[".localsdk"][1004]);
  EXPECT_GT(in[".localsdk1"][1014], 0);
  EXPECT_GT(in[".localsdkplayback"][1024], 0);
  EXPECT_EQ(in[".localsdkplayback"][1024], static_cast<int>(out[".localsdkplayback"].size()) - 2)
      << "every data message acknowledged once (besides the open and the close)";

  device.reset();
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

}  // namespace
