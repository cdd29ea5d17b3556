// The LocalSDK client while a request waits: one request of each record shape
// (fixed copy, two-generation configuration, record list, wireless list,
// time-sync list, alarm output in both layouts, work state in both layouts) is
// pending while the fake device sends arbitrary messages, then the request's
// real answer. Every record the caller hands in, and every list a descriptor
// points to, sits between guard bytes: a write outside them stops the run.
//
// Input: byte 0 picks the request, byte 1 the device generation; the rest is
// a sequence of device messages, each [id u16][result i16][length u16] and
// that many payload bytes (cut at the end of the input).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSDKManage/LocalSdkGeneration.h"
#include "LocalSDKManage/LocalSdkMessageIds.h"
#include "LocalSDKManage/LocalSdkOps.h"
#include "LocalSDKManage/LocalSdkRecords.h"
#include "LocalSDKManage/LocalSdkWire.h"
#include "support/FakeLocalSdkDevice.h"

namespace {

constexpr uint8_t kGuard = 0x5A;
constexpr size_t kGuardLen = 32;

// A caller-owned area with guard bytes on both sides.
class Guarded {
 public:
  explicit Guarded(size_t len) : m_Len(len), m_Bytes(kGuardLen + len + kGuardLen, kGuard) {
    std::memset(Body(), 0, len);
  }
  uint8_t* Body() { return m_Bytes.data() + kGuardLen; }
  void Check() const {
    for (size_t i = 0; i < kGuardLen; ++i) {
      FUZZ_CHECK(m_Bytes[i] == kGuard);
      FUZZ_CHECK(m_Bytes[kGuardLen + m_Len + i] == kGuard);
    }
  }

 private:
  size_t m_Len;
  std::vector<uint8_t> m_Bytes;
};

struct Pending {
  uint16_t request;
  uint16_t answer;
  size_t answerLen;  // a well-formed answer for generation 0
  // Runs the request against the manager with guarded records; checks them.
  std::function<void(CLocalSDKManager&)> run;
};

void RunFixed(CLocalSDKManager& m) {
  Guarded rec(68);
  m.GetVideoEncode(0, rec.Body());
  rec.Check();
}
void RunGeneration(CLocalSDKManager& m) {
  Guarded rec(1688);
  m.GetMotionCfg(0, rec.Body());
  rec.Check();
  Guarded wide(2016);
  m.GetMotionCfgV2(0, wide.Body());
  wide.Check();
}
void RunRecordList(CLocalSDKManager& m) {
  Guarded records(3 * LOCALSDK_FILE_RECORD_LEN);
  Guarded desc(sizeof(LOCALSDK_LIST));
  LOCALSDK_LIST list{records.Body(), 3, 0};
  std::memcpy(desc.Body(), &list, sizeof(list));
  uint8_t cond[72] = {};
  m.FindFile(cond, reinterpret_cast<LOCALSDK_LIST*>(desc.Body()), 1);
  records.Check();
  desc.Check();
}
void RunWlanList(CLocalSDKManager& m) {
  Guarded records(2 * LOCALSDK_WLAN_RECORD_LEN);
  LOCALSDK_LIST list{records.Body(), 2, 0};
  m.GetWlanDeviceList(&list);
  records.Check();
  FUZZ_CHECK(list.pList == records.Body());
}
void RunTimeSyn(CLocalSDKManager& m) {
  Guarded entries(4 * 4);
  LOCALSDK_TIMESYN_LIST list{entries.Body(), 4};
  m.GetTimeSyn(&list);
  entries.Check();
  FUZZ_CHECK(list.pList == entries.Body());
}
void RunAlarmOut(CLocalSDKManager& m) {
  Guarded rec(LOCALSDK_ALARMOUT_ENTRIES * sizeof(LOCALSDK_ALARMOUT_CFG));
  m.GetAlarmOutput(rec.Body());
  rec.Check();
  Guarded entries(2 * sizeof(LOCALSDK_ALARMOUT_CFG));
  LOCALSDK_ALARMOUT_CFG_ALL all{reinterpret_cast<LOCALSDK_ALARMOUT_CFG*>(entries.Body()), 2, 0};
  m.GetAlarmOutputV2(&all);
  entries.Check();
}
void RunWorkState(CLocalSDKManager& m) {
  Guarded rec(LOCALSDK_WORK_STATE_LEN);
  m.GetWorkState(rec.Body());
  rec.Check();
  Guarded entries(4 * LOCALSDK_WORK_STATE_ENTRY_LEN);
  LOCALSDK_WORK_STATE_V2 state{};
  state.pEntries = entries.Body();
  state.capacity = 4;
  m.GetWorkStateV2(&state);
  entries.Check();
}

const Pending kPending[] = {
    {1054, 1055, 68, RunFixed},
    {1058, 1059, 1688, RunGeneration},
    {1020, 1021, 2 * LOCALSDK_FILE_RECORD_LEN, RunRecordList},
    {2608, 2609, 2 * LOCALSDK_WLAN_RECORD_LEN, RunWlanList},
    {2624, 2625, 4 * 4, RunTimeSyn},
    {1184, 1185, LOCALSDK_ALARMOUT_ENTRIES * sizeof(LOCALSDK_ALARMOUT_CFG), RunAlarmOut},
    {1060, 1061, LOCALSDK_WORK_STATE_LEN, RunWorkState},
};
constexpr size_t kPendingCount = sizeof(kPending) / sizeof(kPending[0]);

// What the device sends when it sees the pending request: the input's
// messages, then the real answer.
std::mutex g_ScriptLock;
std::vector<uint8_t> g_Script;
const Pending* g_Current = nullptr;

struct Setup {
  std::string dir;
  FakeLocalSdkDevice* device = nullptr;
  CLocalSDKManager* manager = nullptr;
};
Setup g_Setup;

void RemoveDir() {
  unlink((g_Setup.dir + "/.localsdk").c_str());
  rmdir(g_Setup.dir.c_str());
}

std::vector<uint8_t> DeviceInfo() {
  LOCALSDK_DEVICE_INFO_V2 info;
  std::memset(&info, 0, sizeof(info));
  info.VideoChnNum = 4;
  info.AlarmOutNum = 1;
  info.maxchnum = 32;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&info);
  return std::vector<uint8_t>(p, p + sizeof(info));
}

void OnRequest(FakeLocalSdkDevice& dev, const FakeLocalSdkDevice::Received& r) {
  if (r.head.MsgId == kMsgHandshake) {
    dev.Send(FakeLocalSdkDevice::Message(kMsgHandshakeAck));
    return;
  }
  if (r.head.MsgId == kLocalSdkOps[OP_GetDevInfo].req) {
    dev.Send(FakeLocalSdkDevice::Message(kMsgDevInfo, 0, DeviceInfo()));
    return;
  }
  std::lock_guard<std::mutex> lock(g_ScriptLock);
  if (g_Current == nullptr || r.head.MsgId != g_Current->request) return;
  std::vector<uint8_t> bytes = g_Script;
  // The real answer in the layout the device's generation calls for is not
  // always the input's business: a plain one ends every wait quickly.
  const std::vector<uint8_t> real =
      FakeLocalSdkDevice::Message(g_Current->answer, 0, std::vector<uint8_t>(g_Current->answerLen, 0x11));
  bytes.insert(bytes.end(), real.begin(), real.end());
  dev.Send(bytes);
}

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzQuietStdout();
  char dir[] = "/tmp/camlink-fuzz-pending-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_Setup.dir = dir;
  std::atexit(RemoveDir);
  g_Setup.device = new FakeLocalSdkDevice(g_Setup.dir + "/.localsdk", OnRequest);
  FUZZ_CHECK(g_Setup.device->listening());
  g_Setup.manager = new CLocalSDKManager();
  g_Setup.manager->SetDeviceDir(g_Setup.dir);
  g_Setup.manager->SetWaitLimit(300);
  FUZZ_CHECK(g_Setup.manager->Start() == 1);
  LOCALSDK_DEVICE_INFO_V2 info;
  FUZZ_CHECK(g_Setup.manager->GetDevInfo(&info) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Pending& pending = kPending[data[0] % kPendingCount];
  const int generation = data[1] & 1;
  std::vector<uint8_t> script;
  size_t pos = 2;
  while (pos + 6 <= size && script.size() < 4 * LOCALSDK_BUF_LEN) {
    const uint16_t id = Le16(data + pos);
    const int16_t result = static_cast<int16_t>(Le16(data + pos + 2));
    size_t len = Le16(data + pos + 4);
    pos += 6;
    len = std::min({len, size - pos, static_cast<size_t>(LOCALSDK_MAX_DATA_LEN)});
    std::vector<uint8_t> payload(data + pos, data + pos + len);
    pos += len;
    const std::vector<uint8_t> msg = FakeLocalSdkDevice::Message(id, result, payload);
    script.insert(script.end(), msg.begin(), msg.end());
  }
  {
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    g_Script = std::move(script);
    g_Current = &pending;
  }
  g_LocalVersions = generation;
  pending.run(*g_Setup.manager);
  {
    std::lock_guard<std::mutex> lock(g_ScriptLock);
    g_Current = nullptr;
  }
  return 0;
}
