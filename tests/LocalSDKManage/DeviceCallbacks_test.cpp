// Data the device application pushes on its own (serial and GPS data, voice,
// upgrade progress, notifications) reaches the function registered for it with
// the device's bytes; the functions run with no manager lock held, so one that
// calls back into the client neither deadlocks nor stalls the device link.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "LocalSDKManage/LocalSdkMessageIds.h"
#include "LocalSdkManagerFixture.h"

using namespace std::chrono_literals;

namespace {

// What the last callback saw; written on the receive thread.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  std::vector<uint8_t> data;
  int channel = -1;
  int value = 0;
  void* user = nullptr;

  void Record(const void* bytes, int len, int ch, int val, void* usr) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    data.assign(p, p + (len > 0 ? len : 0));
    channel = ch;
    value = val;
    user = usr;
    ++calls;
    changed.notify_all();
  }
  bool WaitCalls(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return calls >= n; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    calls = 0;
    data.clear();
    channel = -1;
    value = 0;
    user = nullptr;
  }
};
Seen g_Seen;
int g_User = 0;

void OnSerial(const void* data, int len, int channel) {
  g_Seen.Record(data, len, channel, 0, nullptr);
}
void OnNotify1105(int value, void* user) {
  g_Seen.Record(nullptr, 0, -1, value, user);
}
void OnUpgrade(int progress, void* user) {
  g_Seen.Record(nullptr, 0, -1, progress, user);
}
void OnVoice(int channel, const void* data, int len, void* user) {
  g_Seen.Record(data, len, channel, 0, user);
}
void OnNotify2506(const void* data, int len) {
  g_Seen.Record(data, len, -1, 0, nullptr);
}

struct CallbackCase {
  const char* name;
  uint16_t id;
  int16_t result;
  uint8_t channel;
  std::vector<uint8_t> payload;
  std::function<void(CLocalSDKManager&)> reg;
  // Expected in the callback:
  bool passesData;
  int channelSeen;
  int value;
  void* user;
};

class DeviceCallbacksTest : public LocalSdkManagerTest {
 protected:
  void SetUp() override {
    LocalSdkManagerTest::SetUp();
    g_Seen.Clear();
  }
  // Every request is acknowledged with its answer id (request + 1), result 0.
  void AcknowledgeEverything() {
    SetReply([](FakeLocalSdkDevice& dev, const FakeLocalSdkDevice::Received& r) {
      dev.Send(FakeLocalSdkDevice::Message(static_cast<uint16_t>(r.head.MsgId + 1)));
    });
  }
};

TEST_F(DeviceCallbacksTest, EachPushedMessageReachesItsFunctionWithTheDevicesBytes) {
  StartManager();
  AcknowledgeEverything();
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 0xFE};
  const std::vector<CallbackCase> cases = {
      {"RS-485 data", kMsgRs485Data, 0, 2, bytes,
       [](CLocalSDKManager& m) { EXPECT_EQ(0, m.RS485CommStart(OnSerial)); }, true, 2, 0, nullptr},
      {"RS-232 data", kMsgRs232Data, 0, 1, bytes,
       [](CLocalSDKManager& m) { EXPECT_EQ(0, m.RS232CommStart(OnSerial)); }, true, 1, 0, nullptr},
      {"GPS data", kMsgGpsData, 0, 3, bytes,
       [](CLocalSDKManager& m) { EXPECT_EQ(0, m.GPSCommStart(OnSerial)); }, true, 3, 0, nullptr},
      {"notification 1105",
       kMsgNotify1105,
       7,
       0,
       {},
       [](CLocalSDKManager& m) { m.SetNotify1105Callback(OnNotify1105, &g_User); },
       false,
       -1,
       0,
       &g_User},
      {"upgrade progress",
       kMsgUpgradeProgress,
       42,
       0,
       {},
       [](CLocalSDKManager& m) { m.SetUpgradeCallback(OnUpgrade, &g_User); },
       false,
       -1,
       42,
       &g_User},
      {"voice data", kMsgVoiceData, 0, 5, bytes,
       [](CLocalSDKManager& m) { EXPECT_EQ(0, m.VoiceCommStart(OnVoice, &g_User)); }, true, 5, 0, &g_User},
      {"notification 2506", kMsgNotify2506, 0, 0, bytes,
       [](CLocalSDKManager& m) { m.SetNotify2506Callback(OnNotify2506); }, true, -1, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_Seen.Clear();
    c.reg(*m_Manager);
    m_Device->Send(FakeLocalSdkDevice::Message(c.id, c.result, c.payload, c.channel));
    ASSERT_TRUE(g_Seen.WaitCalls(1));
    std::lock_guard<std::mutex> lock(g_Seen.mutex);
    EXPECT_EQ(1, g_Seen.calls);
    if (c.passesData) {
      EXPECT_EQ(c.payload, g_Seen.data);
    }
    EXPECT_EQ(c.channelSeen, g_Seen.channel);
    EXPECT_EQ(c.value, g_Seen.value);
    EXPECT_EQ(c.user, g_Seen.user);
  }
}

TEST_F(DeviceCallbacksTest, PushedMessagesWithoutAFunctionOrWithAFailedResultCallNothing) {
  StartManager();
  AcknowledgeEverything();
  EXPECT_EQ(0, m_Manager->VoiceCommStart(OnVoice, &g_User));
  m_Device->Send(FakeLocalSdkDevice::Message(kMsgVoiceData, -3, {1, 2}, 0));  // voice with a failed result
  EXPECT_EQ(0, m_Manager->RS485CommStop());
  m_Device->Send(FakeLocalSdkDevice::Message(kMsgRs485Data, 0, {1, 2}, 0));  // RS-485 after its stop
  m_Manager->SetNotify1105Callback(OnNotify1105, &g_User);
  m_Device->Send(FakeLocalSdkDevice::Message(kMsgNotify1105));
  ASSERT_TRUE(g_Seen.WaitCalls(1));
  // The 1105 function took its user value once; the next 1105 passes none.
  m_Device->Send(FakeLocalSdkDevice::Message(kMsgNotify1105));
  ASSERT_TRUE(g_Seen.WaitCalls(2));
  std::lock_guard<std::mutex> lock(g_Seen.mutex);
  EXPECT_EQ(2, g_Seen.calls);  // only the two 1105s: messages are handled in order
  EXPECT_EQ(nullptr, g_Seen.user);
}

// A function that calls the client from inside the callback: registration
// works at once, a request is refused at once (its answer could only be read
// by the thread that runs the callback), and a request that another thread
// has waiting meanwhile still gets its answer.
CLocalSDKManager* g_Manager = nullptr;
std::atomic<int> g_StopResult{1};
std::atomic<int> g_RequestResult{1};

void CallsBack(const void*, int, int) {
  g_StopResult = g_Manager->RS485CommStop();
  uint8_t rec[68];
  g_RequestResult = g_Manager->GetVideoEncode(0, rec);
  g_Manager->SetNotify2506Callback(OnNotify2506);
  g_Seen.Record(nullptr, 0, -1, 0, nullptr);
}

TEST_F(DeviceCallbacksTest, AFunctionThatCallsBackIntoTheClientDoesNotDeadlock) {
  StartManager();
  g_Manager = m_Manager.get();
  AcknowledgeEverything();
  EXPECT_EQ(0, m_Manager->RS485CommStart(CallsBack));
  // The device pushes RS-485 data before it answers the waiting request.
  ReplyTo(1054, {FakeLocalSdkDevice::Message(kMsgRs485Data, 0, {7}, 0),
                 FakeLocalSdkDevice::Message(1055, 0, std::vector<uint8_t>(68, 0x55))});
  uint8_t rec[68] = {};
  EXPECT_EQ(0, m_Manager->GetVideoEncode(0, rec));
  EXPECT_EQ(0x55, rec[0]);
  ASSERT_TRUE(g_Seen.WaitCalls(1));
  EXPECT_EQ(LOCALSDK_ERR_NOT_STARTED, g_StopResult.load());
  EXPECT_EQ(LOCALSDK_ERR_NOT_STARTED, g_RequestResult.load());  // refused, not timed out (-1005)
  // The 2506 function registered from inside the callback is in place.
  g_Seen.Clear();
  m_Device->Send(FakeLocalSdkDevice::Message(kMsgNotify2506, 0, {9, 9}));
  ASSERT_TRUE(g_Seen.WaitCalls(1));
  g_Manager = nullptr;
}

}  // namespace
