// The manager under test against a scriptable fake device application over a
// real Unix socket in a temp directory: the device answers the handshake and
// the device information itself and hands every other request to the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSDKManage/LocalSdkGeneration.h"
#include "LocalSdkTestSupport.h"
#include "support/FakeLocalSdkDevice.h"

inline constexpr int kWaitLimitMs = 300;

class LocalSdkManagerTest : public ::testing::Test {
 protected:
  using Reply = std::function<void(FakeLocalSdkDevice&, const FakeLocalSdkDevice::Received&)>;

  void SetUp() override {
    m_Dir = MakeTempDir();
    g_LocalVersions = 0;
    LocalSdkBindLiveStreamSink(&m_Live);
  }
  void TearDown() override {
    m_Manager.reset();
    m_Channels.clear();
    m_Device.reset();
    LocalSdkBindLiveStreamSink(nullptr);
    g_LocalVersions = 0;
    RemoveDir(m_Dir);
  }

  std::string CtrlPath() const { return m_Dir + "/.localsdk"; }

  // A device that answers the handshake and the device information, and hands
  // every other request to the test's reply (if any).
  std::unique_ptr<FakeLocalSdkDevice> MakeDevice(int channels = 4, int maxchnum = 32) {
    return std::make_unique<FakeLocalSdkDevice>(
        CtrlPath(),
        [this, channels, maxchnum](FakeLocalSdkDevice& dev, const FakeLocalSdkDevice::Received& r) {
          if (r.head.MsgId == 1003) {
            if (m_HandshakesToIgnore > 0) {
              --m_HandshakesToIgnore;
              return;
            }
            dev.Send(FakeLocalSdkDevice::Message(1004));
          } else if (r.head.MsgId == 1001) {
            dev.Send(FakeLocalSdkDevice::Message(1002, 0, DevInfoPayload(channels, maxchnum, "CAM-0001")));
          } else {
            std::lock_guard<std::mutex> lock(m_ReplyMutex);
            if (m_Reply) m_Reply(dev, r);
          }
        });
  }

  void StartManager(int channels = 4, int maxchnum = 32) {
    m_Device = MakeDevice(channels, maxchnum);
    ASSERT_TRUE(m_Device->listening());
    m_Manager = std::make_unique<CLocalSDKManager>();
    m_Manager->SetDeviceDir(m_Dir);
    m_Manager->SetWaitLimit(kWaitLimitMs);
    ASSERT_EQ(1, m_Manager->Start());
  }

  void SetReply(Reply reply) {
    std::lock_guard<std::mutex> lock(m_ReplyMutex);
    m_Reply = std::move(reply);
  }

  // Replies to request id with the given bytes (possibly several messages or pieces).
  void ReplyTo(uint16_t id, std::vector<std::vector<uint8_t>> writes,
               std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    SetReply([id, writes, gap](FakeLocalSdkDevice& dev, const FakeLocalSdkDevice::Received& r) {
      if (r.head.MsgId != id) return;
      for (const auto& w : writes) {
        dev.Send(w);
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
      }
    });
  }

  static std::vector<uint8_t> Bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

  std::string m_Dir;
  RecordingLiveSink m_Live;
  std::unique_ptr<FakeLocalSdkDevice> m_Device;
  std::vector<std::unique_ptr<FakeLocalSdkDevice>> m_Channels;
  std::unique_ptr<CLocalSDKManager> m_Manager;
  std::atomic<int> m_HandshakesToIgnore{0};
  std::mutex m_ReplyMutex;
  Reply m_Reply;
};
