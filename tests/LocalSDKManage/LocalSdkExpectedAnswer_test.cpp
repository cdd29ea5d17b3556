// The answer sizes a conformance check holds a device to must be the sizes the
// client itself accepts: every row, both generations, checked against the
// client's own answer shaping (no record, so only the size checks run).
#include <gtest/gtest.h>

#include <vector>

#include "LocalSDKManage/LocalSdkAnswerShape.h"
#include "LocalSDKManage/LocalSdkDispatch.h"

namespace {

// Returns the first dispatch entry whose id matches; on no match it returns false and leaves *out
// untouched, so callers must check the result before using the handler.
bool HandlerOf(uint16_t id, LocalSdkHandler* out) {
  for (const auto& entry : LocalSdkDispatchTable()) {
    if (entry.first == id) {
      *out = entry.second;
      return true;
    }
  }
  return false;
}

// The payload is zero-filled and one byte longer than the length put in the header, so even a
// length of 0 gives a real buffer to pass. A result of 0 is what the tests treat as an accepted
// answer.
int Shape(LocalSdkHandler handler, uint16_t id, size_t len, bool callerV2, bool deviceV2) {
  std::vector<uint8_t> payload(len + 1, 0);
  LocalSdkHeader head = LocalSdkRequestHeader(id, static_cast<uint32_t>(len), 0, 0);
  LocalSdkAnswerTarget target;
  target.callerV2 = callerV2;
  target.deviceV2 = deviceV2;
  return LocalSdkShapeAnswer(handler, head, payload.data(), target).result;
}

TEST(LocalSdkExpectedAnswerTest, ExpectedSizesAreWhatTheClientAccepts) {
  for (const SdkOp& op : kLocalSdkOps) {
    LocalSdkHandler handler;
    // Operations with no answer id, or whose answer id has no handler in the dispatch table, are
    // skipped.
    if (op.rsp == 0 || !HandlerOf(op.rsp, &handler)) continue;
    // Only the two second-generation signatures make the caller second generation; every other
    // signature is checked as first generation.
    const bool callerV2 = op.sig == SIG_REC_V2 || op.sig == SIG_GENGET_V2;
    for (bool deviceV2 : {false, true}) {
      SCOPED_TRACE(std::string(op.name) + (deviceV2 ? " generation 2" : " generation 1"));
      const LocalSdkAnswerSize size = LocalSdkExpectedAnswerSize(op, deviceV2);
      // kAny checks nothing; each other kind is checked both through Accepts and through the
      // client's own shaping.
      switch (size.kind) {
        case LocalSdkAnswerSize::kAny:
          break;
        case LocalSdkAnswerSize::kExact:
          // The expected size passes, one byte more or less does not.
          EXPECT_EQ(0, Shape(handler, op.rsp, size.bytes, callerV2, deviceV2));
          if (size.alt != 0) {
            EXPECT_EQ(0, Shape(handler, op.rsp, size.alt, callerV2, deviceV2));
          }
          EXPECT_NE(0, Shape(handler, op.rsp, size.bytes + 1, callerV2, deviceV2));
          // At size 0, bytes - 1 would wrap around as a size_t, so the one-byte-short case is
          // tried only when there is a byte to remove.
          if (size.bytes > 0) {
            EXPECT_NE(0, Shape(handler, op.rsp, size.bytes - 1, callerV2, deviceV2));
          }
          EXPECT_FALSE(size.Accepts(size.bytes + 1));
          break;
        case LocalSdkAnswerSize::kMultiple:
          // Three units are one arbitrary valid multiple; adding one byte breaks the multiple and
          // must be refused.
          EXPECT_TRUE(size.Accepts(3 * size.unit));
          EXPECT_FALSE(size.Accepts(3 * size.unit + 1));
          EXPECT_EQ(0, Shape(handler, op.rsp, 3 * size.unit, callerV2, deviceV2));
          break;
        case LocalSdkAnswerSize::kTail:
          EXPECT_TRUE(size.Accepts(size.alt));
          // A fixed part of bytes plus five units of tail is accepted. For example, with bytes 8
          // and unit 4, 28 passes and 29 fails.
          EXPECT_TRUE(size.Accepts(size.bytes + 5 * size.unit));
          EXPECT_FALSE(size.Accepts(size.bytes + 5 * size.unit + 1));
          EXPECT_EQ(0, Shape(handler, op.rsp, size.bytes + 5 * size.unit, callerV2, deviceV2));
          break;
      }
    }
  }
}

TEST(LocalSdkExpectedAnswerTest, GenerationDependentRecordsFollowTheDevice) {
  struct Case {
    LocalSdkOpIndex op;
    size_t gen1;
    size_t gen2;
  };
  const Case cases[] = {
      {OP_GetMotionCfg, 1688, 2016}, {OP_GetMotionCfgV2, 1688, 2016}, {OP_GetVideoLossCfg, 1556, 1884},
      {OP_GetChannelInfo, 33, 65},   {OP_GetChannelInfoV2, 33, 65},   {OP_GetAlarmOutput, 256, 0},
      {OP_GetVideoEncode, 68, 68},   {OP_GetDevInfo, 172, 172},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kLocalSdkOps[c.op].name);
    EXPECT_TRUE(LocalSdkExpectedAnswerSize(kLocalSdkOps[c.op], false).Accepts(c.gen1));
    if (c.gen2 != 0) {
      EXPECT_TRUE(LocalSdkExpectedAnswerSize(kLocalSdkOps[c.op], true).Accepts(c.gen2));
    }
    if (c.gen1 != c.gen2 && c.gen2 != 0) {
      EXPECT_FALSE(LocalSdkExpectedAnswerSize(kLocalSdkOps[c.op], true).Accepts(c.gen1));
      EXPECT_FALSE(LocalSdkExpectedAnswerSize(kLocalSdkOps[c.op], false).Accepts(c.gen2));
    }
  }
}

}  // namespace
