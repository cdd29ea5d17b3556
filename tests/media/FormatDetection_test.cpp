/*
 * Tests how an H264StreamParser created with 0 picks a stream format from the chunks it gets, and
 * how ScanStreamFormat treats null and short input. A table pairs chunk builders with the
 * InputData result and the GetStreamType value expected afterwards: 4 for start-code frames, 8 for
 * TQAV, 6 for the F0 marker and 0 while nothing is detected. Other tests follow the provisional
 * sub-parser across chunks, the SetStreamType transitions, and the dropping of earlier frames once
 * a chunk goes undetected.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ParserTestUtil.h"
#include "media/StreamFormatScan.h"

using namespace camlink_test;
using namespace parser_test;

namespace {

Bytes Le(std::initializer_list<uint8_t> b) {
  return Bytes(b);
}

// 00 00 01 F2 header of a format the agent does not carry (352x288 at 25).
Bytes OtherFormatHeader() {
  // Half the width goes in the low 9 bits and height / 16 above them: 176 | (18 << 9) is 9392,
  // stored little-endian as B0 24.
  const unsigned w = (352 / 2) | ((288 / 16) << 9);
  return Le({0x00, 0x00, 0x01, 0xF2, 0x00, uint8_t(25 << 3), uint8_t(w & 0xFF), uint8_t(w >> 8), 0, 0, 0, 0,
             0, 0, 0, 0});
}

Bytes Prefix(const Bytes& b, size_t n) {
  return Bytes(b.begin(), b.begin() + n);
}

Bytes AviHeader() {
  // RIFF, a little-endian size of 16, then the AVI form type and a LIST tag.
  return Le({'R', 'I', 'F', 'F', 0x10, 0, 0, 0, 'A', 'V', 'I', ' ', 'L', 'I', 'S', 'T'});
}

Bytes AsfHeader() {
  // A 16-byte leading identifier, 140 filler bytes, a second 16-byte identifier at offset 156,
  // then 100 more filler bytes.
  Bytes b = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  Bytes pad = Filler(140);
  b.insert(b.end(), pad.begin(), pad.end());
  const Bytes video = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                       0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
  b.insert(b.end(), video.begin(), video.end());
  pad = Filler(100);
  b.insert(b.end(), pad.begin(), pad.end());
  return b;
}

// result is what InputData returns for the chunk; streamType is what GetStreamType reports after
// it.
struct DetectCase {
  const char* name;
  std::function<Bytes()> chunk;
  int result;
  int streamType;
};

// The TQAV cases further down show that a TQAV frame wins whether it sits behind or ahead of
// start-code frames in the same chunk.
const DetectCase kDetectCases[] = {
    {"start-code I-frame",
     [] {
       return Cat({ScI(1, 40), ScP(2, 20)});
     },
     0, 4},
    {"start-code P-frame alone",
     [] {
       return Cat({ScP(2, 20), ScP(3, 20)});
     },
     0, 4},
    {"TQAV I-frame",
     [] {
       return Cat({TqI(1, 40), TqP(2, 20)});
     },
     0, 8},
    {"TQAV behind start-code frames",
     [] {
       return Cat({ScI(1, 40), ScP(2, 20), TqI(1, 40)});
     },
     0, 8},
    {"TQAV ahead of start-code frames",
     [] {
       return Cat({TqI(1, 40), ScI(1, 40), ScP(2, 20)});
     },
     0, 8},
    {"F0 marker",
     [] {
       return Cat({Le({0, 0, 1, 0xF0}), Filler(40)});
     },
     0, 6},
    {"other 00 00 01 F2 format",
     [] {
       return Cat({OtherFormatHeader(), Filler(40)});
     },
     -1, 0},
    {"MPEG-4 video",
     [] {
       return Cat({Le({0, 0, 1, 0xB6}), Filler(40)});
     },
     -1, 0},
    {"program stream",
     [] {
       return Cat({Le({0, 0, 1, 0xBA}), Filler(40)});
     },
     -1, 0},
    {"AVI",
     [] {
       return Cat({AviHeader(), ScI(1, 40)});
     },
     -1, 0},
    {"ASF",
     [] {
       return Cat({AsfHeader(), ScI(1, 40)});
     },
     -1, 0},
    {"DHPT marker only",
     [] {
       return Cat({Le({'D', 'H', 'P', 'T'}), Filler(40)});
     },
     -1, 0},
    {"noise", [] { return Filler(3000); }, -1, 0},
    {"TQAV with a bad checksum",
     [] {
       Bytes b = TqI(1, 40);
       // Inverting byte 23 breaks the header's checksum. With no other signature in the chunk,
       // nothing is detected.
       b[23] ^= 0xFF;
       return b;
     },
     -1, 0},
    {"FC header too narrow", [] { return ScI(1, 40, 80, 360); }, -1, 0},
    {"FC header cut short", [] { return Prefix(ScI(1, 40), 15); }, -1, 0},
    {"TQAV header cut short", [] { return Prefix(TqI(1, 40), 23); }, -1, 0},
    // A signature past the first 51,200 bytes ends the scan on the spot.
    {"late start code ends the scan before TQAV",
     [] {
       // The start code at byte 60000 ends the scan, so the result is type 4 even though a TQAV
       // frame follows it.
       return Cat({Filler(60000), ScI(1, 40), ScP(2, 20), TqI(3, 40)});
     },
     0, 4},
};

}  // namespace

TEST(FormatDetection, ChunksAreClassifiedByTheirSignatures) {
  for (const DetectCase& c : kDetectCases) {
    SCOPED_TRACE(c.name);
    H264StreamParser parser(0);
    const Bytes chunk = c.chunk();
    EXPECT_EQ(parser.InputData(reinterpret_cast<const char*>(chunk.data()), static_cast<int>(chunk.size())),
              c.result);
    EXPECT_EQ(parser.GetStreamType(), c.streamType);
    // A rejected chunk must not leave any frame to collect.
    if (c.result < 0) {
      EXPECT_EQ(parser.GetNextFrame(), nullptr);
    }
  }
}

TEST(FormatDetection, ProvisionalStartCodeStillFeedsUndetectedChunks) {
  // The F0 marker makes the format provisional; the I-frame header at the end
  // of the chunk is too short for detection but the sub-parser holds it.
  const Bytes iframe = ScI(1, 300);
  // An F0 marker, 20 filler bytes, then the first 10 bytes of the 16-byte I-frame header.
  const Bytes first = Cat({Le({0, 0, 1, 0xF0}), Filler(20), Bytes(iframe.begin(), iframe.begin() + 10)});
  H264StreamParser parser(0);
  ASSERT_EQ(parser.InputData(reinterpret_cast<const char*>(first.data()), static_cast<int>(first.size())), 0);
  ASSERT_EQ(parser.GetStreamType(), 6);
  // The rest carries no signature: detection fails, yet the frame is completed.
  const Bytes rest(iframe.begin() + 10, iframe.end());
  EXPECT_EQ(parser.InputData(reinterpret_cast<const char*>(rest.data()), static_cast<int>(rest.size())), -1);
  EXPECT_EQ(parser.GetStreamType(), 6);
  H264_FRAME_INFO* f = parser.GetNextFrame();
  ASSERT_NE(f, nullptr);
  // 300 is the payload length alone, so the header bytes split across the two chunks were joined
  // correctly.
  EXPECT_EQ(f->framelen, 300);
  // An unsupported format ends the provisional sub-parser.
  const Bytes avi = AviHeader();
  EXPECT_EQ(parser.InputData(reinterpret_cast<const char*>(avi.data()), static_cast<int>(avi.size())), -1);
  EXPECT_EQ(parser.GetNextFrame(), nullptr);
  // ...and a later F0 marker starts a new one.
  const Bytes again = Cat({Le({0, 0, 1, 0xF0}), Filler(40)});
  EXPECT_EQ(parser.InputData(reinterpret_cast<const char*>(again.data()), static_cast<int>(again.size())), 0);
}

TEST(FormatDetection, SetStreamType) {
  struct Case {
    const char* name;
    int initial;  // 0, 4, or 8 (reached by detection)
    int set;
    int result;
    int after;
  };
  // Only 2 and 4 are tried. 2 always returns the parser to detection (type 0) and fails only while
  // the parser is already detecting; 4 always ends at type 4.
  const Case cases[] = {
      {"detecting, 2", 0, 2, -1, 0}, {"detecting, 4", 0, 4, -1, 4}, {"start code, 2", 4, 2, 0, 0},
      {"start code, 4", 4, 4, 0, 4}, {"TQAV, 2", 8, 2, 0, 0},       {"TQAV, 4", 8, 4, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H264StreamParser parser(c.initial == 4 ? 4 : 0);
    // Type 8 cannot be passed to the constructor here; it is reached by feeding a TQAV frame to a
    // detecting parser.
    if (c.initial == 8) {
      const Bytes s = TqI(1, 40);
      parser.InputData(reinterpret_cast<const char*>(s.data()), static_cast<int>(s.size()));
    }
    ASSERT_EQ(parser.GetStreamType(), c.initial);
    EXPECT_EQ(parser.SetStreamType(c.set), c.result);
    EXPECT_EQ(parser.GetStreamType(), c.after);
  }
  // Back in detection, the next chunk picks the format afresh.
  H264StreamParser parser(4);
  parser.SetStreamType(2);
  const Bytes s = Cat({TqI(1, 40), TqP(2, 20)});
  EXPECT_EQ(parser.InputData(reinterpret_cast<const char*>(s.data()), static_cast<int>(s.size())), 0);
  EXPECT_EQ(parser.GetStreamType(), 8);
  EXPECT_NE(parser.GetNextFrame(), nullptr);
}

TEST(FormatDetection, UndetectedChunkExpiresEarlierFrames) {
  H264StreamParser parser(4);
  const Bytes s = Cat({ScI(1, 40), ScP(2, 20)});
  parser.InputData(reinterpret_cast<const char*>(s.data()), static_cast<int>(s.size()));
  parser.SetStreamType(2);
  const Bytes noise = Filler(100);
  EXPECT_EQ(parser.InputData(reinterpret_cast<const char*>(noise.data()), 100), -1);
  EXPECT_EQ(parser.GetNextFrame(), nullptr);
  // A null pointer is rejected with -1 like any other undetected chunk.
  EXPECT_EQ(parser.InputData(nullptr, 100), -1);
}

TEST(FormatDetection, ScanRejectsNullAndShortInput) {
  const StreamFormatScan none = ScanStreamFormat(nullptr, 10);
  EXPECT_FALSE(none.tqav || none.startCode || none.provisional || none.unsupported);
  const uint8_t three[] = {0, 0, 1};
  // 00 00 01 with no byte after it is not counted as a start code.
  const StreamFormatScan s = ScanStreamFormat(three, 3);
  EXPECT_FALSE(s.startCode);
}
