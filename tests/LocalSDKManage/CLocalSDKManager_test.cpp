// The manager against a fake device application over real Unix sockets.
#include "LocalSDKManage/CLocalSDKManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "LocalSDKManage/LocalSdkGeneration.h"
#include "LocalSdkManagerFixture.h"
#include "LocalSdkTestSupport.h"
#include "support/Eventually.h"
#include "support/FakeLocalSdkDevice.h"

using namespace std::chrono_literals;

namespace {

TEST_F(LocalSdkManagerTest, HandshakeIsRepeatedUntilAnsweredThenHello) {
  // The fake device drops the first two handshakes (1003), so the manager must send at least three
  // before moving on.
  m_HandshakesToIgnore = 2;
  StartManager();
  EXPECT_GE(m_Device->Count(1003), 3u);
  EXPECT_TRUE(m_Device->WaitFor(1000, 1, 2s));
  EXPECT_TRUE(m_Manager->IsReady());
  auto requests = m_Device->Requests();
  // Every request, including each repeated handshake, takes the next value from one sequence
  // counter that starts at 0.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i - 1].head.Sequence + 1, requests[i].head.Sequence);  // one counter, post-incremented
  }
  EXPECT_EQ(0u, requests.front().head.Sequence);
}

TEST_F(LocalSdkManagerTest, StopDuringAnEndlessHandshakeReturns) {
  m_HandshakesToIgnore = 1 << 30;
  m_Device = MakeDevice();
  m_Manager = std::make_unique<CLocalSDKManager>();
  m_Manager->SetDeviceDir(m_Dir);
  m_Manager->SetWaitLimit(50);
  // Start blocks while the handshake goes unanswered, so it runs on its own thread; the 50 ms wait
  // limit keeps each attempt short.
  std::thread starter([this] { m_Manager->Start(); });
  ASSERT_TRUE(m_Device->WaitFor(1003, 2, 5s));
  // Stop must make the blocked Start return, or the join below would hang.
  m_Manager->Stop();
  starter.join();
  EXPECT_FALSE(m_Manager->IsReady());
}

TEST_F(LocalSdkManagerTest, RequestWithoutSocketTimesOutAndTheNextOneConnects) {
  StartManager();
  // Resetting the device removes its socket file. The request cannot connect, prints the failure
  // and leaves the record unchanged.
  m_Device.reset();  // the device application goes away, socket file and all
  uint8_t rec[68];
  std::memset(rec, 0x55, sizeof(rec));
  testing::internal::CaptureStdout();
  EXPECT_EQ(LOCALSDK_ERR_TIMEOUT, m_Manager->GetVideoEncode(0, rec));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("GetVideoEncode Fail")) << out;
  EXPECT_EQ(0x55, rec[0]);

  // A fresh device at the same path is enough: the next request reconnects on its own.
  m_Device = MakeDevice();
  ReplyTo(1054, {FakeLocalSdkDevice::Message(1055, 0, Bytes(68, 0x21))});
  EXPECT_EQ(0, m_Manager->GetVideoEncode(0, rec));
  EXPECT_EQ(0x21, rec[0]);
  EXPECT_EQ(0x21, rec[67]);
}

TEST_F(LocalSdkManagerTest, ResponseSplitOverReadsIsDeliveredWhole) {
  StartManager();
  auto msg = FakeLocalSdkDevice::Message(1055, 0, Bytes(68, 0x33));
  // The answer arrives as 7, 23 and then the remaining bytes, 30 ms apart. The reader must collect
  // all of it before handling the message.
  ReplyTo(1054,
          {std::vector<uint8_t>(msg.begin(), msg.begin() + 7),
           std::vector<uint8_t>(msg.begin() + 7, msg.begin() + 30),
           std::vector<uint8_t>(msg.begin() + 30, msg.end())},
          30ms);
  uint8_t rec[68] = {};
  EXPECT_EQ(0, m_Manager->GetVideoEncode(2, rec));
  EXPECT_EQ(0x33, rec[67]);
  // The channel argument, here 2, travels in the request header's Channel field.
  EXPECT_EQ(2, m_Device->Requests().back().head.Channel);
}

TEST_F(LocalSdkManagerTest, SeveralMessagesInOneReadUnknownIdsSkipped) {
  StartManager();
  std::vector<uint8_t> batch;
  // Three messages in one write. The unknown id is skipped by its length, the 2506 notification
  // does not end the wait, and the 1055 answer does.
  for (auto part : {FakeLocalSdkDevice::Message(4242, 0, Bytes(100, 1)),  // no handler: skipped
                    FakeLocalSdkDevice::Message(2506, 0, Bytes(3, 2)),    // notification, no wait released
                    FakeLocalSdkDevice::Message(1055, 0, Bytes(68, 0x44))}) {
    batch.insert(batch.end(), part.begin(), part.end());
  }
  ReplyTo(1054, {batch});
  uint8_t rec[68] = {};
  EXPECT_EQ(0, m_Manager->GetVideoEncode(0, rec));
  EXPECT_EQ(0x44, rec[0]);
}

TEST_F(LocalSdkManagerTest, MessageThatExactlyFillsTheBuffer) {
  StartManager();
  // A payload of LOCALSDK_MAX_DATA_LEN bytes makes the message exactly LOCALSDK_BUF_LEN long. The
  // 1004 message is sent before it.
  std::vector<uint8_t> name(LOCALSDK_MAX_DATA_LEN, 'n');
  name.back() = 'z';
  auto first = FakeLocalSdkDevice::Message(1004);  // held in front of it
  auto big = FakeLocalSdkDevice::Message(1209, 0, name);
  ASSERT_EQ(static_cast<size_t>(LOCALSDK_BUF_LEN), big.size());
  ReplyTo(1208, {first, big});
  std::vector<char> buf(LOCALSDK_MAX_DATA_LEN + 16, 0);
  EXPECT_EQ(0, m_Manager->GetCamName(1, buf.data(), static_cast<int>(buf.size())));
  EXPECT_EQ('n', buf[0]);
  EXPECT_EQ('z', buf[LOCALSDK_MAX_DATA_LEN - 1]);
  // The byte after the name stays 0.
  EXPECT_EQ(0, buf[LOCALSDK_MAX_DATA_LEN]);
}

TEST_F(LocalSdkManagerTest, CorruptHeaderDiscardsTheReadAndLaterMessagesStillArrive) {
  StartManager();
  auto bad = FakeLocalSdkDevice::Message(1055, 0, Bytes(68, 0x66));
  // Corrupting the first header byte discards the whole read, including the good message appended
  // to it, so the wait times out.
  bad[0] = 0x7F;
  auto good = FakeLocalSdkDevice::Message(1055, 0, Bytes(68, 0x77));
  std::vector<uint8_t> both = bad;
  both.insert(both.end(), good.begin(), good.end());
  ReplyTo(1054, {both});
  uint8_t rec[68] = {};
  EXPECT_EQ(LOCALSDK_ERR_TIMEOUT, m_Manager->GetVideoEncode(0, rec));
  EXPECT_EQ(0, rec[0]);
  // The same good message, sent in a separate write, is delivered normally.
  ReplyTo(1054, {good});
  EXPECT_EQ(0, m_Manager->GetVideoEncode(0, rec));
  EXPECT_EQ(0x77, rec[0]);
}

TEST_F(LocalSdkManagerTest, ResultAndSizeMismatchLeaveTheRecordUntouched) {
  StartManager();
  uint8_t rec[68];
  std::memset(rec, 0x5A, sizeof(rec));
  // A 69-byte answer to a 68-byte record returns LOCALSDK_ERR_SIZE2. The device's -3 result is
  // returned as is. Neither answer writes the record.
  ReplyTo(1054, {FakeLocalSdkDevice::Message(1055, 0, Bytes(69, 1))});
  EXPECT_EQ(LOCALSDK_ERR_SIZE2, m_Manager->GetVideoEncode(0, rec));
  ReplyTo(1054, {FakeLocalSdkDevice::Message(1055, -3, Bytes(68, 1))});
  EXPECT_EQ(-3, m_Manager->GetVideoEncode(0, rec));
  for (uint8_t b : rec) ASSERT_EQ(0x5A, b);
  size_t before = m_Device->Count(1054);
  // A null record and channel 256 are refused before anything is sent. The 50 ms sleep gives any
  // stray send time to show up in the count.
  EXPECT_EQ(LOCALSDK_ERR_ARG, m_Manager->GetVideoEncode(0, nullptr));
  EXPECT_EQ(LOCALSDK_ERR_ARG, m_Manager->GetVideoEncode(256, rec));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(before, m_Device->Count(1054));  // argument errors send nothing
}

TEST_F(LocalSdkManagerTest, NotificationWhileWaitingRunsItsCallbackAndLeavesTheWaitAlone) {
  StartManager();
  static std::atomic<int> seen{0};
  seen = 0;
  // The lambda captures nothing so it can be passed as a plain function, which is why the counter
  // it updates is static.
  m_Manager->RS485CommStart([](const void* data, int len, int channel) {
    if (len == 5 && channel == 3 && static_cast<const uint8_t*>(data)[0] == 9) ++seen;
  });
  // The 1092 notification carries result -21 and channel 3. It runs the callback with 5 bytes on
  // channel 3, but the waiting request still ends with its own answer's result.
  ReplyTo(1054, {FakeLocalSdkDevice::Message(1092, -21, Bytes(5, 9), 3),
                 FakeLocalSdkDevice::Message(1055, 0, Bytes(68, 0x55))});
  uint8_t rec[68] = {};
  EXPECT_EQ(0, m_Manager->GetVideoEncode(0, rec));  // not the notification's -21
  EXPECT_EQ(1, seen.load());
  EXPECT_EQ(0x55, rec[0]);
  EXPECT_EQ(0x55, rec[67]);
}

TEST_F(LocalSdkManagerTest, LateAnswerNeverReachesAReturnedCallersRecord) {
  StartManager();
  // An empty reply handler keeps the device silent, so this request times out.
  SetReply({});  // withhold the answer
  auto rec = std::make_unique<uint8_t[]>(68);
  std::memset(rec.get(), 0x10, 68);
  EXPECT_EQ(LOCALSDK_ERR_TIMEOUT, m_Manager->GetVideoEncode(0, rec.get()));
  // The late 1055 must not satisfy the later 1064 request, and must not write into the record of
  // the caller that already returned.
  m_Device->Send(FakeLocalSdkDevice::Message(1055, 0, Bytes(68, 0xEE)));  // arrives after the caller left
  ReplyTo(1064, {FakeLocalSdkDevice::Message(1065, 0, Bytes(16, 0x01))});
  uint8_t state[16] = {};
  // The late 1055 is nobody's answer: the next request gets its own.
  EXPECT_EQ(0, m_Manager->GetNetState(state));
  EXPECT_EQ(0x01, state[15]);
  for (int i = 0; i < 68; ++i) ASSERT_EQ(0x10, rec[i]);
}

TEST_F(LocalSdkManagerTest, SerialReadCopiesNoMoreThanAsked) {
  StartManager();
  std::vector<uint8_t> payload(201, 0xAA);
  // The first payload byte is the length the device claims, and 200 bytes follow it.
  payload[0] = 200;  // the device claims 200 bytes
  ReplyTo(1086, {FakeLocalSdkDevice::Message(1087, 0, payload)});
  uint8_t buf[8];
  std::memset(buf, 0, sizeof(buf));
  // Asking for 4 copies exactly 4, leaves buf[4] at 0, and the request's single payload byte
  // carries the asked length.
  EXPECT_EQ(4, m_Manager->RS232Read(buf, 4));
  EXPECT_EQ(0xAA, buf[3]);
  EXPECT_EQ(0, buf[4]);
  auto req = m_Device->Requests().back();
  ASSERT_EQ(1u, req.payload.size());
  EXPECT_EQ(4, req.payload[0]);
  // A length byte larger than the answer is cut to the answer.
  payload = {50, 1, 2, 3};
  ReplyTo(1086, {FakeLocalSdkDevice::Message(1087, 0, payload)});
  EXPECT_EQ(3, m_Manager->RS232Read(buf, 8));
}

TEST_F(LocalSdkManagerTest, DeviceInformationBothLayoutsAndTheGenerationSwitch) {
  // After the first GetDevInfo the generation switches to 1 and the live sink is started once,
  // with 6 channels.
  StartManager(6, 64);
  LOCALSDK_DEVICE_INFO_V2 info;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, m_Manager->GetDevInfo(&info));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("\n=========m_DevInfo.maxchnum[64]==========\n"));
  EXPECT_EQ("CAM-0001", LocalSdkDeviceId(info));
  EXPECT_EQ(6, info.VideoChnNum);
  EXPECT_EQ(1, g_LocalVersions.load());
  EXPECT_EQ(std::vector<int>{6}, m_Live.Starts());
  // The second call is answered from the cache: no second 1001 is sent and no second live start
  // happens.
  EXPECT_EQ(0, m_Manager->GetDevInfo(&info));  // served from the cache
  EXPECT_EQ(1u, m_Device->Count(1001));
  EXPECT_EQ(std::vector<int>{6}, m_Live.Starts());
  EXPECT_EQ(LOCALSDK_ERR_ARG, m_Manager->GetDevInfo(nullptr));
}

TEST_F(LocalSdkManagerTest, OlderDeviceInformationLayoutAndWrongSize) {
  // This fake answers the handshake itself. Its first 1001 answer is 150 bytes long, which gives
  // LOCALSDK_ERR_SIZE; its second uses the older layout.
  m_Device = std::make_unique<FakeLocalSdkDevice>(CtrlPath(), [](FakeLocalSdkDevice& dev, const auto& r) {
    static int asked = 0;
    if (r.head.MsgId == 1003) dev.Send(FakeLocalSdkDevice::Message(1004));
    if (r.head.MsgId != 1001) return;
    if (asked++ == 0) {
      dev.Send(FakeLocalSdkDevice::Message(1002, 0, Bytes(150, 1)));
    } else {
      dev.Send(FakeLocalSdkDevice::Message(1002, 0, DevInfoPayload(3, 32, "OLD-DEVICE", true)));
    }
  });
  m_Manager = std::make_unique<CLocalSDKManager>();
  m_Manager->SetDeviceDir(m_Dir);
  m_Manager->SetWaitLimit(kWaitLimitMs);
  ASSERT_EQ(1, m_Manager->Start());
  LOCALSDK_DEVICE_INFO_V2 info;
  EXPECT_EQ(LOCALSDK_ERR_SIZE, m_Manager->GetDevInfo(&info));
  EXPECT_EQ(0, info.VideoChnNum);  // nothing cached: the next call asks again
  EXPECT_EQ(0, m_Manager->GetDevInfo(&info));
  EXPECT_EQ("OLD-DEVICE", LocalSdkDeviceId(info));
  EXPECT_EQ(3, info.VideoChnNum);
  // The older layout leaves the generation at 0.
  EXPECT_EQ(0, g_LocalVersions.load());
}

TEST_F(LocalSdkManagerTest, StartRealPlayPathsStreamsAndSecondStart) {
  StartManager(10);
  LOCALSDK_DEVICE_INFO_V2 info;
  ASSERT_EQ(0, m_Manager->GetDevInfo(&info));
  // Fake sockets for channels 0 and 9, at the paths the manager connects to; WaitAccepted below
  // confirms each connection.
  m_Channels.push_back(std::make_unique<FakeLocalSdkDevice>(m_Dir + "/.localsdk1"));
  m_Channels.push_back(std::make_unique<FakeLocalSdkDevice>(m_Dir + "/.localsdkten"));
  // Stream starts (1010) and stops (1012) are each acknowledged with their id + 1.
  SetReply([](FakeLocalSdkDevice& dev, const FakeLocalSdkDevice::Received& r) {
    if (r.head.MsgId == 1010 || r.head.MsgId == 1012) {
      dev.Send(FakeLocalSdkDevice::Message(static_cast<uint16_t>(r.head.MsgId + 1)));
    }
  });
  RealPlayHandle h0 = REALPLAY_NO_HANDLE, h9 = REALPLAY_NO_HANDLE, again = REALPLAY_NO_HANDLE;
  EXPECT_EQ(0, m_Manager->StartRealPlay(0, 0, nullptr, nullptr, &h0));
  EXPECT_TRUE(m_Channels[0]->WaitAccepted(1, 2s));
  EXPECT_EQ(0, m_Manager->StartRealPlay(9, 1, nullptr, nullptr, &h9));
  EXPECT_TRUE(m_Channels[1]->WaitAccepted(1, 2s));
  // The handle keeps both the channel and the stream, as built by RecordingLiveSink::Handle(9, 1).
  EXPECT_EQ(RecordingLiveSink::Handle(9, 1), h9);  // handles keep every bit
  auto starts = m_Device->Requests();
  std::vector<std::pair<int, int>> sent;
  for (const auto& r : starts) {
    if (r.head.MsgId == 1010) sent.emplace_back(r.head.Channel, r.head.Stream);
  }
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}, {9, 1}}), sent);

  // A second start of channel 0, stream 0 attaches to the same handle and sends no new 1010.
  EXPECT_EQ(0, m_Manager->StartRealPlay(0, 0, nullptr, nullptr, &again));  // attaches, sends nothing
  EXPECT_EQ(h0, again);
  EXPECT_EQ(2u, m_Device->Count(1010));
  // Streams 2 and 5 and channels -1, 10 (the channel count), 64 and 1000 are all refused. The
  // handle stays REALPLAY_NO_HANDLE and nothing is sent.
  for (auto bad : {std::make_pair(0, 5), std::make_pair(0, 2), std::make_pair(-1, 0), std::make_pair(10, 0),
                   std::make_pair(64, 0), std::make_pair(1000, 0)}) {
    RealPlayHandle h = REALPLAY_NO_HANDLE;
    EXPECT_EQ(LOCALSDK_ERR_ARG, m_Manager->StartRealPlay(bad.first, bad.second, nullptr, nullptr, &h));
    EXPECT_EQ(REALPLAY_NO_HANDLE, h);
  }
  EXPECT_EQ(2u, m_Device->Count(1010));

  // Live data on the channel socket reaches the sink; a stream without a slot does not.
  m_Channels[0]->Send(FakeLocalSdkDevice::Message(1014, 0, Bytes(40, 7), 0, 0));
  m_Channels[0]->Send(FakeLocalSdkDevice::Message(1014, 0, Bytes(40, 8), 0, 3));
  m_Channels[0]->Send(FakeLocalSdkDevice::Message(1014, 0, Bytes(10, 9), 0, 1));
  // Frames on streams 0 and 1 are inserted; the stream 3 frame is not. Each inserted block is 20
  // bytes longer than its payload (40 → 60, 10 → 30).
  for (int i = 0; i < 100 && m_Live.Inserted().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto inserted = m_Live.Inserted();
  ASSERT_EQ(2u, inserted.size());
  EXPECT_EQ(60u, inserted[0].size());
  EXPECT_EQ(30u, inserted[1].size());

  // Stopping: the second consumer leaves silently, the last one stops the device stream.
  EXPECT_EQ(0, m_Manager->StopRealPlay(h0, nullptr, nullptr));
  EXPECT_EQ(0u, m_Device->Count(1012));
  EXPECT_EQ(0, m_Manager->StopRealPlay(h0, nullptr, nullptr));
  ASSERT_EQ(1u, m_Device->Count(1012));
  EXPECT_EQ(0, m_Device->Requests().back().head.Channel);
}

// A stream asked for while its channel's socket is missing (the device
// application restarting) or while the device does not answer the start is
// kept open, and the restart worker starts it once the device can: a camera
// created at the wrong moment must not stay without video for good.
TEST_F(LocalSdkManagerTest, StartRealPlayThatCannotStartNowStartsOnceTheDeviceCan) {
  StartManager(4);
  LOCALSDK_DEVICE_INFO_V2 info;
  ASSERT_EQ(0, m_Manager->GetDevInfo(&info));
  std::atomic<bool> answerStarts{false};
  // Start requests are answered only once answerStarts is set.
  SetReply([&answerStarts](FakeLocalSdkDevice& dev, const FakeLocalSdkDevice::Received& r) {
    if (r.head.MsgId == 1010 && answerStarts) dev.Send(FakeLocalSdkDevice::Message(1011));
  });

  // No socket for channel 1: nothing is sent now, the consumer has its handle.
  RealPlayHandle h1 = REALPLAY_NO_HANDLE;
  testing::internal::CaptureStdout();
  // Channel 1 has no socket. The call still returns 0 and a handle, prints the notice and sends
  // nothing.
  EXPECT_EQ(0, m_Manager->StartRealPlay(1, 0, nullptr, nullptr, &h1));
  EXPECT_EQ("LocalSDK: channel 1 not reachable, its live stream starts when it is\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(RecordingLiveSink::Handle(1, 0), h1);
  EXPECT_EQ(0u, m_Device->Count(1010));

  // Channel 0 is reachable but its start is not answered: -1005, kept open.
  m_Channels.push_back(std::make_unique<FakeLocalSdkDevice>(m_Dir + "/.localsdk1"));
  RealPlayHandle h0 = REALPLAY_NO_HANDLE;
  EXPECT_EQ(LOCALSDK_ERR_TIMEOUT, m_Manager->StartRealPlay(0, 1, nullptr, nullptr, &h0));
  EXPECT_EQ(RecordingLiveSink::Handle(0, 1), h0);
  EXPECT_EQ(1u, m_Device->Count(1010));

  // The device answers again and channel 1's socket appears: channel 1's
  // socket is connected and its stream asked for; once every stream has been
  // answered the retries end.
  answerStarts = true;
  m_Channels.push_back(std::make_unique<FakeLocalSdkDevice>(m_Dir + "/.localsdk2"));
  auto asked = [this](int channel, int stream) {
    for (const auto& r : m_Device->Requests()) {
      if (r.head.MsgId == 1010 && r.head.Channel == channel && r.head.Stream == stream) return true;
    }
    return false;
  };
  // Eventually allows up to 10000 ms for the restart worker to ask for channel 1, stream 0.
  ASSERT_TRUE(Eventually([&] { return asked(1, 0); }, 10000));
  EXPECT_TRUE(m_Channels[1]->WaitAccepted(1, 2s));
  // After two seconds to settle, the 1010 count stays the same for two more seconds: once every
  // stream has been answered, no more starts are sent.
  std::this_thread::sleep_for(2s);
  const size_t settled = m_Device->Count(1010);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(settled, m_Device->Count(1010));
}

TEST_F(LocalSdkManagerTest, DeviceQueryIsAnsweredWithTheCallbacksText) {
  StartManager();
  m_Manager->SetDevQueryCallback(
      [](char* text, int size, void*) {
        // The callback fills the whole buffer with 'q'. The 16384-byte reply must still end in 0,
        // so the manager terminates it.
        std::memset(text, 'q', static_cast<size_t>(size));  // no terminator of its own
        return 0;
      },
      nullptr);
  m_Device->Send(FakeLocalSdkDevice::Message(1152));
  ASSERT_TRUE(m_Device->WaitFor(1153, 1, 2s));
  auto reply = m_Device->Requests().back();
  ASSERT_EQ(16384u, reply.payload.size());
  EXPECT_EQ(0, reply.payload.back());
}

TEST_F(LocalSdkManagerTest, VersionText) {
  m_Manager = std::make_unique<CLocalSDKManager>();
  char small[31];
  // Buffers shorter than 32 bytes are refused.
  EXPECT_EQ(LOCALSDK_ERR_ARG, m_Manager->GetVersion(small, sizeof(small)));
  char buf[32];
  ASSERT_EQ(0, m_Manager->GetVersion(buf, sizeof(buf)));
  std::string text(buf);
  ASSERT_EQ(28u, text.size()) << text;
  EXPECT_EQ("V1.0.0.1 ", text.substr(0, 9));
  EXPECT_EQ('-', text[13]);
  EXPECT_EQ('-', text[16]);
  EXPECT_EQ(' ', text[19]);
  EXPECT_EQ(':', text[22]);
}

TEST_F(LocalSdkManagerTest, RtspUrlAndSnapshot) {
  StartManager();
  LOCALSDK_DEVICE_INFO_V2 info;
  ASSERT_EQ(0, m_Manager->GetDevInfo(&info));
  std::string jpeg = m_Dir + "/tmp.jpg";
  SetReply([jpeg](FakeLocalSdkDevice& dev, const FakeLocalSdkDevice::Received& r) {
    if (r.head.MsgId == 1200) {
      std::vector<uint8_t> net(144, 0);
      // Bytes 64 to 67 of the 144-byte 1201 answer hold the address that appears in the URL.
      net[64] = 192, net[65] = 168, net[66] = 1, net[67] = 10;
      dev.Send(FakeLocalSdkDevice::Message(1201, 0, net));
    } else if (r.head.MsgId == 2690) {
      std::vector<uint8_t> pw(32, 'p');  // a full field: copied up to its end, terminated
      dev.Send(FakeLocalSdkDevice::Message(2691, 0, pw));
    } else if (r.head.MsgId == 1154) {
      // The 1154 request carries a file path; the fake writes 8 bytes of picture data there before
      // answering.
      FILE* f = fopen(reinterpret_cast<const char*>(r.payload.data()), "wb");
      fwrite("JPEGDATA", 1, 8, f);
      fclose(f);
      dev.Send(FakeLocalSdkDevice::Message(1155));
    }
  });
  char url[256];
  ASSERT_EQ(0, m_Manager->GetRtspUrl(1, 0, url, sizeof(url)));
  // The full 32-byte password field appears in the URL in full.
  EXPECT_EQ("rtsp://192.168.1.10/user=admin_password=" + std::string(32, 'p') +
                "_channel=1_stream=0.sdp?real_stream",
            std::string(url));
  for (const auto& r : m_Device->Requests()) {
    if (r.head.MsgId != 2690) continue;
    ASSERT_EQ(32u, r.payload.size());
    EXPECT_STREQ("admin", reinterpret_cast<const char*>(r.payload.data()));
  }
  char pic[16];
  int len = 0;
  ASSERT_EQ(0, m_Manager->CatchJPGPic(0, pic, sizeof(pic), &len));
  EXPECT_EQ(8, len);
  EXPECT_EQ(0, std::memcmp(pic, "JPEGDATA", 8));
  // A 7-byte buffer cannot hold the 8-byte picture, which gives LOCALSDK_ERR_FILE.
  EXPECT_EQ(LOCALSDK_ERR_FILE, m_Manager->CatchJPGPic(0, pic, 7, &len));
  // Channel 4 is refused with LOCALSDK_ERR_ARG for the device information read earlier in this
  // test.
  EXPECT_EQ(LOCALSDK_ERR_ARG, m_Manager->CatchJPGPic(4, pic, sizeof(pic), &len));
}

}  // namespace
