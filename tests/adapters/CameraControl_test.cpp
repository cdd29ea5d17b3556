/*
 * Checks the pure builders of camera command records. ApplyEncoderLevel rewrites chosen
 * little-endian words of an encoder record for a quality level and returns the stream it picks,
 * which must agree with StreamForLevel. BuildForceIFrame and BuildPtzRecord fill fixed-length
 * records, and PtzDeviceCode maps commands 1 to 10 to device codes and any other value to -1.
 * Records are compared word by word or byte by byte.
 */
#include "adapters/CameraControl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "adapters/RecordWords.h"

namespace {

// Used as a fill value unlike any value a level writes, so a word left untouched can be told from
// one that was written.
constexpr int32_t kDevice = 0x5A5A5A5A;  // a word as the device sent it

// Keys each word by its byte offset, so a failed comparison names the offset that differs.
std::map<int, int32_t> Words(const uint8_t (&rec)[kEncodeRecordLen]) {
  std::map<int, int32_t> words;
  for (int off = 0; off < kEncodeRecordLen; off += 4) words[off] = GetLe32(rec, size_t(off));
  return words;
}

}  // namespace

TEST(CameraControl, EncoderWordsPerLevel) {
  struct Case {
    int level;
    int stream;
    std::map<int, int32_t> changed;  // every other word keeps the device's value
  };
  // Every level sets words 0, 4 and 8 to 1; levels 1 to 3 change words 20 to 32 and pick stream 0,
  // and levels 4 and 5 change words 48 to 60 and pick stream 1.
  const std::map<int, int32_t> common = {{0, 1}, {4, 1}, {8, 1}};
  const std::map<int, int32_t> level3 = {{24, 3}, {28, 12}, {32, 320}};
  // Out-of-range levels 0, 6 and -1 get level 3's words and stream 0.
  const Case cases[] = {
      {1, 0, {{20, 1}, {24, 5}, {28, 15}, {32, 640}}},
      {2, 0, {{20, 1}, {24, 4}, {28, 12}, {32, 400}}},
      {3, 0, level3},
      {4, 1, {{48, 0}, {52, 3}, {56, 10}, {60, 240}}},
      {5, 1, {{48, 0}, {52, 1}, {56, 8}, {60, 120}}},
      {0, 0, level3},
      {6, 0, level3},
      {-1, 0, level3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    uint8_t rec[kEncodeRecordLen];
    for (int off = 0; off < kEncodeRecordLen; off += 4) PutLe32(rec, size_t(off), kDevice);
    EXPECT_EQ(ApplyEncoderLevel(rec, c.level), c.stream);
    EXPECT_EQ(StreamForLevel(c.level), c.stream);
    std::map<int, int32_t> want;
    for (int off = 0; off < kEncodeRecordLen; off += 4) want[off] = kDevice;
    for (auto& w : common) want[w.first] = w.second;
    for (auto& w : c.changed) want[w.first] = w.second;
    EXPECT_EQ(Words(rec), want);
  }
}

TEST(CameraControl, ForceIFrameRecordNamesTheLevelsStream) {
  uint8_t rec[kForceIFrameRecordLen];
  // Bytes 4 to 7 hold the stream that StreamForLevel gives for the level (0 for level 3, 1 for
  // level 4); bytes 0 to 3 hold the first argument.
  const uint8_t main3[] = {2, 0, 0, 0, 0, 0, 0, 0};
  BuildForceIFrame(rec, 2, 3);
  EXPECT_EQ(0, memcmp(rec, main3, sizeof(rec)));
  const uint8_t sub4[] = {2, 0, 0, 0, 1, 0, 0, 0};
  BuildForceIFrame(rec, 2, 4);
  EXPECT_EQ(0, memcmp(rec, sub4, sizeof(rec)));
}

TEST(CameraControl, PtzCodesAndRecord) {
  const int codes[] = {2, 7, 4, 5, 10, 9, 12, 11, 13, 14};
  for (int cmd = 1; cmd <= 10; ++cmd) EXPECT_EQ(PtzDeviceCode(cmd), codes[cmd - 1]) << cmd;
  for (int cmd : {0, 11, -1, 100, INT32_MIN}) EXPECT_EQ(PtzDeviceCode(cmd), -1) << cmd;

  uint8_t rec[kPtzRecordLen];
  BuildPtzRecord(rec, 10, false);
  const uint8_t start[] = {10, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(rec, start, sizeof(rec)));
  BuildPtzRecord(rec, 10, true);
  // The true flag changes only word 16, from 0 to 1.
  EXPECT_EQ(GetLe32(rec, 16), 1);
}
