#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "ParserTestUtil.h"
#include "media/CFrameList.h"

using namespace camlink_test;
using namespace parser_test;

namespace {

constexpr int kBuf = StreamParser::kBufferSize;

// I-frame then one P-frame padded so the two fill exactly `size` bytes.
Bytes TwoFramesOfSize(size_t size) {
  return Cat({ScI(1, 100), ScP(2, size - 116 - 8)});
}

int Feed(H264StreamParser& p, const Bytes& b) {
  return p.InputData(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
}

}  // namespace

TEST(BufferLimits, OversizeChunkIsDroppedWhole) {
  {
    H264StreamParser parser(4);
    const Bytes s = TwoFramesOfSize(kBuf);
    std::vector<CollectedFrame> frames;
    EXPECT_EQ(Feed(parser, s), 0);
    DrainFrames(parser, frames);
    EXPECT_EQ(Good(frames), 2u);
  }
  {
    H264StreamParser parser(4);
    const Bytes s = TwoFramesOfSize(kBuf + 1);
    std::vector<CollectedFrame> frames;
    EXPECT_EQ(Feed(parser, s), 0);
    DrainFrames(parser, frames);
    EXPECT_TRUE(frames.empty());
    // Nothing of it lingers: the next stream parses cleanly.
    EXPECT_EQ(Good(FeedWhole(parser, Cat({ScI(3, 40), ScP(4, 20)}))), 2u);
  }
}

TEST(BufferLimits, HeldBytesPlusChunkOverTheLimitAreDropped) {
  H264StreamParser parser(4);
  const Bytes big = ScI(1, 400000);
  // 300,000 bytes of the frame are held, then a chunk that would overflow.
  Feed(parser, Bytes(big.begin(), big.begin() + 300000));
  const Bytes over = Filler(kBuf - 300000 + 1);
  EXPECT_EQ(Feed(parser, over), 0);
  std::vector<CollectedFrame> frames;
  DrainFrames(parser, frames);
  EXPECT_TRUE(frames.empty());
  // The rest of the lost frame is noise now; the next frames come out.
  Feed(parser, Bytes(big.begin() + 300000, big.end()));
  EXPECT_EQ(Good(FeedWhole(parser, Cat({ScI(3, 40), ScP(4, 20)}))), 2u);
}

TEST(BufferLimits, PendingFramesOfHalfTheBufferOrMoreAreGivenUp) {
  struct Case {
    int payload;
    bool kept;
  };
  // The chunk ends 8 payload bytes behind the header; the limit applies to the whole payload.
  const Case cases[] = {{StreamParser::kMaxPendingPayload - 1, true},
                        {StreamParser::kMaxPendingPayload, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Bytes frame = ScI(1, c.payload);
    const Bytes next = ScP(2, 30);
    H264StreamParser parser(4);
    const auto frames = FeedSplit(parser, Cat({frame, next}), {24});
    if (c.kept) {
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0].info.framelen, c.payload);
      EXPECT_EQ(frames[0].payload, Bytes(frame.begin() + 16, frame.end()));
    } else {
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0].info.framelen, 0);
      EXPECT_EQ(frames[0].info.length, 0);
    }
    EXPECT_EQ(frames[1].payload, Bytes(next.begin() + 8, next.end()));
  }
}

TEST(BufferLimits, RejectedHeaderBlocksUntilTheBufferLimitDiscardsIt) {
  H264StreamParser parser(4);
  std::vector<CollectedFrame> frames;
  Feed(parser, Cat({ScI(1, 40, 2600, 360), ScP(2, 20)}));
  Feed(parser, Cat({ScI(3, 40), ScP(4, 20)}));
  DrainFrames(parser, frames);
  EXPECT_TRUE(frames.empty());
  // Noise accumulates behind the rejected header until a chunk no longer fits.
  const Bytes noise = Filler(100000);
  int fed = 0;
  size_t held = 200;
  while (held + noise.size() <= size_t(kBuf)) {
    Feed(parser, noise);
    held += noise.size();
    ++fed;
  }
  DrainFrames(parser, frames);
  EXPECT_TRUE(frames.empty());
  Feed(parser, noise);  // over the limit: everything goes
  EXPECT_EQ(Good(FeedWhole(parser, Cat({ScI(5, 40), ScP(6, 20)}))), 2u);
  EXPECT_EQ(fed, 10);
}

TEST(BufferLimits, ManyTinyFramesInOneChunkGrowTheRecordPool) {
  Bytes s = ScI(1, 20);
  for (int i = 0; i < 300; ++i) {
    const Bytes p = ScP(uint8_t(2 + i), 10);
    s.insert(s.end(), p.begin(), p.end());
  }
  H264StreamParser parser(4);
  EXPECT_EQ(Good(FeedWhole(parser, s)), 301u);
  // And again: the records are recycled.
  H264StreamParser again(4);
  const auto a = FeedWhole(again, s);
  const auto b = FeedWhole(again, Cat({ScI(1, 20), ScP(2, 10), ScP(3, 10)}));
  EXPECT_EQ(Good(b), 3u);
}

TEST(FrameList, RecordsAreCreatedOnceAndRecycled) {
  CFrameList<H264_FRAME_INFO> list;
  EXPECT_EQ(list.FreeCount(), 100u);
  EXPECT_EQ(list.GetFullNode(), nullptr);
  std::vector<H264_FRAME_INFO*> taken;
  for (int i = 0; i < 101; ++i) taken.push_back(list.GetFreeNode());
  EXPECT_EQ(list.FreeCount(), 0u);
  EXPECT_EQ(taken[100]->framelen, 0);  // a new zeroed record past the pool
  for (H264_FRAME_INFO* t : taken) list.AddFullNode(t);
  EXPECT_EQ(list.GetFullNode(), taken[0]);  // FIFO
  list.AddFreeNode(taken[0]);
  list.FullToFree();
  EXPECT_EQ(list.FullCount(), 0u);
  EXPECT_EQ(list.FreeCount(), 101u);
}

namespace {
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4;
}
}  // namespace

TEST(BufferLimits, UntouchedParserBuffersCostNoResidentMemory) {
  const long before = ResidentKiB();
  std::vector<std::unique_ptr<H264StreamParser>> parsers;
  for (int i = 0; i < 32; ++i) parsers.push_back(std::make_unique<H264StreamParser>(i % 2 ? 4 : 0));
  const long after = ResidentKiB();
  // 32 MiB of buffers; only the records and bookkeeping may be resident.
  EXPECT_LT(after - before, 8 * 1024) << before << " -> " << after;
}
