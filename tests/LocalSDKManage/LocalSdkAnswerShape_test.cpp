// How an awaited answer fills the caller's record, without sockets: header,
// payload and record in, outcome and record bytes out.
#include "LocalSDKManage/LocalSdkAnswerShape.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "LocalSDKManage/LocalSdkGeneration.h"
#include "LocalSDKManage/LocalSdkRecords.h"

namespace {

// Fill byte for the caller's record: any byte still holding it was not written by the shaper.
constexpr uint8_t kUntouched = 0xEE;
constexpr uint8_t kPayload = 0x42;
// Each record gets these extra bytes past its capacity, so a copy that overruns the record shows
// up as changed bytes.
constexpr size_t kSlack = 16;  // record bytes past the capacity, which must never change

// Builds the answer header from a request header with channel and sequence 0, then sets Result,
// because the shaper takes the device's outcome from that field.
LocalSdkHeader Head(uint16_t id, int16_t result, size_t len) {
  LocalSdkHeader h = LocalSdkRequestHeader(id, static_cast<uint32_t>(len), 0, 0);
  h.Result = result;
  return h;
}

// One answer shape per row: what arrives, what record the caller offers, and what must come out. A
// cap of 0 means the caller passes no record.
struct FlatCase {
  const char* name;
  LocalSdkHandler handler;
  uint16_t id;
  int16_t headResult;
  size_t payloadLen;
  size_t cap;  // the caller's record
  bool callerV2;
  bool deviceV2;
  int result;     // expected outcome
  size_t copied;  // record bytes expected to hold payload bytes (from offset)
  size_t offset;  // where the copy starts in the record
  bool ready;
  bool undefined;
};

// In "copy behind an 8-byte prefix", 796 payload bytes land at record offset 8, so bytes 8 to 803
// change and 0 to 7 keep kUntouched. In "camera name stops at the record", a 64-byte answer fills
// only the 20 bytes offered. Some rows expect 0 while copying nothing, for example the
// configuration into a record too small.
const FlatCase kFlatCases[] = {
    {"fixed copy", LocalSdkHandler::Common, 1055, 0, 68, 68, false, false, 0, 68, 0, false, false},
    {"fixed copy of a wrong size", LocalSdkHandler::Common, 1055, 0, 67, 68, false, false, -1013, 0, 0, false,
     false},
    {"device result passes through", LocalSdkHandler::Common, 1055, -7, 68, 68, false, false, -7, 0, 0, false,
     false},
    {"copy behind an 8-byte prefix", LocalSdkHandler::Common, 2679, 0, 796, 804, false, false, 0, 796, 8,
     false, false},
    {"handshake answer", LocalSdkHandler::Common, 1004, 0, 0, 0, false, false, 0, 0, 0, true, false},
    {"acknowledgement that marks ready", LocalSdkHandler::Common, 1107, 0, 0, 0, false, false, 0, 0, 0, true,
     false},
    {"plain acknowledgement", LocalSdkHandler::Common, 1011, 0, 0, 0, false, false, 0, 0, 0, false, false},
    {"answer not understood", LocalSdkHandler::Common, 1121, 0, 4, 0, false, false, 0, 0, 0, false, true},
    {"camera name stops at the record", LocalSdkHandler::Common, 1209, 0, 64, 20, false, false, 0, 20, 0,
     false, false},
    {"generation-1 configuration", LocalSdkHandler::Common, 1059, 0, 1688, 1688, false, false, 0, 1688, 0,
     false, false},
    {"configuration of the other generation's size", LocalSdkHandler::Common, 1059, 0, 1688, 2016, true, true,
     -1013, 0, 0, false, false},
    {"configuration into a record too small", LocalSdkHandler::Common, 1059, 0, 1688, 100, false, false, 0, 0,
     0, false, false},
    {"channel information, first generation", LocalSdkHandler::Common, 2565, 0, 33, 33, false, false, 0, 33,
     0, false, false},
    {"channel information of a wrong size", LocalSdkHandler::Common, 2565, 0, 65, 65, true, false, -1009, 0,
     0, false, false},
    {"work state, first generation", LocalSdkHandler::Common, 1061, 0, 276, 276, false, false, 0, 276, 0,
     false, false},
    {"work state into a record too small", LocalSdkHandler::Common, 1061, 0, 276, 68, false, false, -1004, 0,
     0, false, false},
    {"alarm output, full answer", LocalSdkHandler::Common, 1185, 0, 256, 256, false, false, 0, 256, 0, false,
     false},
    {"alarm output, short answer from a first-generation device", LocalSdkHandler::Common, 1185, 0, 64, 256,
     false, false, -1013, 0, 0, false, false},
    {"record count", LocalSdkHandler::RecordCount, 1065, 0, 16, 16, false, false, 0, 16, 0, false, false},
    {"record count of a wrong size", LocalSdkHandler::RecordCount, 1065, 0, 15, 16, false, false, -1013, 0, 0,
     false, false},
    {"serial write result is always success", LocalSdkHandler::Serial, 1085, -5, 0, 0, false, false, 0, 0, 0,
     false, false},
    {"upgrade result only", LocalSdkHandler::Upgrade, 1133, -2, 0, 0, false, false, -2, 0, 0, false, false},
};

// An empty fixture, needed only so TEST_P has a parameter type.
class FlatAnswer : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FlatAnswer, FillsTheRecordWithinItsCapacity) {
  const FlatCase& c = GetParam();
  std::vector<uint8_t> payload(c.payloadLen, kPayload);
  std::vector<uint8_t> record(c.cap + kSlack, kUntouched);
  LocalSdkAnswerTarget target;
  // With zero capacity a null record is passed, so the rows without a record also check that the
  // shaper never reads it.
  target.rec = c.cap > 0 ? record.data() : nullptr;
  target.cap = c.cap;
  target.callerV2 = c.callerV2;
  target.deviceV2 = c.deviceV2;
  const LocalSdkAnswerOutcome out =
      LocalSdkShapeAnswer(c.handler, Head(c.id, c.headResult, c.payloadLen), payload.data(), target);
  EXPECT_EQ(c.result, out.result);
  EXPECT_EQ(c.ready, out.ready);
  EXPECT_EQ(c.undefined, out.undefined);
  // The check covers the slack tail too: only the bytes in [offset, offset + copied) may hold
  // kPayload, and every other byte must be untouched.
  for (size_t i = 0; i < record.size(); ++i) {
    const bool inCopy = i >= c.offset && i < c.offset + c.copied;
    ASSERT_EQ(inCopy ? kPayload : kUntouched, record[i]) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, FlatAnswer, ::testing::ValuesIn(kFlatCases),
                         [](const ::testing::TestParamInfo<FlatCase>& param) {
                           // Test names may hold only letters, digits and underscores, so
                           // everything else is dropped; "copy behind an 8-byte prefix" becomes
                           // "copybehindan8byteprefix".
                           std::string name;
                           for (const char* p = param.param.name; *p; ++p) {
                             // The cast to unsigned char keeps isalnum defined for bytes above
                             // 127.
                             if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// Both generation flags default to false, meaning a first-generation caller and device.
LocalSdkAnswerTarget Target(void* rec, size_t cap, bool callerV2 = false, bool deviceV2 = false) {
  LocalSdkAnswerTarget t;
  t.rec = rec;
  t.cap = cap;
  t.callerV2 = callerV2;
  t.deviceV2 = deviceV2;
  return t;
}

// Descriptor-shaped answers: the count is clamped to the caller's capacity,
// and a descriptor smaller than its type is never read.
TEST(DescriptorAnswer, ListsAreClampedAndTooSmallDescriptorsRefused) {
  // The answer holds five file records, the caller's list has room for three, and the descriptor
  // announces two.
  std::vector<uint8_t> payload(5 * LOCALSDK_FILE_RECORD_LEN, kPayload);
  std::vector<uint8_t> records(3 * LOCALSDK_FILE_RECORD_LEN, kUntouched);
  LOCALSDK_LIST list{records.data(), 2, -1};
  auto out = LocalSdkShapeAnswer(LocalSdkHandler::RecordList, Head(1021, 0, payload.size()), payload.data(),
                                 Target(&list, sizeof(list)));
  EXPECT_EQ(0, out.result);
  EXPECT_EQ(2, list.count);
  // The last byte of the second record is filled and the first byte of the third is not, so the
  // copy stops at the announced count of 2, not at the five sent.
  EXPECT_EQ(kPayload, records[2 * LOCALSDK_FILE_RECORD_LEN - 1]);
  EXPECT_EQ(kUntouched, records[2 * LOCALSDK_FILE_RECORD_LEN]);

  // A 4-byte target is smaller than the list descriptor, so the descriptor is refused before
  // anything is read through it.
  out = LocalSdkShapeAnswer(LocalSdkHandler::Common, Head(2609, 0, 140), payload.data(), Target(&list, 4));
  EXPECT_EQ(LOCALSDK_ERR_ARG, out.result);

  // Buffer sized as three 4-byte slots with a count of 2; byte 8, the start of the third slot,
  // must stay untouched.
  std::vector<uint8_t> entries(3 * 4, kUntouched);
  LOCALSDK_TIMESYN_LIST syn{entries.data(), 2};
  out = LocalSdkShapeAnswer(LocalSdkHandler::Common, Head(2625, 0, 24), payload.data(),
                            Target(&syn, sizeof(syn)));
  EXPECT_EQ(0, out.result);
  EXPECT_EQ(2, syn.num);  // the clamped count, written back over the capacity
  EXPECT_EQ(kUntouched, entries[8]);
}

TEST(DescriptorAnswer, SecondGenerationAlarmOutputAndWorkState) {
  // One payload serves both answers: it is larger than five alarm-output entries and holds the
  // work-state tail plus six entries.
  std::vector<uint8_t> payload(LOCALSDK_WORK_STATE_TAIL_LEN + 6 * LOCALSDK_WORK_STATE_ENTRY_LEN, kPayload);
  std::vector<uint8_t> outputs(4 * sizeof(LOCALSDK_ALARMOUT_CFG), kUntouched);
  LOCALSDK_ALARMOUT_CFG_ALL all{reinterpret_cast<LOCALSDK_ALARMOUT_CFG*>(outputs.data()), 3, 0};
  // The answer announces five outputs and the list holds three; with both generation flags set,
  // the count is clamped to 3 and nothing is written past the third entry.
  auto out = LocalSdkShapeAnswer(LocalSdkHandler::Common, Head(1185, 0, 5 * sizeof(LOCALSDK_ALARMOUT_CFG)),
                                 payload.data(), Target(&all, sizeof(all), true, true));
  EXPECT_EQ(0, out.result);
  EXPECT_EQ(3, all.count);
  EXPECT_EQ(kUntouched, outputs[3 * sizeof(LOCALSDK_ALARMOUT_CFG)]);

  std::vector<uint8_t> entries(8 * LOCALSDK_WORK_STATE_ENTRY_LEN, kUntouched);
  LOCALSDK_WORK_STATE_V2 state{};
  state.pEntries = entries.data();
  state.capacity = 4;
  // Six work-state entries arrive for a capacity of 4: count becomes 4, and the first byte past
  // the fourth entry is untouched.
  out = LocalSdkShapeAnswer(LocalSdkHandler::Common, Head(1061, 0, payload.size()), payload.data(),
                            Target(&state, sizeof(state), true, true));
  EXPECT_EQ(0, out.result);
  EXPECT_EQ(4, state.count);
  EXPECT_EQ(kUntouched, entries[4 * LOCALSDK_WORK_STATE_ENTRY_LEN]);
}

// The first payload byte announces a length. The bytes copied are the smallest of that length, the
// bytes that follow it, and the caller's capacity, and the result is that count.
TEST(SerialReadAnswer, CopiesNoMoreThanTheAnswerHoldsNorTheCallerAsked) {
  struct Case {
    std::vector<uint8_t> payload;
    size_t cap;
    int result;
  };
  // For {200, 1, 2, 3} only three bytes follow the length byte, so 3 are copied. For {5, ...} with
  // capacity 2, 2 are copied. An empty answer gives 0.
  const Case cases[] = {
      {{3, 1, 2, 3}, 8, 3},        // as announced
      {{200, 1, 2, 3}, 8, 3},      // a length byte beyond the answer
      {{5, 1, 2, 3, 4, 5}, 2, 2},  // more than the caller asked for
      {{}, 8, 0},                  // no length byte at all
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(c.cap + kSlack, kUntouched);
    auto out = LocalSdkShapeAnswer(LocalSdkHandler::Serial, Head(1087, 0, c.payload.size()), c.payload.data(),
                                   Target(buf.data(), c.cap));
    EXPECT_EQ(c.result, out.result);
    // Bytes from the returned count onward, slack included, must be unchanged, so nothing past the
    // reported length is written.
    for (size_t i = static_cast<size_t>(c.result); i < buf.size(); ++i) ASSERT_EQ(kUntouched, buf[i]);
  }
}

}  // namespace
