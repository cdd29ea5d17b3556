/*
 * Builds the fixed-length little-endian records that the camera adapter sends to the device. A
 * quality level selects one row of a five-row table, and any level outside 1 to 5 uses row 3. The
 * stream number and the encoder words therefore always come from a real row. ApplyEncoderLevel
 * sets three leading words to 1 and writes only the row's non-sentinel words into a record read
 * from the device. Pan-tilt-zoom commands are translated through a ten-entry code table.
 */
#include "adapters/CameraControl.h"

#include <cstring>

#include "adapters/RecordWords.h"

namespace {

// One row per quality level. Words marked kKeep are left as the device sent them.
constexpr int32_t kKeep = INT32_MIN;
struct LevelRow {
  int stream;
  int32_t w20;
  int32_t w24, w28, w32;
  int32_t w48, w52, w56, w60;
};
constexpr LevelRow kLevels[] = {
    /* 1 */ {0, 1, 5, 15, 640, kKeep, kKeep, kKeep, kKeep},
    /* 2 */ {0, 1, 4, 12, 400, kKeep, kKeep, kKeep, kKeep},
    /* 3 */ {0, kKeep, 3, 12, 320, kKeep, kKeep, kKeep, kKeep},
    /* 4 */ {1, kKeep, kKeep, kKeep, kKeep, 0, 3, 10, 240},
    /* 5 */ {1, kKeep, kKeep, kKeep, kKeep, 0, 1, 8, 120},
};
constexpr int kFallbackLevel = 3;

const LevelRow& RowFor(int qpLevel) {
  // Example: level 0 or 7 becomes 3, which selects kLevels[2] and stream 0.
  if (qpLevel < 1 || qpLevel > 5) qpLevel = kFallbackLevel;
  return kLevels[qpLevel - 1];
}

void PutUnlessKeep(uint8_t* rec, size_t offset, int32_t value) {
  if (value != kKeep) PutLe32(rec, offset, value);
}

// Platform command n (1-based) -> device code.
constexpr int kPtzCodes[] = {2, 7, 4, 5, 10, 9, 12, 11, 13, 14};

}  // namespace

int StreamForLevel(int qpLevel) {
  return RowFor(qpLevel).stream;
}

int ApplyEncoderLevel(uint8_t (&rec)[kEncodeRecordLen], int qpLevel) {
  const LevelRow& row = RowFor(qpLevel);
  PutLe32(rec, 0, 1);
  PutLe32(rec, 4, 1);
  PutLe32(rec, 8, 1);
  PutUnlessKeep(rec, 20, row.w20);
  PutUnlessKeep(rec, 24, row.w24);
  PutUnlessKeep(rec, 28, row.w28);
  PutUnlessKeep(rec, 32, row.w32);
  PutUnlessKeep(rec, 48, row.w48);
  PutUnlessKeep(rec, 52, row.w52);
  PutUnlessKeep(rec, 56, row.w56);
  PutUnlessKeep(rec, 60, row.w60);
  return row.stream;
}

void BuildForceIFrame(uint8_t (&rec)[kForceIFrameRecordLen], int channel, int qpLevel) {
  PutLe32(rec, 0, channel);
  // Level 4 or 5 gives word 1 = 1, which matches the sub stream StreamForLevel picks for those
  // levels.
  PutLe32(rec, 4, qpLevel > 3 ? 1 : 0);
}

int PtzDeviceCode(int command) {
  constexpr int kCount = static_cast<int>(sizeof(kPtzCodes) / sizeof(kPtzCodes[0]));
  // Example: command 3 gives kPtzCodes[2] = 4; command 0 or 11 gives -1.
  if (command < 1 || command > kCount) return -1;
  return kPtzCodes[command - 1];
}

void BuildPtzRecord(uint8_t (&rec)[kPtzRecordLen], int code, bool stop) {
  PutLe32(rec, 0, code);
  PutLe32(rec, 4, 2);
  PutLe32(rec, 8, 2);
  PutLe32(rec, 12, 0);
  PutLe32(rec, 16, stop ? 1 : 0);
}
