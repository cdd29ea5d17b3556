// The matcher the latency and congested-uplink probes use to pair a packet
// the transfer server read with the frame the device wrote. The clip repeats,
// so pictures (and their hashes) come back once per clip period; frames are
// numbered 1, 2, ... in the device's order and frame n carries picture
// (n - 1) % period, a key frame every four frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/FrameMatcher.h"

namespace {

constexpr int64_t kFrameNs = 40000000;  // 25 fps
constexpr uint64_t kGroup = 4;

struct Step {
  enum Op { kSend, kRead } op;
  uint64_t frame;  // kSend: the device reports every frame up to this one; kRead: the packet of this frame
  uint64_t match;  // the frame it must be matched with; 0: no match (yet)
  bool afterGap;
};

struct Case {
  std::string name;
  uint64_t period;  // frames before the clip repeats
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

Step Send(uint64_t upTo, uint64_t match = 0, bool afterGap = false) {
  return Step{Step::kSend, upTo, match, afterGap};
}
Step Read(uint64_t frame, uint64_t match, bool afterGap = false) {
  return Step{Step::kRead, frame, match, afterGap};
}

class FrameMatcherTable : public ::testing::TestWithParam<Case> {};

TEST_P(FrameMatcherTable, MatchesEachPacketWithItsFrame) {
  const Case& c = GetParam();
  FrameMatcher matcher;
  uint64_t sent = 0;
  auto hashOf = [&](uint64_t frame) { return (frame - 1) % c.period + 1; };
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    FrameMatcher::Match m;
    if (s.op == Step::kSend) {
      uint64_t matched = 0;
      while (sent < s.frame) {
        ++sent;
        if (matcher.OnSent(hashOf(sent), int64_t(sent) * kFrameNs, &m)) {
          EXPECT_EQ(matched, 0u) << "two packets were waiting for frame " << sent;
          matched = m.seq;
          EXPECT_EQ(m.afterGap, s.afterGap);
        }
      }
      EXPECT_EQ(matched, s.match);
      continue;
    }
    // Read a moment after the latest report.
    const int64_t readNs = int64_t(sent) * kFrameNs + 5000000;
    const bool key = (s.frame - 1) % kGroup == 0;
    const bool found = matcher.OnRead(hashOf(s.frame), readNs, key, &m);
    ASSERT_EQ(found, s.match != 0);
    if (!found) continue;
    EXPECT_EQ(m.seq, s.match);
    EXPECT_EQ(m.latencyNs, readNs - int64_t(s.match) * kFrameNs);
    EXPECT_EQ(m.afterGap, s.afterGap);
    EXPECT_EQ(m.key, key);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameMatcherTable,
    ::testing::Values(
        // Every frame relayed while the lag grows past a clip period: each
        // packet still takes its own frame, not a newer copy of its picture.
        Case{"LagLongerThanTheClip",
             8,
             {Send(2), Read(1, 1), Send(20), Read(2, 2), Read(3, 3), Read(4, 4), Read(5, 5), Send(30),
              Read(6, 6)}},
        // One group dropped, a short lag: the key frame after the gap is the
        // newest (and only) send of its picture.
        Case{"DroppedGroup",
             8,
             {Send(4), Read(1, 1), Read(2, 2), Read(3, 3), Read(4, 4), Send(12), Read(9, 9, true),
              Read(10, 10)}},
        // Three groups dropped, more than a clip period: the oldest unmatched
        // send of frame 17's picture is frame 9, itself dropped; frame 17 is
        // the newest.
        Case{"GapLongerThanTheClip",
             8,
             {Send(4), Read(1, 1), Read(2, 2), Read(3, 3), Read(4, 4), Send(20), Read(17, 17, true),
              Read(18, 18), Send(24), Read(19, 19), Read(20, 20), Read(21, 21)}},
        // The first packet of a viewer: frames were reported long before any
        // was relayed, several copies of the picture among them.
        Case{"FirstPacketAfterLongIdle", 8, {Send(30), Read(29, 29), Read(30, 30), Send(31), Read(31, 31)}},
        // The agent can relay a frame before the device reports it: the
        // packet waits for its frame, and the report matches it.
        Case{"ReadBeforeReport",
             8,
             {Send(4), Read(1, 1), Read(2, 2), Read(3, 3), Read(4, 4), Read(5, 0), Send(5, 5), Send(6),
              Read(6, 6)}},
        // A gap, then the key frame read before its report: the gap is still
        // seen.
        Case{"GapThenReadBeforeReport",
             12,
             {Send(4), Read(1, 1), Read(2, 2), Read(3, 3), Read(4, 4), Send(8), Read(9, 0), Send(9, 9, true),
              Send(10), Read(10, 10)}}),
    [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

// A packet whose picture is never reported is given up after a second, and
// a later copy of that picture does not take it.
TEST(FrameMatcher, GivesUpOnAPacketNoReportMatches) {
  FrameMatcher matcher;
  FrameMatcher::Match m;
  EXPECT_FALSE(matcher.OnRead(99, 0, true, &m));
  EXPECT_FALSE(matcher.OnSent(1, kFrameNs, &m));
  EXPECT_EQ(matcher.Unmatched(), 0u);
  EXPECT_FALSE(matcher.OnSent(99, 2 * 1000000000LL, &m));
  EXPECT_EQ(matcher.Unmatched(), 1u);
  EXPECT_TRUE(matcher.OnRead(99, 2 * 1000000000LL + 1, true, &m));
  EXPECT_EQ(m.seq, 2u);
}

}  // namespace
