// The pre-record frame parser: the stream parsers behind the LocalSDK manager's
// pre-record seam, fed message payloads as the device cuts them.
#include "LocalSDKManage/PreRecordFrameParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "media/ParserTestUtil.h"

using namespace camlink_test;
using namespace parser_test;

namespace {

// A short recording in one device format, and what each frame must come out as.
struct Recorded {
  // A generated stream in one device format and, per frame, what the parser must hand out.
  Bytes stream;
  std::vector<size_t> offsets;  // of each frame header
  std::vector<Bytes> payloads;
  std::vector<int> subtypes;
};

// The first frame is a key frame (TqI or ScI) and the rest are P frames. Each offset is taken
// before the frame is appended, so it points at that frame's header. The expected payload is built
// with the same Filler call as the frame builders' pictures.
Recorded Record(DeviceFormat format, const std::vector<std::pair<uint8_t, size_t>>& frames) {
  Recorded r;
  for (const auto& f : frames) {
    const uint8_t seq = f.first;
    const bool key = r.offsets.empty();
    const Bytes frame = format == DeviceFormat::kTqav ? (key ? TqI(seq, f.second) : TqP(seq, f.second))
                                                      : (key ? ScI(seq, f.second) : ScP(seq, f.second));
    r.offsets.push_back(r.stream.size());
    r.stream.insert(r.stream.end(), frame.begin(), frame.end());
    r.payloads.push_back(Filler(f.second, key ? seq : seq + 1u));
    r.subtypes.push_back(key ? kVideoIFrame : kVideoPFrame);
  }
  return r;
}

// Five frames with sequence numbers 1 to 5: a 900-byte key frame, then smaller P frames.
const std::vector<std::pair<uint8_t, size_t>> kFiveFrames = {
    {1, 900}, {2, 400}, {3, 350}, {4, 500}, {5, 300}};

// `cuts` are the ends of each message except the last; s.size() is appended so the last message
// ends with the stream. Frames are drained after every message, as they would be on arrival. The
// cuts must be ascending, or cut - pos would wrap.
std::vector<CollectedFrame> Feed(PreRecordFrameParser& parser, const Bytes& s, std::vector<size_t> cuts) {
  std::vector<CollectedFrame> out;
  cuts.push_back(s.size());
  size_t pos = 0;
  for (size_t cut : cuts) {
    parser.InputData(s.data() + pos, cut - pos);
    DrainFrames(parser, out);
    pos = cut;
  }
  return out;
}

struct CutCase {
  const char* name;
  // Message ends inside the recording, ascending (the last message ends with it).
  std::function<std::vector<size_t>(const Recorded&)> cuts;
};

// Each lambda places message ends relative to frame headers, so the same cases fit either format
// and any frame sizes.
const CutCase kCutCases[] = {
    {"one message", [](const Recorded&) { return std::vector<size_t>{}; }},
    {"second frame split across two messages",
     [](const Recorded& r) { return std::vector<size_t>{r.offsets[1] + 200}; }},
    {"frame header split across two messages",
     [](const Recorded& r) { return std::vector<size_t>{r.offsets[2] + 2}; }},
    {"frame spread over three messages",
     [](const Recorded& r) {
       // Frame 1 spans three messages: the first ends 10 bytes into it, the second 150 bytes into
       // it, and the third carries the rest.
       return std::vector<size_t>{r.offsets[1] + 10, r.offsets[1] + 150};
     }},
    {"every frame split",
     [](const Recorded& r) {
       std::vector<size_t> cuts;
       // One cut 100 bytes into each frame after the first: five frames give four cuts and five
       // messages.
       for (size_t i = 1; i < r.offsets.size(); ++i) cuts.push_back(r.offsets[i] + 100);
       return cuts;
     }},
};

const DeviceFormat kFormats[] = {DeviceFormat::kStartCode, DeviceFormat::kTqav};

const char* FormatName(DeviceFormat f) {
  return f == DeviceFormat::kTqav ? "TQAV" : "start-code";
}

// Every format is run with every cut case. The parser must find the format by itself and hand out
// each frame once, whole, with the right subtype. `length` must be the frame's full size on the
// wire, header included.
TEST(PreRecordFrameParser, FindsTheFormatAndCutsWholeFramesWhateverTheMessageBoundaries) {
  for (DeviceFormat format : kFormats) {
    const Recorded rec = Record(format, kFiveFrames);
    for (const CutCase& c : kCutCases) {
      SCOPED_TRACE(testing::Message() << FormatName(format) << ": " << c.name);
      PreRecordFrameParser parser;
      const std::vector<CollectedFrame> frames = Feed(parser, rec.stream, c.cuts(rec));
      ASSERT_EQ(rec.payloads.size(), frames.size());
      for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kFrameTypeVideo, frames[i].info.type);
        EXPECT_EQ(rec.subtypes[i], frames[i].info.subtype);
        EXPECT_EQ(rec.payloads[i], frames[i].payload);
        // A frame ends where the next header starts, and the last frame ends at the end of the
        // stream.
        const size_t end = i + 1 < rec.offsets.size() ? rec.offsets[i + 1] : rec.stream.size();
        EXPECT_EQ(static_cast<int32_t>(end - rec.offsets[i]), frames[i].info.length);
      }
    }
  }
}

// After two whole frames and part of a third, Reset must drop the partial frame and the detected
// format. The next stream, in either format, then yields only its own two frames.
TEST(PreRecordFrameParser, ResetForgetsAFrameCutShortAndTheFormat) {
  const std::pair<DeviceFormat, DeviceFormat> cases[] = {
      {DeviceFormat::kStartCode, DeviceFormat::kTqav},
      {DeviceFormat::kTqav, DeviceFormat::kStartCode},
      {DeviceFormat::kStartCode, DeviceFormat::kStartCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << FormatName(c.first) << " then " << FormatName(c.second));
    const Recorded before = Record(c.first, kFiveFrames);
    const Recorded after = Record(c.second, {{7, 600}, {8, 250}});
    PreRecordFrameParser parser;
    // Two whole frames and the start of the third.
    const Bytes cutShort(before.stream.begin(),
                         before.stream.begin() + static_cast<std::ptrdiff_t>(before.offsets[2] + 50));
    std::vector<CollectedFrame> frames = Feed(parser, cutShort, {});
    EXPECT_EQ(2u, frames.size());
    parser.Reset();
    // The new stream is itself split 30 bytes into its second frame, so reassembly is checked
    // after Reset as well.
    frames = Feed(parser, after.stream, {after.offsets[1] + 30});
    ASSERT_EQ(2u, frames.size()) << "nothing of the earlier data may come out";
    EXPECT_EQ(after.payloads[0], frames[0].payload);
    EXPECT_EQ(kVideoIFrame, frames[0].info.subtype);
    EXPECT_EQ(after.payloads[1], frames[1].payload);
  }
}

// Sequence 4 is skipped, so the frame numbered 5 (index 3) follows a gap. Five frames go in and
// four come out: the damaged one is dropped, and the frame after it (index 4) still comes out as
// frames[3].
TEST(PreRecordFrameParser, DamagedFramesAreNotHandedOut) {
  for (DeviceFormat format : kFormats) {
    SCOPED_TRACE(FormatName(format));
    // Frame 4 is missing: frame 5 follows a gap in the numbering and is damaged.
    const Recorded rec = Record(format, {{1, 700}, {2, 300}, {3, 300}, {5, 300}, {6, 300}});
    PreRecordFrameParser parser;
    // The message break falls 40 bytes into the damaged frame, so it is dropped even when it
    // arrives in pieces.
    const std::vector<CollectedFrame> frames = Feed(parser, rec.stream, {rec.offsets[3] + 40});
    ASSERT_EQ(4u, frames.size());
    for (const CollectedFrame& f : frames) EXPECT_GT(f.info.framelen, 0);
    EXPECT_EQ(rec.payloads[2], frames[2].payload);
    EXPECT_EQ(rec.payloads[4], frames[3].payload);
  }
}

// A null pointer with a non-zero length, a zero length, and 3000 bytes of filler must all yield no
// frame. The junk must not leave the parser stuck: a TQAV stream given afterwards is still
// recognised and both of its frames come out.
TEST(PreRecordFrameParser, EmptyOrUnrecognisableInputYieldsNothing) {
  PreRecordFrameParser parser;
  parser.InputData(nullptr, 100);
  const Bytes junk = Filler(3000);
  parser.InputData(junk.data(), 0);
  EXPECT_EQ(nullptr, parser.GetNextFrame());
  parser.InputData(junk.data(), junk.size());
  EXPECT_EQ(nullptr, parser.GetNextFrame());
  // The format is still found in a later message.
  const Recorded rec = Record(DeviceFormat::kTqav, {{1, 500}, {2, 200}});
  std::vector<CollectedFrame> frames = Feed(parser, rec.stream, {});
  EXPECT_EQ(2u, frames.size());
}

}  // namespace
