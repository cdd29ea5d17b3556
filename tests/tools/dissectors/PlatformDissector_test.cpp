// The camlink_platform dissector on small hand-made TCP captures (text2pcap
// adds the TCP/IP headers; packets come from the agent's own encoders):
// packets split over segments and several packets in one segment, every
// header field, the damage marks, and TCP streams it must leave alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/PlatformMsg.h"
#include "platform/PlatformPacket.h"
#include "support/TempDir.h"
#include "support/Tshark.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace pp = platform_packet;

// Builds a complete text packet by serializing the message with BuildMessage and sizing the buffer
// as the JSON length plus kTextOverhead; the encoder must report exactly that size, otherwise the
// test fails but the buffer is still returned.
Bytes Text(int type, std::map<std::string, std::string> params) {
  PlatformMsg msg;
  msg.msgType = type;
  msg.params = std::move(params);
  const std::string json = BuildMessage(msg);
  Bytes out(json.size() + pp::kTextOverhead);
  EXPECT_EQ(pp::EncodeTextPacket(out.data(), out.size(), json.data(), json.size()), out.size());
  return out;
}

// Leaves the first headerSize bytes zero for a header encoder to fill, then writes the payload
// byte i*7 truncated to 8 bits (i=40 gives 280, stored as 24), so the payload is not all zeros.
Bytes Media(size_t headerSize, size_t mediaLen) {
  Bytes out(headerSize + mediaLen);
  for (size_t i = 0; i < mediaLen; ++i) out[headerSize + i] = static_cast<uint8_t>(i * 7);
  return out;
}

// Fills every VideoHeader field from the arguments and encodes the live header over the zeroed
// front of the buffer.
Bytes Live(uint32_t frameNo, bool key, uint32_t w, uint32_t h, uint32_t rate, uint32_t ts, size_t mediaLen) {
  Bytes out = Media(pp::kVideoHeaderSize, mediaLen);
  pp::VideoHeader v;
  v.timestamp = ts;
  v.mediaLen = static_cast<uint32_t>(mediaLen);
  v.frameNo = frameNo;
  v.keyFrame = key;
  v.width = w;
  v.height = h;
  v.frameRate = rate;
  pp::EncodeLiveVideoHeader(out.data(), v);
  return out;
}

// The frame is always a 1920x1080 key frame at rate 25 with the timestamp left at its default; the
// record time travels separately to the encoder.
Bytes Recorded(uint32_t frameNo, const pp::RecordTime& t, size_t mediaLen) {
  Bytes out = Media(pp::kVideoHeaderSize, mediaLen);
  pp::VideoHeader v;
  v.mediaLen = static_cast<uint32_t>(mediaLen);
  v.frameNo = frameNo;
  v.keyFrame = true;
  v.width = 1920;
  v.height = 1080;
  v.frameRate = 25;
  pp::EncodeRecordedVideoHeader(out.data(), v, t);
  return out;
}

// The fixed values here (8000, 16, 1, 14, 4242) are the ones ShowsEveryMediaHeaderField expects to
// read back.
Bytes Audio(size_t mediaLen) {
  Bytes out = Media(pp::kAudioHeaderSize, mediaLen);
  pp::AudioHeader a;
  a.timestamp = 4242;
  a.mediaLen = static_cast<uint32_t>(mediaLen);
  a.sampleRate = 8000;
  a.bitsPerSample = 16;
  a.channels = 1;
  a.codec = 14;
  pp::EncodeAudioHeader(out.data(), a);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The end is clamped to the buffer size, so an end past the data just means "to the end"; the
// start must not pass the size.
Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}
Bytes Raw(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// fromAgent selects the direction written for text2pcap: "O" for agent to server, "I" for server
// to agent.
struct Segment {
  bool fromAgent;
  Bytes data;
};

class PlatformDissector : public ::testing::Test {
 protected:
  // Missing tshark or text2pcap skips the test, but a missing Lua script fails it, because that
  // only means the dissector target was not built.
  void SetUp() override {
    std::string why;
    if (!tshark::Available(&why)) GTEST_SKIP() << why;
    if (std::system("text2pcap -h >/dev/null 2>&1") != 0) GTEST_SKIP() << "text2pcap is not installed";
    script_ = tshark::DissectorDir() + "/camlink_platform.lua";
    ASSERT_TRUE(std::filesystem::exists(script_)) << "build the camlink_dissectors target";
    ASSERT_FALSE(dir_.path().empty());
  }

  // One TCP connection (agent port 40000, server port 7000) holding the
  // segments in order; returns the capture's path.
  std::string Capture(const std::vector<Segment>& segments) {
    // n_ grows with each call, so several captures in one test get distinct file names.
    const std::string text = dir_.path() + "/in" + std::to_string(++n_) + ".txt";
    const std::string pcap = dir_.path() + "/cap" + std::to_string(n_) + ".pcap";
    std::ofstream out(text);
    for (const Segment& s : segments) {
      out << (s.fromAgent ? "O" : "I") << "\n";
      // Each segment is dumped as rows of up to 16 bytes behind a six-digit hex offset; the offset
      // restarts at 0 per segment, which makes text2pcap begin a new packet. The longest row is 6
      // + 16*3 = 54 characters, well inside the 128-byte buffer.
      for (size_t i = 0; i < s.data.size(); i += 16) {
        char line[128];
        int at = std::snprintf(line, sizeof(line), "%06zx", i);
        for (size_t j = i; j < std::min(i + 16, s.data.size()); ++j)
          at += std::snprintf(line + at, sizeof(line) - static_cast<size_t>(at), " %02x", s.data[j]);
        out << line << "\n";
      }
    }
    out.close();
    // -D reads the O/I lines as direction, -4 and -T wrap every segment in IPv4 and TCP between
    // the fixed addresses and ports, and the paths are single-quoted for the shell.
    const std::string cmd =
        "text2pcap -q -D -4 127.0.0.1,127.0.0.2 -T 40000,7000 '" + text + "' '" + pcap + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return pcap;
  }

  std::vector<std::vector<std::string>> Fields(const std::string& pcap, const std::string& filter,
                                               const std::vector<std::string>& fields) {
    // Two-pass dissection lets fields such as tcp.reassembled_in be filled, and trying heuristics
    // first lets the Lua dissector claim the stream before any port-based dissector.
    return tshark::Fields(pcap, script_, filter, fields, {"-2", "-o", "tcp.try_heuristic_first:TRUE"});
  }
  // Frame numbers the filter shows.
  std::vector<std::string> Frames(const std::string& pcap, const std::string& filter) {
    std::vector<std::string> out;
    // Only the first column is kept because a single field is requested.
    for (const auto& r : Fields(pcap, filter, {"frame.number"})) out.push_back(r[0]);
    return out;
  }

  std::string script_;
  TempDir dir_{"platform-dissector"};
  int n_ = 0;
};

using Rows = std::vector<std::vector<std::string>>;

// A login cut into three segments is put back together; three packets in one
// segment are all shown; one split after several whole ones too.
TEST_F(PlatformDissector, ReassemblesSplitPacketsAndSplitsSharedSegments) {
  // The login is cut at bytes 3 and 40, so its reassembly completes only in frame 3; frame 4
  // carries three whole packets, and frame 5 carries a heartbeat plus the first 20 bytes of the
  // answer, which frame 6 completes.
  const Bytes login = Text(1, {{"devId", "DEV1"}, {"devIndexs", "1"}, {"devType", "8"}});
  const Bytes reply = Text(1, {{"status", "1"}, {"Version", "1.0"}});
  const Bytes list = Text(3, {{"cameraIdList", "c1;c2"},
                              {"cameraIndexList", "0;1"},
                              {"transIpList", "127.0.0.1;127.0.0.1"},
                              {"transPortList", "7001;7001"}});
  const Bytes heartbeat = Text(0, {});
  const Bytes answer =
      Text(16, {{"cameraId", "c1"}, {"msgType", "Playback"}, {"playBackId", "bak7"}, {"status", "1"}});
  const std::string pcap = Capture({
      {true, Slice(login, 0, 3)},  // not even the whole length word
      {true, Slice(login, 3, 40)},
      {true, Slice(login, 40, login.size())},
      {false, Cat({reply, list, heartbeat})},
      {true, Cat({heartbeat, Slice(answer, 0, 20)})},
      {true, Slice(answer, 20, answer.size())},
  });

  EXPECT_EQ(Frames(pcap, tshark::kDamageFilter), std::vector<std::string>{});
  // Frames 1 and 2 hold only pieces of the login, so both point at frame 3 where it is
  // reassembled.
  EXPECT_EQ(Frames(pcap, "tcp.reassembled_in == 3"), (std::vector<std::string>{"1", "2"}));
  // When one frame holds several packets, tshark joins each field's values with commas, as in
  // frame 4.
  EXPECT_EQ(
      Fields(pcap, "camlink", {"frame.number", "camlink.msg_name", "camlink.msg_type", "camlink.direction"}),
      (Rows{{"3", "login", "1", "camlink -> platform"},
            {"4", "login reply,camera list,heartbeat", "1,3,0",
             "platform -> camlink,platform -> camlink,platform -> camlink"},
            {"5", "heartbeat", "0", "camlink -> platform"},
            {"6", "playback answer", "16", "camlink -> platform"}}));
  // camlink.length is expected to be the packet size without its 4-byte length word.
  EXPECT_EQ(Fields(pcap, "camlink.msg_type == 1 && camlink.p.devId",
                   {"camlink.role", "camlink.p.devId", "camlink.p.devIndexs", "camlink.p.devType",
                    "camlink.length"}),
            (Rows{{"logic", "DEV1", "1", "8", std::to_string(login.size() - 4)}}));
  EXPECT_EQ(Fields(pcap, "camlink.msg_type == 3", {"camlink.p.cameraIdList", "camlink.p.transPortList"}),
            (Rows{{"c1;c2", "7001;7001"}}));
  EXPECT_EQ(Fields(pcap, "camlink.msg_type == 16",
                   {"camlink.p.cameraId", "camlink.p.msgType", "camlink.p.playBackId", "camlink.p.status"}),
            (Rows{{"c1", "Playback", "bak7", "1"}}));
}

// Every field of the live, audio and recorded headers.
TEST_F(PlatformDissector, ShowsEveryMediaHeaderField) {
  // The 3000-byte key frame is split at byte 1000 and the two inter frames share one segment,
  // checking media packets against both reassembly paths.
  const Bytes key = Live(1, true, 1920, 1080, 25, 123456, 3000);
  const Bytes inter2 = Live(2, false, 1920, 1080, 25, 123496, 40);
  const Bytes inter3 = Live(3, false, 1920, 1080, 25, 123536, 41);
  const std::string camera = Capture({
      {true, Text(1, {{"PWD", "407253"}, {"SxtId", "cam-a"}})},
      {false, Text(2, {})},
      {true, Slice(key, 0, 1000)},
      {true, Slice(key, 1000, key.size())},
      {true, Audio(320)},
      {true, Cat({inter2, inter3})},
  });
  EXPECT_EQ(Frames(camera, tshark::kDamageFilter), std::vector<std::string>{});
  EXPECT_EQ(Fields(camera, "camlink.msg_type", {"camlink.role", "camlink.msg_name", "camlink.p.SxtId"}),
            (Rows{{"camera", "register", "cam-a"}, {"camera", "start stream", ""}}));
  // The second row comes from the shared segment, so every field lists frame 2 then frame 3;
  // reserved is expected to read back as zero.
  EXPECT_EQ(Fields(camera, "camlink.media.frame_no",
                   {"camlink.media.frame_no", "camlink.media.size", "camlink.media.key",
                    "camlink.media.width", "camlink.media.height", "camlink.media.rate",
                    "camlink.media.timestamp", "camlink.media.reserved"}),
            (Rows{{"1", "3000", "1", "1920", "1080", "25", "123456", "0x00000000"},
                  {"2,3", "40,41", "0,0", "1920,1920", "1080,1080", "25,25", "123496,123536",
                   "0x00000000,0x00000000"}}));
  // Filtering on sample_rate selects only the audio packet.
  EXPECT_EQ(Fields(camera, "camlink.media.sample_rate",
                   {"camlink.media.size", "camlink.media.sample_rate", "camlink.media.bits",
                    "camlink.media.channels", "camlink.media.codec", "camlink.media.timestamp"}),
            (Rows{{"320", "8000", "16", "1", "14", "4242"}}));

  const std::string playback = Capture({
      {true, Text(1, {{"PWD", "407253"}, {"SxtId", "bak12"}})},
      {false, Text(4, {{"startTime", "2024-03-10 00:00:00"}, {"stopTime", "2024-03-10 23:59:59"}})},
      {true, Recorded(9, pp::RecordTime{12, 3, 10, 23, 58, 59}, 100)},
  });
  EXPECT_EQ(Frames(playback, tshark::kDamageFilter), std::vector<std::string>{});
  EXPECT_EQ(Fields(playback, "camlink.msg_type", {"camlink.role", "camlink.msg_name", "camlink.p.startTime"}),
            (Rows{{"playback", "register", ""}, {"playback", "record query", "2024-03-10 00:00:00"}}));
  // The composed rec_time is expected to read 2024-03-10 23:58:59, while rec_year shows the raw 12
  // passed in RecordTime.
  EXPECT_EQ(Fields(playback, "camlink.media.rec_time",
                   {"camlink.media.frame_no", "camlink.media.rec_time", "camlink.media.rec_year",
                    "camlink.media.rec_second"}),
            (Rows{{"9", "2024-03-10 23:58:59", "12", "59"}}));
}

// Damage inside a claimed connection is marked as an error, packet by packet.
TEST_F(PlatformDissector, MarksDamagedPackets) {
  // Each damaged packet comes after a valid register, so the connection is already claimed when
  // the damage appears.
  Bytes badSize = Live(3, false, 640, 360, 25, 0, 50);
  badSize[13] ^= 0x01;  // media size one off
  Bytes noTerminator = Text(0, {});
  // Overwriting the last byte with '}' removes the terminator the encoder wrote after the JSON.
  noTerminator.back() = '}';
  Bytes badKind = Live(4, false, 640, 360, 25, 0, 10);
  // Byte 7 sits inside the video header; 'X' is expected to make it an unknown packet kind.
  badKind[7] = 'X';
  Bytes badType = Text(0, {});
  // Byte 4 is the first byte after the length word.
  badType[4] = 'Q';
  const std::string pcap = Capture({
      {true, Text(1, {{"PWD", "407253"}, {"SxtId", "cam-b"}})},
      {true, badSize},
      {true, noTerminator},
      {true, badKind},
      {true, badType},
      {true, Text(0, {})},
  });
  // Frames 2 to 5 are each marked, while the register in frame 1 and the valid heartbeat in frame
  // 6 are not.
  EXPECT_EQ(Frames(pcap, tshark::kDamageFilter), (std::vector<std::string>{"2", "3", "4", "5"}));
}

// Other TCP traffic is not taken, however close its first bytes come.
TEST_F(PlatformDissector, LeavesOtherTcpAlone) {
  // The same kinds of damage as in MarksDamagedPackets, but here each is the first packet of its
  // connection, so the stream is expected to be rejected outright rather than marked.
  Bytes notJson = Text(0, {});
  notJson[5] = '[';
  Bytes wrongKind = Live(1, true, 640, 360, 25, 0, 30);
  wrongKind[7] = 'Z';
  Bytes sizeOff = Live(1, true, 640, 360, 25, 0, 30);
  sizeOff[13] = 0;
  Bytes unterminated = Text(0, {});
  unterminated.back() = '}';
  // Besides HTTP and SSH, two short binary openings start with small length words followed by
  // bytes that are not a valid text packet.
  const std::vector<Bytes> firsts = {
      Raw("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
      Raw("SSH-2.0-probe\r\n"),
      Bytes{5, 0, 0, 0, 'X', 1, 2, 3, 4},
      Bytes{0, 0, 0, 0, '0'},
      notJson,
      wrongKind,
      sizeOff,
      unterminated,
  };
  for (size_t i = 0; i < firsts.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Each case gets its own capture, with an HTTP reply from the server side so the stream has
    // traffic in both directions.
    const std::string pcap = Capture({{true, firsts[i]}, {false, Raw("HTTP/1.1 200 OK\r\n\r\n")}});
    EXPECT_EQ(Frames(pcap, "camlink"), std::vector<std::string>{});
  }
}

}  // namespace
