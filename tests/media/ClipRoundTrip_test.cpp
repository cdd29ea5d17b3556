/*
 * Encodes each committed clip in both device formats and feeds the stream to a format-detecting
 * H264StreamParser in random chunks. Every frame that comes out is checked against the access unit
 * and the encoder's record it was made from. A second test drops about one chunk in ten and
 * requires that each frame delivered whole still equals a sent frame, in stream order. ExpectFrame
 * holds the header expectations for each format: full date and size on every TQAV frame, but only
 * on key frames in the start-code format.
 */
#include <gtest/gtest.h>

#include "ParserTestUtil.h"

using namespace camlink_test;

namespace {

struct Clip {
  const char* file;
  int width, height;
};
const Clip kClips[] = {{"clip_640x360.h264", 640, 360}, {"clip_1920x1080.h264", 1920, 1080}};
const DeviceFormat kFormats[] = {DeviceFormat::kStartCode, DeviceFormat::kTqav};
// Largest chunk per run: from byte-sized to larger than whole frames.
const int kMaxChunks[] = {7, 333, 4096, 70000};
const unsigned kSeeds[] = {1, 2, 3};

class ClipRoundTrip : public ::testing::Test {
 protected:
  // Each test runs with the time zone set to UTC, the zone in which EpochSecondsUtc computes the
  // expected timestamps.
  void SetUp() override { UseUtcTimeZone(); }
};

// Checks one cut-out frame against the frame the encoder wrote.
void ExpectFrame(DeviceFormat format, const Clip& clip, const EncodedFrame& e, const AccessUnit& au,
                 const CollectedFrame& got, bool firstGop) {
  const H264_FRAME_INFO& f = got.info;
  // This is an ASSERT so that a wrong payload skips the field checks; the caller then stops the
  // whole test on the fatal failure.
  ASSERT_EQ(got.payload, au.bytes);
  EXPECT_EQ(f.framelen, int(au.bytes.size()));
  // length is compared with the encoder's total for the frame, while framelen covers the payload
  // alone.
  EXPECT_EQ(f.length, int(e.totalBytes));
  EXPECT_EQ(f.type, kFrameTypeVideo);
  EXPECT_EQ(f.subtype, e.key ? kVideoIFrame : kVideoPFrame);
  EXPECT_EQ(f.encode, 2);
  if (format == DeviceFormat::kStartCode) {
    if (e.key) {
      EXPECT_EQ(f.timestamp, EpochSecondsUtc(e.time));
      EXPECT_EQ(f.year, e.time.year);
      EXPECT_EQ(f.month, e.time.month);
      EXPECT_EQ(f.day, e.time.day);
      EXPECT_EQ(f.second, e.time.second);
      EXPECT_EQ(f.width, clip.width);
      EXPECT_EQ(f.height, clip.height);
      EXPECT_EQ(f.framerate, 25);
    } else {
      // 40 ms a frame (two seconds between I-frames assumed, at 25 fps).
      const int ms = 40 * e.indexInGop;
      EXPECT_EQ(f.timestamp, ms % 1000);
      const DateTime t = AddSeconds(AddSeconds(e.time, -(e.indexInGop / 25)), ms / 1000);
      EXPECT_EQ(f.second, t.second);
      EXPECT_EQ(f.minute, t.minute);
      // The first group still carries the parser's defaults.
      EXPECT_EQ(f.width, firstGop ? 352 : clip.width);
      EXPECT_EQ(f.height, firstGop ? 288 : clip.height);
      EXPECT_EQ(f.framerate, 25);
    }
  } else {
    // In the TQAV format every frame, key or not, must carry the epoch seconds, year, month, day
    // and hour; size, rate and attr1 are checked only on key frames.
    EXPECT_EQ(f.timestamp, EpochSecondsUtc(e.time));
    EXPECT_EQ(f.year, e.time.year);
    EXPECT_EQ(f.month, e.time.month - 1);  // stored from 0
    EXPECT_EQ(f.day, e.time.day - 1);
    EXPECT_EQ(f.hour, e.time.hour);
    if (e.key) {
      EXPECT_EQ(f.width, clip.width);
      EXPECT_EQ(f.height, clip.height);
      EXPECT_EQ(f.framerate, 25);
      EXPECT_EQ(f.attr1, 1);
    }
  }
}

}  // namespace

TEST_F(ClipRoundTrip, EveryFrameComesBackWholeUnderRandomChunking) {
  for (const Clip& clip : kClips) {
    const std::vector<AccessUnit> units =
        SplitAccessUnits(ReadFileBytes(std::string(CAMLINK_TEST_DATA_DIR) + "/" + clip.file));
    ASSERT_FALSE(units.empty());
    for (DeviceFormat format : kFormats) {
      // Start just before midnight at the end of a year so the time crosses both.
      const DeviceFrameEncoder enc =
          EncodeClip(format, units, clip.width, clip.height, 25, DateTime{2023, 12, 31, 23, 59, 58}, 250);
      for (int maxChunk : kMaxChunks) {
        for (unsigned seed : kSeeds) {
          SCOPED_TRACE(std::string(clip.file) + (format == DeviceFormat::kTqav ? " TQAV" : " start-code") +
                       " max " + std::to_string(maxChunk) + " seed " + std::to_string(seed));
          H264StreamParser parser(0);  // detect the format
          const std::vector<CollectedFrame> frames =
              FeedRandomChunks(parser, enc.Stream(), seed, maxChunk, 64);
          // Detection must land on 8 for TQAV streams and 4 for start-code streams, the same codes
          // the format detection tests expect.
          EXPECT_EQ(parser.GetStreamType(), format == DeviceFormat::kTqav ? 8 : 4);
          ASSERT_EQ(frames.size(), units.size());
          // The counter starts at -1, so the first key unit makes it 0. firstGop stays true only
          // until the second key unit.
          int gop = -1;
          for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            if (units[i].key) ++gop;
            ExpectFrame(format, clip, enc.Frames()[i], units[i], frames[i], gop == 0);
            // A fatal failure inside ExpectFrame only leaves that helper. This check ends the test
            // so that one bad frame does not repeat its failures for every chunking and seed.
            if (::testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

TEST_F(ClipRoundTrip, LostChunksNeverYieldAlteredFrames) {
  // A chunk lost now and then (a full queue upstream): whatever comes out
  // whole must be byte-identical to a frame that was sent.
  for (const Clip& clip : kClips) {
    const std::vector<AccessUnit> units =
        SplitAccessUnits(ReadFileBytes(std::string(CAMLINK_TEST_DATA_DIR) + "/" + clip.file));
    for (DeviceFormat format : kFormats) {
      const DeviceFrameEncoder enc = EncodeClip(format, units, clip.width, clip.height, 25);
      const Bytes& s = enc.Stream();
      for (unsigned seed : kSeeds) {
        SCOPED_TRACE(std::string(clip.file) + " seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> size(1, 2000);
        std::uniform_int_distribution<int> lose(0, 9);
        // The TQAV stream relies on detection, while the start-code stream gets mode 4 from the
        // start.
        H264StreamParser parser(format == DeviceFormat::kTqav ? 0 : 4);
        std::vector<CollectedFrame> frames;
        size_t pos = 0;
        int lost = 0;
        bool first = true;
        while (pos < s.size()) {
          // The first chunk is kept whole so the format is seen.
          const size_t want = first ? 4096 : size_t(size(rng));
          const int n = static_cast<int>(std::min(want, s.size() - pos));
          // lose(rng) is 0 one time in ten. A lost chunk still advances pos, so the parser sees a
          // gap in the stream.
          if (!first && lose(rng) == 0) {
            ++lost;
          } else {
            parser.InputData(reinterpret_cast<const char*>(s.data() + pos), n);
            DrainFrames(parser, frames);
          }
          pos += n;
          first = false;
        }
        ASSERT_GT(lost, 0);
        size_t good = 0;
        size_t next = 0;  // delivered frames keep the stream order
        for (const CollectedFrame& f : frames) {
          // Records with framelen 0 carry no payload and are not compared.
          if (f.info.framelen == 0) continue;
          ++good;
          while (next < units.size() && units[next].bytes != f.payload) ++next;
          ASSERT_LT(next, units.size()) << "a delivered frame matches no frame sent";
          ++next;
        }
        // With about a tenth of the chunks lost, more than a third of the frames must still come
        // out whole.
        EXPECT_GT(good, units.size() / 3);
      }
    }
  }
}
