#include "platform/VideoBacklog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Look {
  uint32_t atMs;
  uint64_t taken;
  uint64_t accepted;
  uint32_t generation;
};

// What a packet queued after a series of looks at the connection would wait.
TEST(VideoBacklogWait, RateOfTheLastWholeWindowOverWhatIsHeld) {
  struct Case {
    const char* name;
    std::vector<Look> looks;
    uint32_t askAtMs;
    bool known;
    uint32_t waitMs;
  };
  const Case cases[] = {
      // The peer takes 250 bytes a millisecond while twice that is offered:
      // what is held after one window drains in 2 s, though the oldest byte
      // waited only 1 s.
      {"offered twice the link", {{0, 0, 250000, 1}, {1000, 250000, 750000, 1}}, 1000, true, 2000},
      {"a key frame behind a flowing queue", {{0, 0, 10000, 1}, {250, 50000, 100000, 1}}, 260, true, 250},
      {"no rate before a whole window", {{0, 0, 10000, 1}, {200, 5000, 20000, 1}}, 200, false, 0},
      {"a stalled peer gives no rate", {{0, 100, 10000, 1}, {300, 100, 20000, 1}}, 300, false, 0},
      // All taken: what was taken tells the offer, not the link, so the
      // window starts again when bytes wait again.
      {"an idle moment restarts the window",
       {{0, 0, 10000, 1}, {100, 10000, 10000, 1}, {150, 10000, 40000, 1}, {350, 20000, 50000, 1}},
       350,
       false,
       0},
      {"nothing held waits nothing",
       {{0, 0, 10000, 1}, {300, 10000, 20000, 1}, {600, 20000, 20000, 1}},
       600,
       true,
       0},
      {"a rate grows stale",
       {{0, 0, 10000, 1}, {300, 3000, 20000, 1}},
       300 + VideoBacklog::kRateStaleMs + 1,
       false,
       0},
      {"a window left open too long is no window",
       {{0, 0, 10000, 1}, {VideoBacklog::kRateStaleMs + 100, 5000, 20000, 1}},
       VideoBacklog::kRateStaleMs + 100,
       false,
       0},
      {"a new connection forgets the old one's rate",
       {{0, 0, 10000, 1}, {300, 3000, 20000, 1}, {310, 0, 5000, 2}},
       310,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoBacklog backlog;
    for (const Look& look : c.looks) backlog.Update(look.taken, look.accepted, look.generation, look.atMs);
    uint32_t wait = 12345;
    EXPECT_EQ(backlog.Wait(c.askAtMs, &wait), c.known);
    if (c.known) {
      EXPECT_EQ(wait, c.waitMs);
    }
  }
}

TEST(VideoBacklogAge, OldestPacketThePeerHasNotTaken) {
  VideoBacklog backlog;
  uint32_t queued = 0;
  EXPECT_FALSE(backlog.Oldest(&queued));
  backlog.Add(1000, 1, 10);
  backlog.Add(2000, 1, 20);
  backlog.Add(3000, 1, 30);
  backlog.Update(1999, 3000, 1, 40);  // the second packet's last byte not yet taken
  ASSERT_TRUE(backlog.Oldest(&queued));
  EXPECT_EQ(queued, 20u);
  backlog.Update(2000, 3000, 1, 50);
  ASSERT_TRUE(backlog.Oldest(&queued));
  EXPECT_EQ(queued, 30u);
  // Packets of a connection that has closed never wait on the next one.
  backlog.Update(0, 0, 2, 60);
  EXPECT_FALSE(backlog.Oldest(&queued));

  // A full ring joins new packets to the newest entry: the age is then
  // overstated, never understated, and the packet is still accounted for.
  for (uint64_t i = 1; i <= VideoBacklog::kCapacity + 10; ++i)
    backlog.Add(i * 100, 2, static_cast<uint32_t>(i));
  backlog.Update(VideoBacklog::kCapacity * 100, VideoBacklog::kCapacity * 100 + 1000, 2, 200);
  ASSERT_TRUE(backlog.Oldest(&queued));
  EXPECT_EQ(queued, static_cast<uint32_t>(VideoBacklog::kCapacity));
  backlog.Update((VideoBacklog::kCapacity + 10) * 100, (VideoBacklog::kCapacity + 10) * 100, 2, 210);
  EXPECT_FALSE(backlog.Oldest(&queued));
}

}  // namespace
