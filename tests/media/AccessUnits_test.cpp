/*
 * Checks SplitAccessUnits on the committed clips and on a hand-built stream. Each clip must split
 * into its listed number of units, with key units at exactly every 25th index, and the units
 * joined back together must equal the file byte for byte. The second test expects two IDR slices
 * of one picture to share a single unit.
 */
#include <gtest/gtest.h>

#include "support/DeviceFrames.h"

using namespace camlink_test;

namespace {
struct ClipCase {
  const char* file;
  size_t frames;
  size_t keys;
};
const ClipCase kClips[] = {{"clip_640x360.h264", 100, 4}, {"clip_1920x1080.h264", 50, 2}};
}  // namespace

TEST(AccessUnits, CommittedClipsSplitIntoTheirFramesAndBackWhole) {
  for (const ClipCase& c : kClips) {
    SCOPED_TRACE(c.file);
    const Bytes clip = ReadFileBytes(std::string(CAMLINK_TEST_DATA_DIR) + "/" + c.file);
    ASSERT_FALSE(clip.empty());
    const std::vector<AccessUnit> units = SplitAccessUnits(clip);
    ASSERT_EQ(units.size(), c.frames);
    size_t keys = 0;
    Bytes joined;
    for (size_t i = 0; i < units.size(); ++i) {
      keys += units[i].key;
      // Keys fall at indices 0, 25, 50 and 75, so 100 frames give 4 keys and 50 frames give 2, the
      // counts listed in kClips.
      EXPECT_EQ(units[i].key, i % 25 == 0) << "unit " << i;
      joined.insert(joined.end(), units[i].bytes.begin(), units[i].bytes.end());
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(joined, clip);
    // Key units open with the parameter sets.
    EXPECT_EQ(units[0].bytes[units[0].bytes[2] == 1 ? 3 : 4] & 0x1F, 7);
  }
}

TEST(AccessUnits, TwoSlicesOfOnePictureStayTogether) {
  // SPS, IDR slice (first_mb 0), IDR slice (first_mb != 0), P slice (first_mb 0).
  const Bytes s = {0, 0, 0,    1,    0x67, 0x42, 0, 0, 1, 0x65, 0x88, 0x11, 0,
                   0, 1, 0x65, 0x40, 0x22, 0,    0, 0, 1, 0x41, 0x9A, 0x33};
  const std::vector<AccessUnit> units = SplitAccessUnits(s);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_TRUE(units[0].key);
  EXPECT_FALSE(units[1].key);
  EXPECT_EQ(units[0].bytes.size(), 18u);
}
