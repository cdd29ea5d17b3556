/*
 * Checks the TQAV reader of H264StreamParser, created with mode 0. Each test encodes frames from
 * TqavHeader values and payloads, and compares the collected records with what was encoded. In
 * these tests a frame is a 24-byte header, an extension made of 4-byte blocks, the payload and an
 * 8-byte trailer; its length covers all four. Most tests go through AllFeeds, so a result must
 * hold when fed whole and at every split point. A damaged or out-of-sequence frame gives a record
 * with framelen 0 and the stream goes on, but a rejected I-frame extension stops it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ParserTestUtil.h"

using namespace camlink_test;
using namespace parser_test;

namespace {

// Sets the time zone to UTC, so that I-frame timestamps can be compared with EpochSecondsUtc.
class TqavStream : public ::testing::Test {
 protected:
  void SetUp() override { UseUtcTimeZone(); }
};

// Wraps a payload in a full TQAV frame built from the header h.
Bytes Frame(const TqavHeader& h, const Bytes& payload) {
  return TqavFrame(h, payload.data(), payload.size());
}

// Feeds the stream whole, then split at every byte; every way must give the same frames.
std::vector<std::vector<CollectedFrame>> AllFeeds(const Bytes& s) {
  std::vector<std::vector<CollectedFrame>> runs;
  {
    H264StreamParser parser(0);
    runs.push_back(FeedWhole(parser, s));
  }
  // Split points start at byte 40, so the first chunk always holds at least 40 bytes. Every later
  // byte is tried once as the boundary.
  for (size_t cut = 40; cut < s.size(); ++cut) {
    H264StreamParser parser(0);
    runs.push_back(FeedSplit(parser, s, {cut}));
  }
  return runs;
}

}  // namespace

// Decodes one frame of each kind. The I-frame's extension puts its codec block first. The unknown
// kind 0x33 comes out as an information frame with its payload intact.
TEST_F(TqavStream, HeaderFieldsOfEachFrameKind) {
  TqavHeader ih;
  ih.seq = 10;
  ih.time = {2024, 2, 29, 8, 7, 6};
  ih.extension = TqavVideoExtension(0, 1920, 1080, 2, 30, /*codecFirst=*/true);
  const Bytes ipay = Filler(50);
  TqavHeader ph;
  ph.kind = kTqavPFrameFE;
  ph.seq = 11;
  TqavHeader ah;
  ah.kind = kTqavAudio;
  ah.seq = 99;  // audio numbers do not count
  ah.extension = TqavAudioExtension(2, 30, 9);
  TqavHeader xh;
  xh.kind = 0x33;
  // The closing P-frame, numbered 12, follows the FE P-frame numbered 11. Its delivery shows that
  // the audio frame's 99 did not enter the sequence check.
  const Bytes s =
      Cat({Frame(ih, ipay), Frame(ph, Filler(20)), Frame(ah, Filler(16)), Frame(xh, Filler(5)), TqP(12, 20)});
  for (const auto& frames : AllFeeds(s)) {
    ASSERT_EQ(frames.size(), 5u);
    const H264_FRAME_INFO& i = frames[0].info;
    EXPECT_EQ(i.type, kFrameTypeVideo);
    EXPECT_EQ(i.subtype, kVideoIFrame);
    EXPECT_EQ(i.width, 1920);
    EXPECT_EQ(i.height, 1080);
    EXPECT_EQ(i.framerate, 30);
    EXPECT_EQ(i.attr1, 2);  // scan code 0
    EXPECT_EQ(i.attr2, 2);  // encode code 2
    EXPECT_EQ(i.encode, 2);
    // 24-byte header, two 4-byte extension blocks, 50 payload bytes and an 8-byte trailer make 90.
    EXPECT_EQ(i.length, 24 + 8 + 50 + 8);
    EXPECT_EQ(i.timestamp, EpochSecondsUtc(ih.time));
    EXPECT_EQ(i.year, 2024);
    EXPECT_EQ(frames[0].payload, ipay);
    EXPECT_EQ(frames[1].info.subtype, kVideoPFrameFE);
    EXPECT_EQ(frames[1].info.encode, 2);
    EXPECT_GT(frames[1].info.framelen, 0);
    const H264_FRAME_INFO& a = frames[2].info;
    EXPECT_EQ(a.type, kFrameTypeAudio);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.encode, 30);
    EXPECT_EQ(a.samplerate, 48000);
    EXPECT_EQ(a.bitspersample, 8);
    EXPECT_EQ(a.framelen, 16);
    EXPECT_EQ(frames[3].info.type, kFrameTypeInfo);
    EXPECT_EQ(frames[3].payload, Filler(5));
    EXPECT_GT(frames[4].info.framelen, 0);
  }
}

// Inter frames have no picture description of their own: they take the last
// I-frame's, so that a consumer relaying or pacing them sees the real size and
// rate (and not what an earlier use of a recycled record left behind).
TEST_F(TqavStream, InterFramesTakeTheLastIFramesPicture) {
  TqavHeader small;
  small.seq = 1;
  small.extension = TqavVideoExtension(1, 640, 360, 1, 25);
  TqavHeader large;
  large.seq = 4;
  large.extension = TqavVideoExtension(1, 1920, 1080, 1, 30, /*codecFirst=*/true);
  TqavHeader fe;
  fe.kind = kTqavPFrameFE;
  fe.seq = 6;
  // The P-frame numbered 7 comes before any I-frame, so its record has a zero picture. Every later
  // inter frame carries the size and rate of the I-frame before it.
  const Bytes s = Cat({TqP(7, 10), Frame(small, Filler(40)), TqP(2, 20), TqP(3, 20), Frame(large, Filler(40)),
                       TqP(5, 20), Frame(fe, Filler(20))});
  struct Want {
    int subtype, width, height, framerate;
  };
  const Want want[] = {{kVideoPFrame, 0, 0, 0},         {kVideoIFrame, 640, 360, 25},
                       {kVideoPFrame, 640, 360, 25},    {kVideoPFrame, 640, 360, 25},
                       {kVideoIFrame, 1920, 1080, 30},  {kVideoPFrame, 1920, 1080, 30},
                       {kVideoPFrameFE, 1920, 1080, 30}};
  for (const auto& frames : AllFeeds(s)) {
    ASSERT_EQ(frames.size(), 7u);
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].info.subtype, want[i].subtype);
      EXPECT_EQ(frames[i].info.width, want[i].width);
      EXPECT_EQ(frames[i].info.height, want[i].height);
      EXPECT_EQ(frames[i].info.framerate, want[i].framerate);
    }
  }
  // Records are recycled: a long run of inter frames keeps the picture.
  Bytes run = Frame(small, Filler(40));
  std::vector<size_t> cuts;
  // Numbers 2 to 259 follow the I-frame's 1 without a gap, giving 1 + 258 = 259 records.
  for (uint32_t seq = 2; seq < 260; ++seq) {
    cuts.push_back(run.size() + 3);  // chunks end inside each frame
    const Bytes p = TqP(seq, 12);
    run.insert(run.end(), p.begin(), p.end());
  }
  H264StreamParser parser(0);
  const auto frames = FeedSplit(parser, run, cuts);
  ASSERT_EQ(frames.size(), 259u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.info.width, 640);
    EXPECT_EQ(f.info.framerate, 25);
  }
}

// Scan codes 1, 0 and 2 must give attr1 values 1, 2 and 0. Each code gets a fresh parser and its
// own I-frame.
TEST_F(TqavStream, ScanCodesMapToAttr1) {
  const int expected[][2] = {{1, 1}, {0, 2}, {2, 0}};
  for (const auto& e : expected) {
    TqavHeader h;
    h.extension = TqavVideoExtension(e[0], 640, 360, 1, 25);
    H264StreamParser parser(0);
    const auto frames = FeedWhole(parser, Cat({Frame(h, Filler(30)), TqP(2, 10)}));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.attr1, e[1]) << e[0];
  }
}

// Numbers here are 32 bits and do not wrap: 255 to 0 and 0xFFFFFFFF to 0 are both gaps. 255 to 256
// and 0xFFFFFFFD to 0xFFFFFFFE pass, as do the same number and the next one. A step back drops the
// frame.
TEST_F(TqavStream, SequenceGapsDropTheFrameAfterTheGap) {
  struct Case {
    uint32_t iseq, pseq;
    bool delivered;
  };
  const Case cases[] = {{5, 6, true},          {5, 7, false},
                        {5, 5, true},          {5, 4, false},
                        {255, 0, false},  // no wrap in 32 bits
                        {255, 256, true},      {0xFFFFFFFD, 0xFFFFFFFE, true},
                        {0xFFFFFFFF, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.iseq) + "->" + std::to_string(c.pseq));
    const Bytes s = Cat({TqI(c.iseq, 40), TqP(c.pseq, 30), TqP(c.pseq + 1, 30)});
    for (const auto& frames : AllFeeds(s)) {
      ASSERT_EQ(frames.size(), 3u);
      EXPECT_EQ(frames[1].info.framelen > 0, c.delivered);
      if (c.delivered) {
        // The assertions here and below rely on TqP(n, len) carrying Filler(len, n + 1). So this
        // checks the gap frame's own payload.
        EXPECT_EQ(frames[1].payload, Filler(30, c.pseq + 1));
      }
      EXPECT_GT(frames[2].info.framelen, 0);
    }
  }
}

// Each maker returns one frame damaged in its own way, placed between a good I-frame and the good
// P-frame numbered 2. The damaged frame must give exactly framesFromIt records with framelen 0.
// The P-frame behind it must still come out with payload Filler(25, 3).
TEST_F(TqavStream, DamagedFramesAreMarkedAndTheStreamGoesOn) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    size_t framesFromIt;  // records the damaged frame yields
  };
  const Case cases[] = {
      {"checksum mismatch",
       [] {
         TqavHeader h;
         h.kind = kTqavPFrame;
         h.seq = 2;
         h.corruptChecksum = true;
         return Frame(h, Filler(30));
       },
       1},
      {"total length 0",
       [] {
         TqavHeader h;
         h.kind = kTqavPFrame;
         h.seq = 2;
         h.totalOverride = 0;
         return Frame(h, Filler(30));
       },
       1},
      {"total one short of header, extension and trailer",
       [] {
         TqavHeader h;
         h.kind = kTqavAudio;
         h.extension = TqavAudioExtension(1, 1, 2);
         // The 24-byte header, 4-byte audio extension and 8-byte trailer need 36 bytes; the total
         // is set to 35.
         h.totalOverride = 24 + 4 + 8 - 1;
         return Frame(h, Filler(30));
       },
       1},
      {"text length beyond the frame",
       [] {
         TqavHeader h;
         h.kind = kTqavInfo;
         h.infoKind = 6;
         // The text states a length of 6 for the five characters of hello.
         return Frame(h, TqavTextPayload("hello", 6));
       },
       1},
      {"text length near 4 GiB",
       [] {
         TqavHeader h;
         h.kind = kTqavInfo;
         h.infoKind = 6;
         // Adding the text's start offset to a stated length this close to 2^32 goes past 32 bits;
         // the frame must still be refused.
         return Frame(h, TqavTextPayload("hello", 0xFFFFFFF8));
       },
       1},
      {"text header cut short",
       [] {
         TqavHeader h;
         h.kind = kTqavInfo;
         h.infoKind = 6;
         // Only six payload bytes, too few for the whole text header.
         return Frame(h, Bytes{'T', 'E', 'X', 'T', 0, 0});
       },
       1},
      {"audio without its extension",
       [] {
         TqavHeader h;
         h.kind = kTqavAudio;
         // Two bytes, where an audio block takes four.
         h.extension = {0x82, 1};
         return Frame(h, Filler(30));
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes good = TqP(2, 25);
    const Bytes s = Cat({TqI(1, 40), c.make(), good});
    for (const auto& frames : AllFeeds(s)) {
      ASSERT_EQ(frames.size(), 2 + c.framesFromIt);
      EXPECT_GT(frames[0].info.framelen, 0);
      for (size_t k = 1; k <= c.framesFromIt; ++k) EXPECT_EQ(frames[k].info.framelen, 0);
      EXPECT_EQ(frames.back().payload, Filler(25, 3));
    }
  }
}

// Kind 6 comes out as subtype 5, with only the text as payload. Kind 5 comes out as subtype 6,
// with its payload untouched.
TEST_F(TqavStream, InformationTextsAreCutOutAndTerminated) {
  TqavHeader h;
  h.kind = kTqavInfo;
  h.infoKind = 6;
  const Bytes text = TqavTextPayload("motion at door");
  TqavHeader other;
  other.kind = kTqavInfo;
  other.infoKind = 5;
  const Bytes s = Cat({TqI(1, 40), Frame(h, text), Frame(other, Filler(9)), TqP(2, 25)});
  for (const auto& frames : AllFeeds(s)) {
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1].info.subtype, 5);
    EXPECT_EQ(std::string(frames[1].payload.begin(), frames[1].payload.end()), "motion at door");
    EXPECT_EQ(frames[2].info.subtype, 6);
    EXPECT_EQ(frames[2].payload, Filler(9));
  }
  // Held in the parser's own buffer the text is zero-terminated; the caller's bytes are never written.
  const Bytes textFrame = Frame(h, text);
  const Bytes s2 = Cat({TqI(1, 40), textFrame, TqP(2, 25)});
  const Bytes copy = s2;
  H264StreamParser parser(0);
  // The first 102 bytes end inside the text frame, so the parser must gather that frame in its own
  // buffer.
  parser.InputData(reinterpret_cast<const char*>(s2.data()), 72 + 30);
  // Drains whatever is ready, so that the next call returns the text frame.
  while (parser.GetNextFrame()) {
  }
  parser.InputData(reinterpret_cast<const char*>(s2.data()) + 102, static_cast<int>(s2.size()) - 102);
  H264_FRAME_INFO* f = parser.GetNextFrame();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->framelen, 14);
  // Read as a C string: the parser's copy has a zero after the 14 text bytes.
  EXPECT_EQ(std::string(f->pcontent), "motion at door");
  // The fed bytes still equal the copy taken before feeding.
  EXPECT_EQ(s2, copy);
}

// An I-frame extension is accepted only as a codec block plus a video block, in either order. Two
// video blocks, a single block, or no extension reject the I-frame, and nothing behind it is
// delivered.
TEST_F(TqavStream, RejectedIFrameExtensionBlocksTheStream) {
  struct Case {
    const char* name;
    Bytes extension;
    bool accepted;
  };
  const Case cases[] = {
      {"video block first", TqavVideoExtension(1, 640, 360, 1, 25), true},
      {"codec block first", TqavVideoExtension(1, 640, 360, 1, 25, true), true},
      {"two video blocks", {0x80, 1, 80, 45, 0x80, 1, 80, 45}, false},
      {"one block", {0x80, 1, 80, 45}, false},
      {"no extension", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqavHeader h;
    h.extension = c.extension;
    H264StreamParser parser(0);
    const auto frames = FeedWhole(parser, Cat({Frame(h, Filler(30)), TqP(2, 20), TqP(3, 20)}));
    EXPECT_EQ(Good(frames), c.accepted ? 3u : 0u);
  }
}
