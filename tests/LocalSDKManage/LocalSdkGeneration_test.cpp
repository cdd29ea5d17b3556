// Generation conversions: channel sets, the alarm-linkage record, configurations, work state.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "LocalSDKManage/LocalSdkGeneration.h"

namespace {

// Writes v little-endian, with byte i taking bits 8i to 8i+7, so 0x80000000 lands as 00 00 00 80.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(LocalSdkGeneration, MaskToSetGolden) {
  uint8_t set[16];
  // Bit n of the mask becomes bit n%8 of byte n/8, so 0x80000105 gives 05 01 00 80 and leaves the
  // other twelve bytes zero.
  LocalSdkMaskToSet(0x80000105u, set);
  const uint8_t golden[16] = {0x05, 0x01, 0x00, 0x80};
  EXPECT_EQ(0, std::memcmp(golden, set, 16));
  set[5] = 0xFF;  // channels above 31 are lost going back
  EXPECT_EQ(0x80000105u, LocalSdkSetToMask(set));
}

TEST(LocalSdkGeneration, LinkageFieldsMoveAsMapped) {
  std::vector<uint8_t> v1(LOCALSDK_LINKAGE_V1_LEN);
  // The i*7+1 fill gives neighbouring bytes different values, so a copy from the wrong offset
  // shows up in the comparisons.
  for (size_t i = 0; i < v1.size(); ++i) v1[i] = static_cast<uint8_t>(i * 7 + 1);
  // Masks are written at the offsets of the first-generation channel fields (0, 8, 20 and 1480) so
  // each conversion into a byte set can be checked.
  PutLe32(&v1[0], 0x3u);
  PutLe32(&v1[8], 0x10u);
  PutLe32(&v1[20], 0x80000000u);
  PutLe32(&v1[1480], 0x2u);
  // The 0xCC fill catches any byte of the second-generation record that the conversion neither
  // copies nor clears.
  std::vector<uint8_t> v2(LOCALSDK_LINKAGE_V2_LEN, 0xCC);
  LocalSdkLinkageToV2(v1.data(), v2.data());
  EXPECT_EQ(0x03, v2[0]);
  EXPECT_EQ(0, v2[1]);
  EXPECT_EQ(0, std::memcmp(&v2[16], &v1[4], 4));
  EXPECT_EQ(0x10, v2[20]);
  EXPECT_EQ(0x80, v2[68 + 3]);
  EXPECT_EQ(0, std::memcmp(&v2[84], &v1[24], 8));
  EXPECT_EQ(0, std::memcmp(&v2[92], &v1[32], 256));
  EXPECT_EQ(0, std::memcmp(&v2[604], &v1[288], 1176));
  EXPECT_EQ(0, std::memcmp(&v2[1780], &v1[1464], 15));
  EXPECT_EQ(0x02, v2[1795]);
  EXPECT_EQ(0, std::memcmp(&v2[1811], &v1[1484], 64));
  EXPECT_EQ(v1[1548], v2[1875]);
  for (size_t i = 348; i < 604; ++i) ASSERT_EQ(0, v2[i]) << i;  // no counterpart: zero
  for (size_t i = 1876; i < 1880; ++i) ASSERT_EQ(0, v2[i]) << i;

  std::vector<uint8_t> back(LOCALSDK_LINKAGE_V1_LEN, 0xCC);
  LocalSdkLinkageToV1(v2.data(), back.data());
  v1[1479] = 0;  // padding bytes are not carried
  v1[1549] = v1[1550] = v1[1551] = 0;
  EXPECT_EQ(v1, back);
}

TEST(LocalSdkGeneration, MotionConfigurationRoundTrip) {
  // Ids 1059 and 1233 resolve to the same configuration entry, while 2723 has its own, longer
  // second-generation size.
  const LocalSdkGenConfig* motion = LocalSdkFindGenConfig(1059);
  ASSERT_NE(nullptr, motion);
  EXPECT_EQ(136u, motion->prefix);
  EXPECT_EQ(2016u, motion->v2Len());
  EXPECT_EQ(motion, LocalSdkFindGenConfig(1233));
  EXPECT_EQ(2152u, LocalSdkFindGenConfig(2723)->v2Len());
  std::vector<uint8_t> v1(1688);
  for (size_t i = 0; i < v1.size(); ++i) v1[i] = static_cast<uint8_t>(i);
  // All 32 mask bits are set right after the 136-byte prefix, so the converted set must show four
  // 0xFF bytes followed by clear ones.
  PutLe32(&v1[136], 0xFFFFFFFFu);
  std::vector<uint8_t> v2(2016);
  LocalSdkConfigToV2(136, v1.data(), v1.size(), v2.data());
  EXPECT_EQ(0, std::memcmp(v2.data(), v1.data(), 136));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0xFF, v2[136 + i]);
  EXPECT_EQ(0, v2[136 + 4]);  // bits 32.. of the set stay clear
  std::vector<uint8_t> back(1688);
  LocalSdkConfigToV1(136, v2.data(), v2.size(), back.data());
  // Only the prefix and the following 1479 bytes are compared on the way back.
  EXPECT_EQ(0, std::memcmp(back.data(), v1.data(), 136 + 1479));
}

TEST(LocalSdkGeneration, WorkStateBothWays) {
  std::vector<uint8_t> v1(LOCALSDK_WORK_STATE_LEN);
  for (size_t i = 0; i < 256; ++i) v1[i] = static_cast<uint8_t>(i);
  PutLe32(&v1[256], 0x1);
  PutLe32(&v1[268], 0x80000000u);
  v1[272] = 0x42;
  uint8_t entries[40 * 8] = {};
  // The list holds up to 40 entries, and count starts at -1 so the test can see that the
  // conversion sets it.
  LOCALSDK_WORK_STATE_V2 state{entries, {}, 40, -1};
  LocalSdkWorkStateV1ToV2(v1.data(), &state);
  // A first-generation record yields 32 entries of 8 bytes, which are its first 256 bytes.
  EXPECT_EQ(32, state.count);
  EXPECT_EQ(0, std::memcmp(entries, v1.data(), 256));
  EXPECT_EQ(1, state.Tail[0]);
  // The 0x80000000 written at offset 268 of the first-generation record shows up in the tail's set
  // starting at byte 48.
  EXPECT_EQ(0x80, state.Tail[48 + 3]);
  EXPECT_EQ(0x42, state.Tail[64]);

  // A second-generation answer of 40 entries and a tail, to a small list and to a first-generation record.
  std::vector<uint8_t> v2(40 * 8 + 68, 0x11);
  // The tail is zeroed so that the single set byte below is all it carries.
  std::memset(&v2[320], 0, 68);
  v2[320 + 16] = 0x04;  // second set: channel 2
  // With room for only three entries, count stops at 3, but the tail is still filled.
  LOCALSDK_WORK_STATE_V2 small{entries, {}, 3, -1};
  LocalSdkWorkStateV2ToV2(v2.data(), v2.size(), &small);
  EXPECT_EQ(3, small.count);
  EXPECT_EQ(0x04, small.Tail[16]);
  std::vector<uint8_t> out(LOCALSDK_WORK_STATE_LEN, 0xEE);
  LocalSdkWorkStateV2ToV1(v2.data(), v2.size(), out.data());
  EXPECT_EQ(0x11, out[255]);
  // The second set's channel 2 comes back as mask 0x4 at offset 260 of the first-generation
  // record.
  EXPECT_EQ(4, out[260]);
}

}  // namespace
