// The message tap sees every whole message the client sends and receives, on
// the socket it went over, and nothing once it is cleared.
#include "LocalSDKManage/LocalSdkTap.h"

#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "LocalSdkManagerFixture.h"
#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;

// One tap call as the recorder saw it: the socket name, the direction, the message id taken from
// the header, and the length of the whole message including the header.
struct Tapped {
  std::string socket;
  LocalSdkTapDirection direction;
  uint16_t id;
  size_t len;
};

class TapRecorder {
 public:
  // Static function in the tap's signature. `user` is the TapRecorder registered with
  // LocalSdkSetTap. The function locks because the manager may call it from its own threads, and
  // it decodes a header from `msg`, so each call must carry at least a whole header.
  static void Fn(const char* socket, LocalSdkTapDirection direction, const uint8_t* msg, size_t len,
                 void* user) {
    auto* self = static_cast<TapRecorder*>(user);
    std::lock_guard<std::mutex> lock(self->m_Lock);
    self->m_Seen.push_back({socket, direction, LocalSdkDecodeHeader(msg).MsgId, len});
  }
  // Returns a copy made under the lock, so callers can walk it while the tap keeps appending.
  std::vector<Tapped> Seen() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Seen;
  }
  // True only if one recorded call matches all four fields. The test polls it, because tap calls
  // arrive on the manager's threads after the calls that caused them have returned.
  bool Saw(const std::string& socket, LocalSdkTapDirection direction, uint16_t id, size_t len) {
    for (const Tapped& t : Seen()) {
      if (t.socket == socket && t.direction == direction && t.id == id && t.len == len) return true;
    }
    return false;
  }

 private:
  std::mutex m_Lock;
  std::vector<Tapped> m_Seen;
};

class LocalSdkTapTest : public LocalSdkManagerTest {
 protected:
  // The tap is cleared before the base teardown runs, so nothing still running while the base
  // teardown runs can call into m_Tap.
  void TearDown() override {
    LocalSdkSetTap(nullptr, nullptr);
    LocalSdkManagerTest::TearDown();
  }
  TapRecorder m_Tap;
};

TEST_F(LocalSdkTapTest, EveryWholeMessageWithItsSocketAndDirection) {
  // The tap is set before the manager starts, so the start-up exchange on .localsdk (1003/1004,
  // 1000, 1001/1002) is recorded too.
  LocalSdkSetTap(&TapRecorder::Fn, &m_Tap);
  StartManager(2);
  // Device end of the .localsdk2 socket, which the real-play start connects to; the test waits for
  // that connection before sending live data.
  m_Channels.push_back(std::make_unique<FakeLocalSdkDevice>(m_Dir + "/.localsdk2"));
  SetReply([](FakeLocalSdkDevice& dev, const FakeLocalSdkDevice::Received& r) {
    if (r.head.MsgId == 1010) dev.Send(FakeLocalSdkDevice::Message(1011));
  });
  LOCALSDK_DEVICE_INFO_V2 info;
  ASSERT_EQ(0, m_Manager->GetDevInfo(&info));
  RealPlayHandle handle = REALPLAY_NO_HANDLE;
  ASSERT_EQ(0, m_Manager->StartRealPlay(1, 0, nullptr, nullptr, &handle));
  ASSERT_TRUE(m_Channels[0]->WaitAccepted(1, 2s));
  // A live message cut over two writes is still shown once, whole.
  const std::vector<uint8_t> live = FakeLocalSdkDevice::Message(1014, 0, Bytes(40, 7), 1, 0);
  // The split is at 25 bytes: the 20-byte header and 5 payload bytes go first, and the other 35
  // follow. The tap must still report a single 1014 of 60 bytes.
  m_Channels[0]->Send(std::vector<uint8_t>(live.begin(), live.begin() + 25));
  m_Channels[0]->Send(std::vector<uint8_t>(live.begin() + 25, live.end()));

  const auto sent = LocalSdkTapDirection::kSent;
  const auto received = LocalSdkTapDirection::kReceived;
  // Lengths are the 20-byte header plus payload; the 1002 reply carries 172 payload bytes. Each
  // entry is polled on its own, so the list order is not checked.
  const struct {
    const char* socket;
    LocalSdkTapDirection direction;
    uint16_t id;
    size_t len;
  } expected[] = {
      {".localsdk", sent, 1003, 20},           {".localsdk", received, 1004, 20},
      {".localsdk", sent, 1000, 20},           {".localsdk", sent, 1001, 20},
      {".localsdk", received, 1002, 20 + 172}, {".localsdk", sent, 1010, 20},
      {".localsdk", received, 1011, 20},       {".localsdk2", received, 1014, 60},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(std::string(e.socket) + " " + std::to_string(e.id));
    EXPECT_TRUE(Eventually([&] { return m_Tap.Saw(e.socket, e.direction, e.id, e.len); }, 5000));
  }
  // Counting 1014 shows the split live message was reported once and not once per write.
  size_t lives = 0;
  for (const Tapped& t : m_Tap.Seen()) lives += t.id == 1014 ? 1 : 0;
  EXPECT_EQ(1u, lives);

  // Cleared: nothing more is shown.
  LocalSdkSetTap(nullptr, nullptr);
  const size_t before = m_Tap.Seen().size();
  LOCALSDK_DEVICE_INFO_V2 again;
  ASSERT_EQ(0, m_Manager->GetDevInfo(&again));  // served from the cache: nothing sent
  SetReply([](FakeLocalSdkDevice& dev, const FakeLocalSdkDevice::Received& r) {
    if (r.head.MsgId == 1054) dev.Send(FakeLocalSdkDevice::Message(1055, 0, Bytes(68, 1)));
  });
  uint8_t encoder[68];
  // GetVideoEncode makes a 1054/1055 exchange on the wire, which the tap would have recorded if it
  // were still set.
  ASSERT_EQ(0, m_Manager->GetVideoEncode(0, encoder));
  EXPECT_EQ(before, m_Tap.Seen().size());
}

// The name is whatever follows the last '/': the whole string when there is no slash, and empty
// for "/".
TEST(LocalSdkSocketNameTest, TheFileNameOfAPath) {
  const std::pair<const char*, const char*> cases[] = {{"/var/.localsdk", ".localsdk"},
                                                       {"/tmp/x/.localsdkten", ".localsdkten"},
                                                       {".localsdk3", ".localsdk3"},
                                                       {"/", ""}};
  for (const auto& c : cases) EXPECT_STREQ(c.second, LocalSdkSocketName(c.first)) << c.first;
}

}  // namespace
