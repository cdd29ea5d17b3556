// Golden bytes of every packet layout, the strict envelope reader and the
// H.264 helpers the transfer server relies on.
#include <gtest/gtest.h>

#include <string>

#include "ClipFrames.h"
#include "platsim/Envelope.h"
#include "platsim/H264Info.h"
#include "platsim/Wire.h"

using namespace platsim;

namespace {

// Hex gives two lowercase digits per byte. Taking unsigned char keeps bytes above 0x7f from
// shifting as negative values.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The pointer is valid only while s lives unchanged.
const uint8_t* U(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

VideoFields SampleVideo() {
  VideoFields f;
  f.width = 640;
  f.height = 360;
  f.frameRate = 25;
  f.key = true;
  f.frameNo = 1;
  // Four distinct bytes make the little-endian order visible in the golden hex as 04030201.
  f.timestamp = 0x01020304;
  return f;
}

}  // namespace

// Each length word counts the bytes after it. For text "{}", that is 4: '0', '{', '}', NUL. For
// live or recorded video, it is 1+2+2+4+4+4+4+4+4 = 29 (0x1d). For audio, it is
// 1+2+2+4+4+2+1+1+4+2 = 23 (0x17).
TEST(PlatsimWire, GoldenPackets) {
  RecordTime t{2015, 6, 15, 13, 45, 30};
  struct Case {
    const char* name;
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"text", EncodeTextPacket("{}"), "04000000307b7d00"},
      {"live", EncodeLiveVideo(SampleVideo(), "ABCD"),
       "1d000000"
       "56"
       "0000"
       "5600"
       "04030201"
       "04000000"
       "01000000"
       "d1220328"
       "00000000"
       "41424344"},
      {"recorded", EncodeRecordedVideo(SampleVideo(), t, "ABCD"),
       "1d000000"
       "56"
       "0000"
       "5200"
       "04030201"
       "04000000"
       "01000000"
       "d1220328"
       "83bdd67a"
       "41424344"},
      {"audio", EncodeAudio(0x10, 8000, 16, 1, 3, "xy"),
       "17000000"
       "56"
       "0000"
       "4100"
       "10000000"
       "02000000"
       "401f"
       "10"
       "31"
       "00000000"
       "7879"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hex, Hex(c.bytes)) << c.name;
}

TEST(PlatsimWire, MediaRoundTrip) {
  RecordTime t{2015, 6, 15, 13, 45, 30};
  MediaHeader h;
  std::string e;
  std::string live = EncodeLiveVideo(SampleVideo(), "ABCD");
  // The decoder is given the payload only, past the 4-byte length word.
  ASSERT_TRUE(DecodeMediaPayload(U(live) + 4, live.size() - 4, &h, &e)) << e;
  EXPECT_EQ(kKindLive, h.kind);
  EXPECT_EQ(640, h.width);
  EXPECT_EQ(360, h.height);
  EXPECT_EQ(25, h.frameRate);
  EXPECT_TRUE(h.key);
  EXPECT_EQ(1u, h.frameNo);
  EXPECT_EQ(0x01020304u, h.timestamp);
  EXPECT_EQ(4u, h.mediaLen);

  std::string rec = EncodeRecordedVideo(SampleVideo(), t, "ABCD");
  ASSERT_TRUE(DecodeMediaPayload(U(rec) + 4, rec.size() - 4, &h, &e)) << e;
  EXPECT_EQ(kKindRecorded, h.kind);
  EXPECT_EQ(2015, h.recordTime.year);
  EXPECT_EQ(6, h.recordTime.month);
  EXPECT_EQ(15, h.recordTime.day);
  EXPECT_EQ(13, h.recordTime.hour);
  EXPECT_EQ(45, h.recordTime.minute);
  EXPECT_EQ(30, h.recordTime.second);

  std::string audio = EncodeAudio(7, 8000, 16, 1, 3, "xyz");
  ASSERT_TRUE(DecodeMediaPayload(U(audio) + 4, audio.size() - 4, &h, &e)) << e;
  EXPECT_EQ(kKindAudio, h.kind);
  EXPECT_EQ(8000, h.sampleRate);
  EXPECT_EQ(16, h.bitsPerSample);
  EXPECT_EQ(1, h.channels);
  EXPECT_EQ(3, h.codec);
}

TEST(PlatsimWire, MediaHeaderFaultsAreCaught) {
  // good is a valid payload, and each case breaks one part of it.
  std::string good = EncodeLiveVideo(SampleVideo(), "ABCD").substr(4);  // payload only
  RecordTime badMonth{2015, 13, 1, 0, 0, 0};
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"empty", ""},
      {"type byte", "X" + good.substr(1)},
      {"word 0", good.substr(0, 1) + "\x01" + good.substr(2)},
      {"kind", good.substr(0, 3) + "Q" + good.substr(4)},
      {"short header", good.substr(0, 20)},
      {"length high bits", good.substr(0, 8) + "\x04\x00\x00\x02" + good.substr(12)},
      {"length mismatch", good + "E"},
      {"zero width", EncodeLiveVideo(
                         [] {
                           auto f = SampleVideo();
                           f.width = 0;
                           return f;
                         }(),
                         "A")
                         .substr(4)},
      {"live reserved", good.substr(0, 21) + "\x01" + good.substr(22)},
      {"record month", EncodeRecordedVideo(SampleVideo(), badMonth, "A").substr(4)},
      {"audio reserved",
       [] {
         std::string a = EncodeAudio(0, 8000, 16, 1, 3, "x").substr(4);
         // Offset 17 of the audio payload is the first byte of the zero word before the media, as
         // in the golden audio layout.
         a[17] = 1;
         return a;
       }()},
  };
  for (const Case& c : cases) {
    MediaHeader h;
    std::string e;
    EXPECT_FALSE(DecodeMediaPayload(U(c.payload), c.payload.size(), &h, &e)) << c.name;
    // Every rejection must also explain itself in e.
    EXPECT_FALSE(e.empty()) << c.name;
  }
}

TEST(PlatsimWire, TextPayloadNeedsTypeAndTerminator) {
  struct Case {
    std::string payload;
    bool ok;
    std::string text;
  } cases[] = {
      {std::string("0{}\0", 4), true, "{}"},
      {"0{}", false, "{}"},
      {std::string("V{}\0", 4), false, std::string("{}\0", 3)},
      {std::string("0{\0}\0", 5), false, std::string("{\0}", 3)},
      {"0", false, ""},
  };
  for (const Case& c : cases) {
    std::string text, e;
    EXPECT_EQ(c.ok, DecodeTextPayload(U(c.payload), c.payload.size(), &text, &e)) << Hex(c.payload);
    EXPECT_EQ(c.text, text) << Hex(c.payload);
  }
}

TEST(PlatsimEnvelope, WritesTheCompactForm) {
  // Keys come out sorted, params included, with no spaces, and TimeSep is fixed at 123456.
  EXPECT_EQ("{\"TimeSep\":123456,\"appId\":1,\"clientType\":9,\"msgType\":0,\"params\":{},\"version\":1}",
            BuildEnvelope(Message{0, {}}));
  EXPECT_EQ(79u, BuildEnvelope(Message{0, {}}).size());
  EXPECT_EQ(
      "{\"TimeSep\":123456,\"appId\":1,\"clientType\":9,\"msgType\":1,\"params\":{\"devId\":\"A\","
      "\"devIndexs\":"
      "\"1\",\"devType\":\"8\"},\"version\":1}",
      BuildEnvelope(Message{1, {{"devType", "8"}, {"devId", "A"}, {"devIndexs", "1"}}}));
}

TEST(PlatsimEnvelope, ReadsWhatTheAgentWrites) {
  const std::string login =
      "{\"TimeSep\":-842150451,\"appId\":1,\"clientType\":9,\"msgType\":1,\"params\":{\"userName\":\"\"},"
      "\"version\":1}";
  ParsedEnvelope p = ParseEnvelope(login);
  EXPECT_TRUE(p.valid);
  // A TimeSep other than 123456 still counts as canonical; the value is kept as read.
  EXPECT_TRUE(p.canonical);
  EXPECT_EQ(-842150451, p.timeSep);
  EXPECT_EQ(1, p.msg.type);
  EXPECT_EQ((Params{{"userName", ""}}), p.msg.params);

  // A param named msgType, a value with colons and GBK bytes all survive.
  Message m{16, {{"msgType", "Playback"}, {"time", "12:30:00"}, {"errorMsg", "\xb2\xe9\xd5\xd2"}}};
  p = ParseEnvelope(BuildEnvelope(m));
  EXPECT_TRUE(p.canonical) << p.error;
  EXPECT_EQ(16, p.msg.type);
  EXPECT_EQ(m.params, p.msg.params);
}

TEST(PlatsimEnvelope, FlagsWhatIsNotStrictOrNotCompact) {
  struct Case {
    const char* text;
    bool valid;
    bool canonical;
  } cases[] = {
      {"{\"msgType\":3,\"params\":{\"a\":\"1\"}}", true, false},  // valid JSON, other form
      {"{\"TimeSep\":123456,\"appId\":1,\"clientType\":9,\"msgType\":0, \"params\":{},\"version\":1}", true,
       false},
      {"{\"TimeSep\":123456,\"appId\":1,\"clientType\":9,\"msgType\":3,\"params\":{\"a\":1},\"version\":1}",
       false, false},
      {"{\"msgType\":3,\"params\":{\"a\":\"1\",}}", false, false},
      {"{\"msgType\":3,\"params\":{}}x", false, false},
      {"{\"params\":{}}", false, false},
      {"{\"msgType\":\"3\"}", false, false},
      {"{\"msgType\":3,\"params\":{\"a\":\"b\",\"a\":\"c\"}}", false, false},
      {"{\"msgType\":3,\"params\":{\"a\":\"unterminated}}", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    ParsedEnvelope p = ParseEnvelope(c.text);
    EXPECT_EQ(c.valid, p.valid) << c.text;
    EXPECT_EQ(c.canonical, p.canonical) << c.text;
    if (!c.canonical) {
      // Every non-canonical result carries an error message.
      EXPECT_FALSE(p.error.empty()) << c.text;
    }
  }
}

TEST(PlatsimH264, SizeFromTheClipsParameterSets) {
  struct Case {
    const char* file;
    int width, height;
    size_t frames, keys;
  } cases[] = {
      {"/clip_640x360.h264", 640, 360, 100, 4},
      {"/clip_1920x1080.h264", 1920, 1080, 50, 2},
  };
  for (const Case& c : cases) {
    auto frames = platsimtest::LoadClip(std::string(CAMLINK_TEST_DATA_DIR) + c.file);
    ASSERT_EQ(c.frames, frames.size()) << c.file;
    size_t keys = 0;
    for (const auto& f : frames) keys += f.key ? 1 : 0;
    EXPECT_EQ(c.keys, keys) << c.file;
    // The first frame carries the parameter sets, from which the size is read, plus an IDR slice;
    // the second frame is a plain slice.
    FrameNals n = InspectFrame(U(frames[0].bytes), frames[0].bytes.size());
    EXPECT_TRUE(n.hasIdr) << c.file;
    EXPECT_EQ(c.width, n.width) << c.file;
    EXPECT_EQ(c.height, n.height) << c.file;
    n = InspectFrame(U(frames[1].bytes), frames[1].bytes.size());
    EXPECT_FALSE(n.hasIdr) << c.file;
    EXPECT_TRUE(n.hasSlice) << c.file;
  }
}

TEST(PlatsimH264, TruncatedSpsIsRejectedAtEveryLength) {
  auto frames = platsimtest::LoadClip(std::string(CAMLINK_TEST_DATA_DIR) + "/clip_1920x1080.h264");
  ASSERT_FALSE(frames.empty());
  const std::string& f = frames[0].bytes;
  auto units = FindNalUnits(U(f), f.size());
  ASSERT_FALSE(units.empty());
  // NAL type 7 is an H.264 sequence parameter set.
  ASSERT_EQ(7, units[0].type);
  std::string sps = f.substr(units[0].offset, units[0].size);
  int w = 0, h = 0;
  ASSERT_TRUE(ParseSpsSize(U(sps), sps.size(), &w, &h));
  // Every cut either fails or (once the size fields are in) still gives the size.
  for (size_t n = 0; n < sps.size(); ++n) {
    std::string cut = sps.substr(0, n);
    int cw = 0, ch = 0;
    if (ParseSpsSize(U(cut), cut.size(), &cw, &ch)) {
      EXPECT_EQ(1920, cw) << n;
      EXPECT_EQ(1080, ch) << n;
    }
  }
}
