/*
 * Checks the start-code reader of H264StreamParser. Each test builds a device stream from the ScI,
 * ScP, audio and info frame makers, and feeds it whole, split at chosen bytes or in random chunks.
 * It then compares the collected records with the headers and payloads that went in. In these
 * streams an I-frame has a 16-byte header and every other kind an 8-byte one. A frame that is read
 * but not delivered still leaves a record, with framelen 0, so tests check record counts and
 * delivered frames separately. The last test drives the NewStream sub-parser directly on its own
 * buffer.
 */
#include <gtest/gtest.h>

#include "ParserTestUtil.h"
#include "media/NewStream.h"
#include "media/ZeroedBuffer.h"

using namespace camlink_test;
using namespace parser_test;

namespace {

// Sets the process time zone to UTC before each test, so that an I-frame timestamp can be compared
// with EpochSecondsUtc of the time encoded in it.
class StartCodeStream : public ::testing::Test {
 protected:
  void SetUp() override { UseUtcTimeZone(); }
};

// Gives the payload a built frame should yield: its bytes after the header, cut at 16 for an
// I-frame and at 8 for P, audio and info frames.
Bytes PayloadOf(const Bytes& frame, size_t header) {
  return Bytes(frame.begin() + header, frame.end());
}

}  // namespace

// With one chunk boundary at each inner byte, the five frames must come out the same: their kinds,
// the info subtype 3, their payloads, and an I-frame length of 56 (the 16-byte header plus 40
// payload bytes).
TEST_F(StartCodeStream, EveryFrameKindSurvivesASplitAtEveryByte) {
  const Bytes i = ScI(1, 40), p1 = ScP(2, 30), p2 = ScP(3, 25);
  const Bytes a = StartCodeAudioFrame(7, 2, Filler(20).data(), 20);
  const Bytes info = StartCodeInfoFrame(3, Filler(18).data(), 18);
  const Bytes s = Cat({i, p1, a, info, p2});
  // The cut runs from 1 to size - 1, so a boundary falls once inside every header, payload and
  // start code.
  for (size_t cut = 1; cut < s.size(); ++cut) {
    SCOPED_TRACE(cut);
    H264StreamParser parser(H264StreamParser::kStartCode);
    const auto frames = FeedSplit(parser, s, {cut});
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].payload, PayloadOf(i, 16));
    EXPECT_EQ(frames[1].payload, PayloadOf(p1, 8));
    EXPECT_EQ(frames[2].payload, PayloadOf(a, 8));
    EXPECT_EQ(frames[3].payload, PayloadOf(info, 8));
    EXPECT_EQ(frames[4].payload, PayloadOf(p2, 8));
    EXPECT_EQ(frames[0].info.type, kFrameTypeVideo);
    EXPECT_EQ(frames[0].info.subtype, kVideoIFrame);
    EXPECT_EQ(frames[1].info.subtype, kVideoPFrame);
    EXPECT_EQ(frames[2].info.type, kFrameTypeAudio);
    EXPECT_EQ(frames[3].info.type, kFrameTypeInfo);
    EXPECT_EQ(frames[3].info.subtype, 3);
    EXPECT_EQ(frames[0].info.length, 56);
  }
}

// Cuts 1 and 2 fall inside the first frame's start code. Cuts 58 and 59 fall inside the P-frame's
// start code, which begins right after the I-frame's 56 bytes. Both frames must still be
// delivered.
TEST_F(StartCodeStream, StartCodeSplitAcrossChunksIsFound) {
  const Bytes s = Cat({ScI(1, 40), ScP(2, 30)});
  // 00 00 | 01 FC ... and 00 | 00 01 FD ...
  for (size_t cut : {size_t(2), size_t(1), size_t(16 + 40 + 2), size_t(16 + 40 + 3)}) {
    H264StreamParser parser(H264StreamParser::kStartCode);
    const auto frames = FeedSplit(parser, s, {cut});
    EXPECT_EQ(Good(frames), 2u) << cut;
  }
}

// Sequence numbers here are 8 bits. The next number and the same number pass, and 255 to 0 wraps.
// A skip or a step back drops the frame after the I-frame, but still gives it a record. As the
// table shows, an I-frame numbered 0 lets 9 through.
TEST_F(StartCodeStream, SequenceGapsDropTheFrameAfterTheGap) {
  struct Case {
    int iseq, pseq;
    bool delivered;
  };
  const Case cases[] = {{5, 6, true},   {5, 7, false},   {5, 5, true}, {5, 4, false},
                        {255, 0, true}, {254, 0, false}, {0, 9, true}, {200, 100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.iseq) + "->" + std::to_string(c.pseq));
    // Kept as its own value so that its payload can be compared when it is delivered.
    const Bytes gapFrame = ScP(uint8_t(c.pseq), 30);
    const Bytes s = Cat({ScI(uint8_t(c.iseq), 40), gapFrame, ScP(uint8_t(c.pseq + 1), 30)});
    for (bool whole : {true, false}) {
      H264StreamParser parser(H264StreamParser::kStartCode);
      // Random chunking must not change which frame is dropped.
      const auto frames = whole ? FeedWhole(parser, s) : FeedRandomChunks(parser, s, 7, 9);
      ASSERT_EQ(frames.size(), 3u);
      EXPECT_EQ(frames[1].info.framelen > 0, c.delivered);
      if (c.delivered) {
        EXPECT_EQ(frames[1].payload, PayloadOf(gapFrame, 8));
      }
      // The stream goes on behind the dropped frame.
      EXPECT_GT(frames[2].info.framelen, 0);
    }
  }
}

TEST_F(StartCodeStream, GapFrameEndingAChunkIsStillNotDelivered) {
  // Cut one short, the frame ends one byte before the chunk does: nothing
  // behind it can fail the header check, yet it must not go out truncated.
  const Bytes s = Cat({ScI(5, 40), ScP(7, 30)});
  H264StreamParser parser(H264StreamParser::kStartCode);
  auto frames = FeedSplit(parser, s, {s.size() - 1});
  ASSERT_EQ(frames.size(), 2u);
  // The record for the gap frame is still produced, only empty.
  EXPECT_EQ(frames[1].info.framelen, 0);
}

// The table shows the accepted ranges: rate 1 to 30, width up to 2592 and height up to 1944, none
// of them 0. A header outside these ranges stops the stream, so even the two valid P-frames behind
// it yield no record.
TEST_F(StartCodeStream, RejectedIFrameHeadersYieldNothing) {
  struct Case {
    const char* name;
    int width, height, rate;
    bool accepted;
  };
  const Case cases[] = {
      {"rate 0", 640, 360, 0, false},        {"rate 31", 640, 360, 31, false},
      {"width 2600", 2600, 360, 25, false},  {"width 0", 0, 360, 25, false},
      {"height 1952", 640, 1952, 25, false}, {"height 0", 640, 0, 25, false},
      {"rate 30", 640, 360, 30, true},       {"rate 1", 640, 360, 1, true},
      {"2592x1944", 2592, 1944, 25, true},   {"8x8", 8, 8, 25, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes s = Cat({ScI(1, 40, c.width, c.height, c.rate), ScP(2, 30), ScP(3, 30)});
    H264StreamParser parser(H264StreamParser::kStartCode);
    const auto frames = FeedWhole(parser, s);
    if (c.accepted) {
      ASSERT_EQ(Good(frames), 3u);
      EXPECT_EQ(frames[0].info.width, c.width);
      EXPECT_EQ(frames[0].info.height, c.height);
      EXPECT_EQ(frames[0].info.framerate, c.rate);
    } else {
      // The rejected header blocks everything behind it.
      EXPECT_TRUE(frames.empty());
    }
  }
}

// Reads back every I-frame header field, including a date at the end of a year and a width whose
// value over 8 does not fit in one byte.
TEST_F(StartCodeStream, IFrameHeaderFieldsAndTimeAreRead) {
  StartCodeVideo v;
  v.width = 2048;  // width/8 needs bits 8-9
  v.height = 1536;
  v.frameRate = 15;
  v.attr1 = 5;
  v.attr2 = 9;
  v.seq = 42;
  v.time = {2031, 12, 31, 23, 59, 58};
  const Bytes body = Filler(33);
  const Bytes s = Cat({StartCodeVideoFrame(v, body.data(), body.size()), ScP(43, 20)});
  H264StreamParser parser(H264StreamParser::kStartCode);
  const auto frames = FeedWhole(parser, s);
  ASSERT_EQ(frames.size(), 2u);
  const H264_FRAME_INFO& f = frames[0].info;
  EXPECT_EQ(f.width, 2048);
  EXPECT_EQ(f.height, 1536);
  EXPECT_EQ(f.framerate, 15);
  EXPECT_EQ(f.attr1, 5);
  EXPECT_EQ(f.attr2, 9);
  EXPECT_EQ(f.encode, 2);
  EXPECT_EQ(f.length, 16 + 33);
  EXPECT_EQ(f.framelen, 33);
  EXPECT_EQ(f.year, 2031);
  EXPECT_EQ(f.month, 12);
  EXPECT_EQ(f.day, 31);
  EXPECT_EQ(f.hour, 23);
  EXPECT_EQ(f.minute, 59);
  EXPECT_EQ(f.second, 58);
  // The I-frame timestamp is the encoded time as epoch seconds, read as UTC because of the
  // fixture.
  EXPECT_EQ(f.timestamp, EpochSecondsUtc(v.time));
  EXPECT_EQ(frames[0].payload, body);
  // First P-frame: 2000 / (2 x 15) = 66 ms after the I-frame, in the same second.
  EXPECT_EQ(frames[1].info.timestamp, 66);
  EXPECT_EQ(frames[1].info.second, 58);
  // Until a second I-frame the parser still reports its defaults.
  EXPECT_EQ(frames[1].info.width, 352);
  EXPECT_EQ(frames[1].info.height, 288);
  EXPECT_EQ(frames[1].info.framerate, 25);
}

// Rate codes 1 to 9 pick a sample rate from the table, and codes 0, 10 and 255 fall back to 8000.
// Encodes 7 and 30 give 8 bits per sample, and every other encode in the table gives 16. Each
// audio frame is read as mono.
TEST_F(StartCodeStream, AudioFieldsFollowTheSampleRateTable) {
  struct Case {
    uint8_t encode, rateCode;
    int rate, bits;
  };
  const Case cases[] = {{7, 1, 4000, 8},   {30, 2, 8000, 8},  {14, 3, 11025, 16}, {22, 4, 16000, 16},
                        {1, 5, 20000, 16}, {1, 6, 22050, 16}, {1, 7, 32000, 16},  {1, 8, 44100, 16},
                        {1, 9, 48000, 16}, {1, 0, 8000, 16},  {1, 10, 8000, 16},  {1, 255, 8000, 16}};
  for (const Case& c : cases) {
    const Bytes body = Filler(20);
    const Bytes s =
        Cat({ScI(1, 40), StartCodeAudioFrame(c.encode, c.rateCode, body.data(), body.size()), ScP(2, 20)});
    H264StreamParser parser(H264StreamParser::kStartCode);
    const auto frames = FeedWhole(parser, s);
    ASSERT_EQ(frames.size(), 3u);
    const H264_FRAME_INFO& a = frames[1].info;
    EXPECT_EQ(a.type, kFrameTypeAudio);
    EXPECT_EQ(a.samplerate, c.rate) << int(c.rateCode);
    EXPECT_EQ(a.bitspersample, c.bits) << int(c.encode);
    EXPECT_EQ(a.encode, c.encode);
    EXPECT_EQ(a.channels, 1);
    EXPECT_NE(a.subtype, kVideoIFrame);  // never taken for a key frame
    EXPECT_EQ(frames[1].payload, body);
  }
}

// The I-frame finds no valid header where its claimed length ends, so it goes out with framelen 0.
// Its bytes are searched again, which is how the P-frame inside them is still found and delivered
// whole.
TEST_F(StartCodeStream, FrameWithoutAValidNextHeaderIsDamagedAndItsPayloadRescanned) {
  // The I-frame claims 60 payload bytes but carries 40: the P-frame header
  // sits inside what it claims.
  Bytes i = ScI(1, 40);
  // Byte 12 of the I-frame header holds its payload length. With 60, the claimed end at 16 + 60 =
  // 76 lies 20 bytes into the P-frame, which starts at 56.
  i[12] = 60;
  const Bytes p = ScP(2, 50);
  const Bytes s = Cat({i, p, ScP(3, 20)});
  for (bool whole : {true, false}) {
    H264StreamParser parser(H264StreamParser::kStartCode);
    const auto frames = whole ? FeedWhole(parser, s) : FeedRandomChunks(parser, s, 3, 11);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].info.framelen, 0);
    EXPECT_EQ(frames[1].payload, PayloadOf(p, 8));
    EXPECT_GT(frames[2].info.framelen, 0);
  }
}

// Drives NewStream on a zeroed buffer of StreamParser::kBufferSize: it covers key-frame skipping,
// the refused inputs, and how Reset treats a frame that is still incomplete.
TEST_F(StartCodeStream, KeyFrameSkipAndResetOnTheSubParser) {
  ZeroedBuffer buf(StreamParser::kBufferSize);
  NewStream parser(buf.data());
  const Bytes s = Cat({ScI(1, 20), ScP(2, 20), ScP(3, 20), ScI(4, 20), ScP(5, 20), ScP(6, 20)});
  // A return of 0 means the chunk was accepted.
  ASSERT_EQ(parser.InputData(reinterpret_cast<const char*>(s.data()), static_cast<int>(s.size())), 0);
  H264_FRAME_INFO* first = parser.GetNextFrame();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->subtype, kVideoIFrame);
  // Skips both P-frames and lands on the second I-frame.
  H264_FRAME_INFO* key = parser.GetNextKeyFrame();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->subtype, kVideoIFrame);
  // The header pointer points into the caller's bytes, at the second I-frame: 36 + 28 + 28 = 92,
  // written here as 3 * 28 + 8.
  EXPECT_EQ(key->pheader, reinterpret_cast<const char*>(s.data()) + 3 * 28 + 8);
  ASSERT_NE(parser.GetNextFrame(), nullptr);
  ASSERT_NE(parser.GetNextFrame(), nullptr);
  EXPECT_EQ(parser.GetNextFrame(), nullptr);
  EXPECT_EQ(parser.GetNextKeyFrame(), nullptr);

  // Null or empty chunks are refused.
  EXPECT_EQ(parser.InputData(nullptr, 10), -1);
  EXPECT_EQ(parser.InputData(reinterpret_cast<const char*>(s.data()), 0), -1);
  EXPECT_EQ(parser.InputData(reinterpret_cast<const char*>(s.data()), -5), -1);

  // A pending frame is forgotten by Reset, kept by Reset(2).
  const Bytes big = ScI(1, 200);
  // Only 100 of the 216 bytes (16 + 200) are fed, so the frame stays pending.
  parser.InputData(reinterpret_cast<const char*>(big.data()), 100);
  // Reset(2) keeps the 100 pending bytes, so the remaining 116 complete the frame.
  EXPECT_EQ(parser.Reset(2), 0);
  parser.InputData(reinterpret_cast<const char*>(big.data()) + 100, static_cast<int>(big.size()) - 100);
  ASSERT_NE(parser.GetNextFrame(), nullptr);
  parser.InputData(reinterpret_cast<const char*>(big.data()), 100);
  // Reset(0) drops the pending bytes. The tail alone does not start with a header, so no frame
  // comes out of it.
  EXPECT_EQ(parser.Reset(0), 0);
  const Bytes tail(big.begin() + 100, big.end());
  parser.InputData(reinterpret_cast<const char*>(tail.data()), static_cast<int>(tail.size()));
  EXPECT_EQ(parser.GetNextFrame(), nullptr);
}
