// Every plain row of the request catalogue against the device simulator: the
// request on the wire, the success path, the time-out with its failure message,
// the size-mismatch code and the channel check.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSDKManage/LocalSdkGeneration.h"
#include "LocalSdkTestSupport.h"
#include "devsim/DeviceSim.h"

namespace {

using Caller = int (*)(CLocalSDKManager&, int channel, void* rec);

struct Row {
  LocalSdkOpIndex index;
  Caller call;
};

#define T_CALL_SIG_NONE(Name) [](CLocalSDKManager& m, int, void*) { return m.Name(); }
#define T_CALL_SIG_REC(Name) [](CLocalSDKManager& m, int, void* r) { return m.Name(r); }
#define T_CALL_SIG_IN(Name) T_CALL_SIG_REC(Name)
#define T_CALL_SIG_REC_V1(Name) T_CALL_SIG_REC(Name)
#define T_CALL_SIG_REC_V2(Name) T_CALL_SIG_REC(Name)
#define T_CALL_SIG_CH_REC(Name) [](CLocalSDKManager& m, int c, void* r) { return m.Name(c, r); }
#define T_CALL_SIG_CH_IN(Name) T_CALL_SIG_CH_REC(Name)
#define T_CALL_SIG_GENGET(Name) T_CALL_SIG_CH_REC(Name)
#define T_CALL_SIG_GENGET_V2(Name) T_CALL_SIG_CH_REC(Name)
#define T_CALL_SIG_GENSET(Name) T_CALL_SIG_CH_REC(Name)
#define T_CALL_SIG_GENSET_V2(Name) T_CALL_SIG_CH_REC(Name)
#define T_CALL_SIG_MANUAL(Name) nullptr

const Row kRows[] = {
#define LOCALSDK_OP(Name, Sig, ...) {OP_##Name, T_CALL_##Sig(Name)},
#include "LocalSDKManage/LocalSdkOps.def"
#undef LOCALSDK_OP
};

std::vector<Row> PlainRows() {
  std::vector<Row> rows;
  for (const Row& r : kRows) {
    if (r.call != nullptr) rows.push_back(r);
  }
  return rows;
}

constexpr int kWaitLimitMs = 200;
constexpr int kNoAnswerWaitMs = 20;
constexpr size_t kRecordBytes = 64 * 1024;

class LocalSdkCatalogueTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    m_Dir = MakeTempDir();
    g_LocalVersions = 0;
    devsim::Options options;
    options.dir = m_Dir;
    options.defaultRecordings = false;
    m_Device = std::make_unique<devsim::DeviceSim>(options);
    std::string error;
    ASSERT_TRUE(m_Device->Start(&error)) << error;
    m_Manager = std::make_unique<CLocalSDKManager>();
    m_Manager->SetDeviceDir(m_Dir);
    m_Manager->SetWaitLimit(kWaitLimitMs);
    ASSERT_EQ(1, m_Manager->Start());
    LOCALSDK_DEVICE_INFO_V2 info;
    ASSERT_EQ(0, m_Manager->GetDevInfo(&info));
    m_Channels = info.VideoChnNum;
    m_Record.assign(kRecordBytes, 0);
    m_List.assign(kRecordBytes, 0);
  }
  void TearDown() override {
    m_Manager.reset();
    m_Device.reset();
    g_LocalVersions = 0;
    RemoveDir(m_Dir);
  }

  // The caller's record: a plain block, or a list descriptor for the list answers.
  void* Record(const SdkOp& op) {
    std::fill(m_Record.begin(), m_Record.end(), 0);
    void* list = m_List.data();
    switch (op.rsp) {
      case 2609:
        *reinterpret_cast<LOCALSDK_LIST*>(m_Record.data()) = {list, 8, -1};
        break;
      case 2625:
        *reinterpret_cast<LOCALSDK_TIMESYN_LIST*>(m_Record.data()) = {list, 8};
        break;
      case 1061:
        if (op.sig == SIG_REC_V2) {
          auto* state = reinterpret_cast<LOCALSDK_WORK_STATE_V2*>(m_Record.data());
          state->pEntries = static_cast<uint8_t*>(list);
          state->capacity = 32;
        }
        break;
      case 1185:
        if (op.sig == SIG_REC_V2) {
          *reinterpret_cast<LOCALSDK_ALARMOUT_CFG_ALL*>(m_Record.data()) = {
              static_cast<LOCALSDK_ALARMOUT_CFG*>(list), 4, -1};
        }
        break;
      case 2691:
        std::strcpy(reinterpret_cast<char*>(m_Record.data()), "admin");  // the user asked about
        break;
      default:
        break;
    }
    return m_Record.data();
  }

  // Payload bytes the row puts on the wire with a first-generation device.
  static size_t WireSize(const SdkOp& op) {
    if (op.sig == SIG_GENSET_V2) return LocalSdkFindGenConfig(op.req)->v1Len;
    return op.payload;
  }

  std::string m_Dir;
  std::unique_ptr<devsim::DeviceSim> m_Device;
  std::unique_ptr<CLocalSDKManager> m_Manager;
  std::vector<uint8_t> m_Record;
  std::vector<uint8_t> m_List;
  int m_Channels = 0;
};

TEST_P(LocalSdkCatalogueTest, RequestAnswerTimeOutAndMismatch) {
  const Row& row = GetParam();
  const SdkOp& op = kLocalSdkOps[row.index];
  SCOPED_TRACE(op.name);
  m_Device->ClearRequests();

  // Success: the request on the wire and the answer handled. The device has one
  // alarm output, so the alarm-output rows use index 0.
  const int channel = op.chan == CH_ALARMOUT ? 0 : 1;
  int expected = op.rule == RSP_NOHANDLER ? LOCALSDK_ERR_TIMEOUT : 0;
  EXPECT_EQ(expected, row.call(*m_Manager, channel, Record(op)));
  devsim::Request sent;
  ASSERT_TRUE(m_Device->WaitForRequest(op.req, std::chrono::milliseconds(2000), &sent));
  EXPECT_EQ(op.chan == CH_ZERO ? 0 : channel, sent.channel);
  EXPECT_EQ(WireSize(op), sent.payload.size());
  EXPECT_EQ(0, sent.stream);

  if (op.rule != RSP_NONE) {
    // A withheld answer: -1005 and the row's failure message (rows without one stay silent).
    // Nothing comes, so the wait need only be long enough to be a wait.
    m_Device->SetFault(op.req, devsim::Fault::kNoAnswer, 1);
    m_Manager->SetWaitLimit(kNoAnswerWaitMs);
    testing::internal::CaptureStdout();
    EXPECT_EQ(LOCALSDK_ERR_TIMEOUT, row.call(*m_Manager, channel, Record(op)));
    std::string out = testing::internal::GetCapturedStdout();
    m_Manager->SetWaitLimit(kWaitLimitMs);
    if (op.failMsg[0] != '\0') {
      EXPECT_NE(std::string::npos, out.find(op.failMsg)) << out;
    } else {
      EXPECT_EQ(std::string::npos, out.find(" Fail")) << out;
    }
  }

  if (op.rule == RSP_COPY || op.rule == RSP_COPY_AT8) {
    // One byte more than the record: the row's mismatch code, record untouched.
    m_Device->SetFault(op.req, devsim::Fault::kExtraByte, 1);
    void* rec = Record(op);
    size_t span = op.payload + op.rspSize + 8;
    std::memset(rec, 0xA5, span);
    if (op.req == 2690) std::strcpy(static_cast<char*>(rec), "admin");
    std::vector<uint8_t> before(static_cast<uint8_t*>(rec), static_cast<uint8_t*>(rec) + span);
    EXPECT_EQ(op.mismatch, row.call(*m_Manager, channel, rec));
    EXPECT_EQ(0, std::memcmp(before.data(), rec, span));
  }

  if (op.chan == CH_COUNT || op.chan == CH_COUNT_ALL) {
    size_t before = m_Device->CountRequests(op.req);
    EXPECT_EQ(LOCALSDK_ERR_ARG, row.call(*m_Manager, m_Channels, Record(op)));
    EXPECT_EQ(LOCALSDK_ERR_ARG, row.call(*m_Manager, -1, Record(op)));
    EXPECT_EQ(before, m_Device->CountRequests(op.req));
  }
  if (op.chan == CH_ALARMOUT) {
    size_t before = m_Device->CountRequests(op.req);
    EXPECT_EQ(LOCALSDK_ERR_INDEX, row.call(*m_Manager, 1, Record(op)));  // the count is 1
    EXPECT_EQ(before, m_Device->CountRequests(op.req));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalSdkCatalogueTest, ::testing::ValuesIn(PlainRows()),
                         [](const ::testing::TestParamInfo<Row>& param) {
                           return std::string(kLocalSdkOps[param.param.index].name);
                         });

}  // namespace

namespace {

class LocalSdkGenerationDeviceTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    m_Dir = MakeTempDir();
    g_LocalVersions = 0;
    devsim::Options options;
    options.dir = m_Dir;
    options.defaultRecordings = false;
    options.identity.generation = GetParam();
    m_Device = std::make_unique<devsim::DeviceSim>(options);
    ASSERT_TRUE(m_Device->Start());
    m_Manager = std::make_unique<CLocalSDKManager>();
    m_Manager->SetDeviceDir(m_Dir);
    m_Manager->SetWaitLimit(kWaitLimitMs);
    ASSERT_EQ(1, m_Manager->Start());
  }
  void TearDown() override {
    m_Manager.reset();
    m_Device.reset();
    g_LocalVersions = 0;
    RemoveDir(m_Dir);
  }
  std::string m_Dir;
  std::unique_ptr<devsim::DeviceSim> m_Device;
  std::unique_ptr<CLocalSDKManager> m_Manager;
};

TEST_P(LocalSdkGenerationDeviceTest, LayoutsFollowTheDeviceGeneration) {
  const bool second = GetParam() == 2;
  LOCALSDK_DEVICE_INFO_V2 info;
  ASSERT_EQ(0, m_Manager->GetDevInfo(&info));
  EXPECT_EQ(second ? 1 : 0, g_LocalVersions.load());
  EXPECT_EQ(second ? 64 : 32, info.maxchnum);

  // Both caller layouts get their own record whatever the device speaks.
  std::vector<uint8_t> v2(2016, 0xEE), v1(1688, 0xEE);
  EXPECT_EQ(0, m_Manager->GetMotionCfgV2(0, v2.data()));
  EXPECT_EQ(0, m_Manager->GetMotionCfg(0, v1.data()));
  for (size_t i = 136 + 348; i < 136 + 604; ++i) ASSERT_NE(0xEE, v2[i]) << i;  // filled (zero when converted)

  // A _V2 set goes out in the device's layout.
  m_Device->ClearRequests();
  EXPECT_EQ(0, m_Manager->SetMotionCfgV2(0, v2.data()));
  EXPECT_EQ(0, m_Manager->SetMotionCfg(0, v1.data()));
  auto sets = m_Device->RequestsWithId(1233);
  ASSERT_EQ(2u, sets.size());
  EXPECT_EQ(second ? 2016u : 1688u, sets[0].payload.size());
  EXPECT_EQ(1688u, sets[1].payload.size());

  // Channel information: 65 bytes from a second-generation device, 33 otherwise.
  uint8_t chan[65];
  std::memset(chan, 0xEE, sizeof(chan));
  EXPECT_EQ(0, m_Manager->GetChannelInfo(chan));
  EXPECT_EQ(info.VideoChnNum, chan[0]);
  EXPECT_EQ(0xEE, chan[33]);  // a first-generation caller gets 33 bytes only
  EXPECT_EQ(0, m_Manager->GetChannelInfoV2(chan));
  EXPECT_EQ(info.VideoChnNum, chan[0]);
  EXPECT_EQ(second, chan[64] != 0xEE);  // the 65-byte answer only from a second-generation device

  // Alarm outputs into a _V2 caller's list of four.
  LOCALSDK_ALARMOUT_CFG entries[8];
  LOCALSDK_ALARMOUT_CFG_ALL all{entries, 4, -1};
  EXPECT_EQ(0, m_Manager->GetAlarmOutputV2(&all));
  EXPECT_EQ(4, all.count);
}

INSTANTIATE_TEST_SUITE_P(Generations, LocalSdkGenerationDeviceTest, ::testing::Values(1, 2));

}  // namespace
