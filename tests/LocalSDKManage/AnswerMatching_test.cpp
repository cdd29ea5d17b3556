// A device answer completes only the request that asked for it. Answers of
// other shapes that arrive while a request waits (work state, lists, alarm
// output) must neither write into the waiting caller's record nor end its
// wait; the records sit between guard bytes so a write past them shows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "LocalSDKManage/LocalSdkRecords.h"
#include "LocalSdkManagerFixture.h"

namespace {

constexpr uint8_t kGuard = 0xC7;
constexpr size_t kGuardLen = 64;

// Bytes between two guard areas; Body() is what the caller hands in.
class Guarded {
 public:
  explicit Guarded(size_t len, uint8_t fill = 0) : m_Len(len), m_Bytes(kGuardLen + len + kGuardLen, kGuard) {
    std::memset(Body(), fill, len);
  }
  uint8_t* Body() { return m_Bytes.data() + kGuardLen; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuardLen; ++i) {
      if (m_Bytes[i] != kGuard || m_Bytes[kGuardLen + m_Len + i] != kGuard) return false;
    }
    return true;
  }
  bool BodyIs(uint8_t value) const {
    for (size_t i = 0; i < m_Len; ++i) {
      if (m_Bytes[kGuardLen + i] != value) return false;
    }
    return true;
  }

 private:
  size_t m_Len;
  std::vector<uint8_t> m_Bytes;
};

using Msg = std::vector<uint8_t>;

Msg Answer(uint16_t id, size_t len, uint8_t fill) {
  return FakeLocalSdkDevice::Message(id, 0, std::vector<uint8_t>(len, fill));
}

// Every answer shape that once wrote into whatever record was waiting, each
// with result 0: work state (276 bytes), the two lists, alarm output in its
// second-generation form, a fixed copy and a record list.
std::vector<Msg> Strays() {
  return {
      Answer(1061, 276, 0xA1),      // work state
      Answer(2609, 3 * 140, 0xA2),  // wireless list
      Answer(2625, 8 * 4, 0xA3),    // time-sync list
      Answer(1185, 3 * 32, 0xA4),   // alarm output, second-generation form
      Answer(1055, 68, 0xA5),       // video encoder record
      Answer(1021, 2 * 200, 0xA6),  // recorded files
      Answer(1065, 16, 0xA7),       // net state
  };
}

std::vector<Msg> StraysExcept(uint16_t id) {
  std::vector<Msg> out;
  for (auto& m : Strays()) {
    if (LocalSdkDecodeHeader(m.data()).MsgId != id) out.push_back(m);
  }
  return out;
}

class AnswerMatchingTest : public LocalSdkManagerTest, public ::testing::WithParamInterface<int> {};

TEST_P(AnswerMatchingTest, FixedRecordTakesOnlyItsOwnAnswer) {
  g_LocalVersions = GetParam();  // the second generation reads 1185 and 1061 in their other forms
  StartManager();
  std::vector<Msg> writes = StraysExcept(1055);
  writes.push_back(Answer(1055, 68, 0x55));
  ReplyTo(1054, writes);
  Guarded rec(68);
  EXPECT_EQ(0, m_Manager->GetVideoEncode(0, rec.Body()));
  EXPECT_TRUE(rec.BodyIs(0x55));
  EXPECT_TRUE(rec.GuardsIntact());
}

TEST_P(AnswerMatchingTest, ListRecordTakesOnlyItsOwnAnswer) {
  g_LocalVersions = GetParam();
  StartManager();
  std::vector<Msg> writes = StraysExcept(1021);
  writes.push_back(Answer(1021, 2 * 200, 0x21));
  ReplyTo(1020, writes);
  Guarded records(3 * 200);
  LOCALSDK_LIST list{records.Body(), 3, -1};
  const LOCALSDK_LIST before = list;
  uint8_t cond[72] = {};
  EXPECT_EQ(0, m_Manager->FindFile(cond, &list, 1));
  EXPECT_EQ(before.pList, list.pList);
  EXPECT_EQ(before.capacity, list.capacity);
  EXPECT_EQ(2, list.count);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(0x21, records.Body()[i]) << i;
  for (int i = 400; i < 600; ++i) ASSERT_EQ(0, records.Body()[i]) << i;
  EXPECT_TRUE(records.GuardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Generations, AnswerMatchingTest, ::testing::Values(0, 1));

// Strays alone never end a wait: without its own answer the request times out
// and its record stays as it was.
TEST_F(LocalSdkManagerTest, StraysAloneLeaveTheRequestToItsTimeOut) {
  StartManager();
  ReplyTo(1054, StraysExcept(1055));
  Guarded rec(68, 0x10);
  EXPECT_EQ(LOCALSDK_ERR_TIMEOUT, m_Manager->GetVideoEncode(0, rec.Body()));
  EXPECT_TRUE(rec.BodyIs(0x10));
  EXPECT_TRUE(rec.GuardsIntact());
}

// Each descriptor-shaped request with its own answer: the descriptor's list is
// filled up to its capacity and the descriptor itself keeps its pointer.
TEST_F(LocalSdkManagerTest, DescriptorShapedAnswersStayInsideTheirLists) {
  g_LocalVersions = 1;
  StartManager();

  ReplyTo(2608, {Answer(2609, 5 * 140, 0x09)});
  Guarded wlan(2 * 140);
  LOCALSDK_LIST list{wlan.Body(), 2, 0};
  EXPECT_EQ(0, m_Manager->GetWlanDeviceList(&list));
  EXPECT_EQ(2, list.count);
  EXPECT_TRUE(wlan.BodyIs(0x09));
  EXPECT_TRUE(wlan.GuardsIntact());

  ReplyTo(2624, {Answer(2625, 9 * 4, 0x25)});
  Guarded entries(4 * 4);
  LOCALSDK_TIMESYN_LIST syn{entries.Body(), 4};
  EXPECT_EQ(0, m_Manager->GetTimeSyn(&syn));
  EXPECT_EQ(4, syn.num);
  EXPECT_TRUE(entries.BodyIs(0x25));
  EXPECT_TRUE(entries.GuardsIntact());

  ReplyTo(1184, {Answer(1185, 5 * sizeof(LOCALSDK_ALARMOUT_CFG), 0x85)});
  Guarded outputs(2 * sizeof(LOCALSDK_ALARMOUT_CFG));
  LOCALSDK_ALARMOUT_CFG_ALL all{reinterpret_cast<LOCALSDK_ALARMOUT_CFG*>(outputs.Body()), 2, 0};
  EXPECT_EQ(0, m_Manager->GetAlarmOutputV2(&all));
  EXPECT_EQ(2, all.count);
  EXPECT_TRUE(outputs.BodyIs(0x85));
  EXPECT_TRUE(outputs.GuardsIntact());
}

}  // namespace
