#include "platform/TcpClient.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlatformMediaCases.h"
#include "platform/PlatformMsg.h"
#include "platform/PlatformPacket.h"
#include "support/Eventually.h"
#include "support/LoopbackServer.h"

namespace {

using namespace platform_test;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Packet(const std::string& payload) {
  std::vector<uint8_t> out(4);
  pp::WriteLe32(out.data(), static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// This thread's voluntary context switches: a wait for a send buffer sleeps
// at least once, while preemption on a busy machine is not counted here.
long VoluntarySleeps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

struct Received {
  CTcpClient* client = nullptr;
  std::vector<std::string> packets;
  size_t closeAfter = 0;  // close the connection from inside this callback (1-based); 0: never
};

void Record(const char* data, int32_t len, void* ctx) {
  Received* rx = static_cast<Received*>(ctx);
  rx->packets.emplace_back(data, static_cast<size_t>(len));
  if (rx->closeAfter != 0 && rx->packets.size() == rx->closeAfter) rx->client->Close();
}

class TcpClientTest : public ::testing::Test {
 protected:
  void Open(uint32_t bufSize = 30720, uint32_t bufCount = 3) {
    rx.client = &client;
    client.Init(bufSize, bufCount, &Record, &rx);
    ASSERT_NE(0, server.Port());
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5));
    ASSERT_TRUE(server.Accept());
  }

  // Serves reads until n packets arrived or the connection closed (bounded).
  void ReadUntil(size_t n) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (rx.packets.size() < n && client.IsConnect() && Clock::now() < deadline) client.ProcessRead(100000);
  }

  // Writes until nothing is queued (bounded).
  void Flush() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (client.HasPendingSend() && client.IsConnect() && Clock::now() < deadline)
      client.ProcessWrite(100000);
  }

  std::vector<uint8_t> ServerRead(size_t n) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(server.ReadExact(n, &bytes));
    return bytes;
  }

  LoopbackServer server;
  CTcpClient client;
  Received rx;
};

// ---- Connecting -------------------------------------------------------------------

TEST_F(TcpClientTest, ConnectsByAddressAndByName) {
  client.Init(256, 1, &Record, &rx);
  EXPECT_FALSE(client.IsConnect());
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5));
  EXPECT_TRUE(client.IsConnect());
  ASSERT_TRUE(server.Accept());
  client.Close();
  EXPECT_FALSE(client.IsConnect());
  EXPECT_TRUE(server.WaitPeerClosed());
  client.Close();  // twice is harmless

  ASSERT_TRUE(client.Connect("localhost", server.Port(), 5));
  ASSERT_TRUE(server.Accept());
  // Connecting again drops the first connection rather than leaking it.
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5));
  EXPECT_TRUE(server.WaitPeerClosed());
}

TEST_F(TcpClientTest, ConnectFailsAtOnceWhenNothingListensOrTheNameIsBad) {
  client.Init(256, 1, &Record, &rx);
  struct Case {
    const char* name;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"Refused", "127.0.0.1", LoopbackServer::UnusedPort()},
      {"NameDoesNotResolve", "bad..name", server.Port()},
      {"NoName", "", server.Port()},
      {"NullHost", nullptr, server.Port()},
      {"PortZero", "127.0.0.1", 0},
      {"PortTooLarge", "127.0.0.1", 65536 + server.Port()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client.Connect(c.host, c.port, 10));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(client.IsConnect());
    // Well inside the 10 s time-out: the caller moves on to its next host.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    if (std::string(c.name) == "NameDoesNotResolve") {
      EXPECT_EQ(0u, err.find("getaddrinfo: ")) << err;
    }
  }
  // Still usable afterwards.
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5));
}

// ---- Receiving ---------------------------------------------------------------------

TEST_F(TcpClientTest, TextPacketPayloadReachesTheCallback) {
  Open();
  const std::string text = BuildMessage(PlatformMsg{1, {{"status", "1"}}});
  std::vector<uint8_t> wire(text.size() + 6);
  ASSERT_EQ(wire.size(), pp::EncodeTextPacket(wire.data(), wire.size(), text.data(), text.size()));
  ASSERT_TRUE(server.Send(wire));
  ReadUntil(1);
  ASSERT_EQ(1u, rx.packets.size());
  const std::string& payload = rx.packets[0];
  ASSERT_EQ(text.size() + 2, payload.size());
  EXPECT_EQ('0', payload.front());
  EXPECT_EQ('\0', payload.back());
  const PlatformMsg msg = ParseMessage(payload.data() + 1, payload.size() - 1);
  EXPECT_EQ(1, msg.msgType);
  EXPECT_EQ("1", msg.params.at("status"));
}

TEST_F(TcpClientTest, TwoPacketsInOneReadGiveTwoCalls) {
  Open();
  ASSERT_TRUE(server.Send(Join({Packet("0one"), Packet("0two")})));
  EXPECT_EQ(1, client.ProcessRead(2000000));
  EXPECT_EQ((std::vector<std::string>{"0one", "0two"}), rx.packets);
}

TEST_F(TcpClientTest, PacketOverThreeReadsGivesOneCallAfterTheThird) {
  Open();
  const std::vector<uint8_t> wire = Packet("0split-over-three-reads");
  const size_t cuts[] = {2, 9, wire.size()};
  size_t from = 0;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(server.Send(wire.data() + from, cuts[i] - from));
    from = cuts[i];
    EXPECT_EQ(1, client.ProcessRead(2000000));
    EXPECT_EQ(i == 2 ? 1u : 0u, rx.packets.size()) << "after read " << i + 1;
  }
  EXPECT_EQ("0split-over-three-reads", rx.packets.at(0));
}

TEST_F(TcpClientTest, StreamSplitAtEveryByteIsCutTheSame) {
  Open();
  const std::vector<std::string> want = {"0first", "", "V\x01\x02", "0last"};
  std::vector<uint8_t> stream;
  for (const std::string& p : want) {
    const std::vector<uint8_t> packet = Packet(p);
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  for (size_t split = 1; split < stream.size(); ++split) {
    SCOPED_TRACE(split);
    rx.packets.clear();
    ASSERT_TRUE(server.Send(stream.data(), split));
    client.ProcessRead(2000000);
    ASSERT_TRUE(server.Send(stream.data() + split, stream.size() - split));
    ReadUntil(want.size());
    ASSERT_EQ(want, rx.packets);
  }
}

TEST_F(TcpClientTest, LargestPacketFillsTheReceiveBufferExactly) {
  Open();
  std::string big(pp::kMaxPayload, 'x');
  big[0] = 'V';
  big.back() = 'z';
  ASSERT_TRUE(server.Send(Join({Packet(big), Packet("0after")})));
  ReadUntil(2);
  ASSERT_TRUE(client.IsConnect());
  ASSERT_EQ(2u, rx.packets.size());
  EXPECT_EQ(big, rx.packets[0]);
  EXPECT_EQ("0after", rx.packets[1]);
}

TEST_F(TcpClientTest, LengthAboveTheLimitClosesTheConnection) {
  Open();
  std::vector<uint8_t> word(4);
  pp::WriteLe32(word.data(), pp::kMaxPayload + 1);
  ASSERT_TRUE(server.Send(Join({Packet("0before"), word, Packet("0never")})));
  ReadUntil(3);
  EXPECT_FALSE(client.IsConnect());
  EXPECT_EQ(std::vector<std::string>{"0before"}, rx.packets);
  EXPECT_TRUE(server.WaitPeerClosed());
  EXPECT_EQ(0, client.ProcessRead(0));
}

TEST_F(TcpClientTest, CallbackThatClosesEndsTheCut) {
  Open();
  rx.closeAfter = 1;
  ASSERT_TRUE(server.Send(Join({Packet("0refused"), Packet("0dropped"), Packet("0dropped too")})));
  EXPECT_EQ(0, client.ProcessRead(2000000));
  EXPECT_FALSE(client.IsConnect());
  EXPECT_EQ(std::vector<std::string>{"0refused"}, rx.packets);

  // The next connection starts with an empty receive buffer.
  rx.closeAfter = 0;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5));
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Send(Packet("0fresh")));
  ReadUntil(2);
  EXPECT_EQ((std::vector<std::string>{"0refused", "0fresh"}), rx.packets);
}

TEST_F(TcpClientTest, PeerCloseClosesTheClient) {
  Open();
  server.CloseConn();
  ReadUntil(1);
  EXPECT_FALSE(client.IsConnect());
  EXPECT_EQ(0, client.ProcessRead(0));
  EXPECT_EQ(0, client.ProcessWrite(0));
}

TEST_F(TcpClientTest, CallbackMayReplyOnTheSameClient) {
  Open();
  struct Echo {
    CTcpClient* client;
    int calls = 0;
  } echo{&client};
  client.Init(
      30720, 3,
      [](const char* data, int32_t len, void* ctx) {
        Echo* e = static_cast<Echo*>(ctx);
        ++e->calls;
        e->client->SendString(std::string(data + 1, static_cast<size_t>(len) - 2) + "!");
      },
      &echo);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5));
  ASSERT_TRUE(server.Accept());
  std::vector<uint8_t> wire(8);
  ASSERT_EQ(8u, pp::EncodeTextPacket(wire.data(), wire.size(), "hi", 2));
  ASSERT_TRUE(server.Send(wire));
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (echo.calls == 0 && Clock::now() < deadline) client.ProcessRead(100000);
  Flush();
  EXPECT_EQ(Hex("05000000 30 686921 00"), ServerRead(9));
}

// ---- Sending --------------------------------------------------------------------------

TEST_F(TcpClientTest, SendStringWritesOneTextPacket) {
  Open();
  ASSERT_EQ(1, client.SendString("{\"a\":\"1\"}"));
  EXPECT_TRUE(client.HasPendingSend());
  Flush();
  EXPECT_FALSE(client.HasPendingSend());
  EXPECT_EQ(Hex("0B000000 30 7B2261223A2231227D 00"), ServerRead(15));
}

TEST_F(TcpClientTest, TextMustFitTheBufferWithItsFraming) {
  Open(256, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, client.SendString(std::string(251, 'x')));  // 257 bytes needed
  std::fflush(stdout);
  EXPECT_EQ("GetWriteBuffer is null  mean no packet! now size 256 ! need size 257  m_FreeBufListsize = 1 \n",
            testing::internal::GetCapturedStdout());
  EXPECT_TRUE(client.IsConnect());
  ASSERT_EQ(1, client.SendString(std::string(250, 'y')));
  Flush();
  const std::vector<uint8_t> wire = ServerRead(256);
  EXPECT_EQ(252u, pp::ReadLe32(wire.data()));
  EXPECT_EQ('0', wire[4]);
  EXPECT_EQ('y', wire[254]);
  EXPECT_EQ(0, wire[255]);
}

TEST_F(TcpClientTest, OneBufferIsFreeAgainOnlyOnceWritten) {
  Open(256, 1);
  ASSERT_EQ(1, client.SendString("first"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, client.SendString("second"));
  std::fflush(stdout);
  EXPECT_EQ("GetWriteBuffer is null  mean no packet! now size 256 ! need size 12  m_FreeBufListsize = 0 \n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(1, client.ProcessWrite(1000000));
  ASSERT_EQ(1, client.SendString("third"));
  Flush();
  const std::vector<uint8_t> wire = ServerRead(22);
  EXPECT_EQ(Join({Packet(std::string("0first") + '\0'), Packet(std::string("0third") + '\0')}), wire);
}

// A video sender short of buffers waits, bounded, for the writer to give one
// back, and takes it as soon as it is back; with none coming it gives up
// after the old bound, and frames go again once the writer has sent.
TEST_F(TcpClientTest, VideoWaitsBoundedForAFreedBuffer) {
  Open(256, 1);
  const std::vector<uint8_t> media(32, 0x44);
  ASSERT_EQ(1, client.SendString("first"));  // the only buffer
  testing::internal::CaptureStdout();
  // The writer frees the buffer while a sender waits for it.
  std::atomic<int> queued{-1};
  std::thread sender([&] { queued = client.SendVideoFrame(16, 16, 1, 25, true, media.data(), 32, 0); });
  EXPECT_EQ(1, client.ProcessWrite(1000000));
  sender.join();
  EXPECT_EQ(1, queued.load());
  Flush();
  const std::vector<uint8_t> wire = ServerRead(11 + pp::kVideoHeaderSize + 32);
  EXPECT_EQ(Packet(std::string("0first") + '\0'), std::vector<uint8_t>(wire.begin(), wire.begin() + 11));
  EXPECT_EQ(0x44, wire.back());

  // Nobody frees it: the old bound is kept, then the sender gives up.
  ASSERT_EQ(1, client.SendString("second"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, client.SendVideoFrame(16, 16, 2, 25, true, media.data(), 32, 0));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(14));
  EXPECT_LT(waited, std::chrono::seconds(2));
  // The peer has not taken anything since: the next frame is dropped too.
  EXPECT_EQ(0, client.SendVideoFrame(16, 16, 3, 25, true, media.data(), 32, 0));
  EXPECT_EQ(1, client.ProcessWrite(1000000));
  EXPECT_EQ(1, client.SendVideoFrame(16, 16, 4, 25, true, media.data(), 32, 0));
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(client.IsConnect());
}

// Only live video waits for a send buffer, and only live frames decide
// whether the next one waits: a recorded or audio frame short of a buffer is
// dropped at once, and neither its drop nor its success changes that.
TEST_F(TcpClientTest, OnlyLiveVideoWaitsForABuffer) {
  struct Case {
    const char* name;
    int (*send)(CTcpClient& client, const uint8_t* media, int len);
  };
  const Case cases[] = {
      {"Recorded", [](CTcpClient& c, const uint8_t* m,
                      int n) { return c.SendPlayFrame(16, 16, 1, 25, true, m, n, 0, 13, 1, 1, 0, 0, 0); }},
      {"Audio",
       [](CTcpClient& c, const uint8_t* m, int n) { return c.SendAudioFrame(1, m, n, 8000, 16, 1, 0); }},
  };
  const std::vector<uint8_t> media(32, 0x44);
  auto live = [&] { return client.SendVideoFrame(16, 16, 1, 25, true, media.data(), 32, 0); };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.Close();
    Open(256, 1);
    ASSERT_EQ(1, client.SendString("hold"));  // the only buffer, and the owner does not write

    // Dropped at once: twenty waits would sleep at least twenty times.
    long before = VoluntarySleeps();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(0, c.send(client, media.data(), 32));
    EXPECT_LT(VoluntarySleeps() - before, 10);

    // Those drops did not stall live video: its next frame still waits.
    const auto t0 = Clock::now();
    EXPECT_EQ(0, live());
    EXPECT_GE(Clock::now() - t0, CTcpClient::kVideoBufferWait);

    // Live video is stalled now. This kind getting a buffer does not end the
    // stall: the live frame after it is dropped without waiting, every time.
    long liveSleeps = 0;
    for (int round = 0; round < 10; ++round) {
      ASSERT_EQ(1, client.ProcessWrite(1000000));  // the buffer comes back
      ASSERT_EQ(1, c.send(client, media.data(), 32));
      before = VoluntarySleeps();
      EXPECT_EQ(0, live());
      liveSleeps += VoluntarySleeps() - before;
    }
    EXPECT_LT(liveSleeps, 5);

    // Live frames go again once a buffer is free.
    ASSERT_EQ(1, client.ProcessWrite(1000000));
    EXPECT_EQ(1, live());
    EXPECT_TRUE(client.IsConnect());
  }
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
}

TEST_F(TcpClientTest, NothingIsQueuedWhileClosed) {
  client.Init(30720, 3, &Record, &rx);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, client.SendString("x"));
  EXPECT_EQ(0, client.SendVideoFrame(1, 1, 1, 1, true, "x", 1, 0));
  EXPECT_EQ(0, client.SendPlayFrame(1, 1, 1, 1, true, "x", 1, 0, 1, 1, 1, 1, 1, 1));
  EXPECT_EQ(0, client.SendAudioFrame(1, "x", 1, 8000, 16, 1, 0));
  std::fflush(stdout);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_FALSE(client.HasPendingSend());
  EXPECT_EQ(0, client.ProcessWrite(0));
  EXPECT_EQ(0, client.ProcessRead(0));
}

TEST_F(TcpClientTest, MediaPacketsOnTheWireMatchTheGoldenHeaders) {
  Open(4096, 2);
  for (const MediaCase& c : MediaCases()) {
    SCOPED_TRACE(c.name);
    const uint32_t m = c.kind == pp::kKindAudio ? c.audioOnWire.mediaLen : c.videoOnWire.mediaLen;
    const std::vector<uint8_t> media = MediaBytes(m);
    const int len = static_cast<int>(m);
    const pp::VideoHeader& v = c.video;
    const pp::RecordTime& t = c.time;
    int queued = 0;
    if (c.kind == pp::kKindLive) {
      queued =
          client.SendVideoFrame(static_cast<int>(v.width), static_cast<int>(v.height), v.frameNo,
                                static_cast<int>(v.frameRate), v.keyFrame, media.data(), len, v.timestamp);
    } else if (c.kind == pp::kKindRecorded) {
      queued = client.SendPlayFrame(static_cast<int>(v.width), static_cast<int>(v.height), v.frameNo,
                                    static_cast<int>(v.frameRate), v.keyFrame, media.data(), len, v.timestamp,
                                    static_cast<int>(t.yearSince2012), static_cast<int>(t.month),
                                    static_cast<int>(t.day), static_cast<int>(t.hour),
                                    static_cast<int>(t.minute), static_cast<int>(t.second));
    } else {
      const pp::AudioHeader& a = c.audio;
      queued =
          client.SendAudioFrame(static_cast<int>(a.codec), media.data(), len, static_cast<int>(a.sampleRate),
                                static_cast<int>(a.bitsPerSample), static_cast<int>(a.channels), a.timestamp);
    }
    ASSERT_EQ(1, queued);
    Flush();
    std::vector<uint8_t> want = Hex(c.header);
    want.insert(want.end(), media.begin(), media.end());
    EXPECT_EQ(want, ServerRead(want.size()));
  }
}

TEST_F(TcpClientTest, MediaTooLargeForABufferOrThePeerIsDropped) {
  // A playback-sized buffer could hold more than the peer may receive.
  Open(307200, 1);
  std::vector<uint8_t> frame(pp::kRecvBufSize, 0x11);
  const int largest = static_cast<int>(pp::kRecvBufSize - pp::kVideoHeaderSize);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, client.SendPlayFrame(640, 360, 1, 25, true, frame.data(), largest + 1, 0, 13, 1, 1, 0, 0, 0));
  EXPECT_EQ(0, client.SendVideoFrame(640, 360, 1, 25, true, frame.data(), largest + 1, 0));
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // An oversized frame is refused once, without waiting for a buffer.
  size_t lines = 0;
  for (size_t pos = out.find("GetWriteBuffer is null"); pos != std::string::npos;
       pos = out.find("GetWriteBuffer is null", pos + 1))
    ++lines;
  EXPECT_EQ(2u, lines);
  EXPECT_TRUE(client.IsConnect());

  ASSERT_EQ(1, client.SendVideoFrame(640, 360, 1, 25, true, frame.data(), largest, 0));
  Flush();
  const std::vector<uint8_t> wire = ServerRead(pp::kRecvBufSize);
  EXPECT_EQ(pp::kMaxPayload, pp::ReadLe32(wire.data()));
}

TEST_F(TcpClientTest, CloseDropsQueuedPacketsAndBuffersComeBack) {
  Open(256, 2);
  ASSERT_EQ(1, client.SendString("old1"));
  ASSERT_EQ(1, client.SendString("old2"));
  client.Close();
  EXPECT_FALSE(client.HasPendingSend());
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5));
  ASSERT_TRUE(server.Accept());
  ASSERT_EQ(1, client.SendString("new1"));
  ASSERT_EQ(1, client.SendString("new2"));
  Flush();
  EXPECT_EQ(Join({Packet(std::string("0new1") + '\0'), Packet(std::string("0new2") + '\0')}), ServerRead(20));
}

TEST_F(TcpClientTest, PacketFilledForAnOldConnectionIsNotSentOnTheNext) {
  Open(256, 1);
  // A sender thread took a buffer, then the owner reconnected before it queued.
  TcpBuffer* buf = client.GetWriteBuffer(10);
  ASSERT_NE(nullptr, buf);
  buf->len = static_cast<int32_t>(pp::EncodeTextPacket(buf->data, 256, "stale", 5));
  client.Close();
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5));
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ(0, client.QueueWriteBuffer(buf));
  EXPECT_FALSE(client.HasPendingSend());
  // The buffer went back to the free list.
  ASSERT_EQ(1, client.SendString("fresh"));
  Flush();
  EXPECT_EQ(Packet(std::string("0fresh") + '\0'), ServerRead(11));
}

TEST_F(TcpClientTest, SlowPeerGetsAnIntactStreamAndTheConnectionStays) {
  // A peer that reads in bursts: the kernel buffer keeps filling up, sends
  // are cut short mid-packet and must resume where they stopped.
  Open(16100, 64);  // 64 packets outrun the free kernel buffer
  static constexpr size_t kTextLen = 16000;
  struct Seen {
    int next = 0;
    bool intact = true;
  } seen;
  auto check = [](const uint8_t* payload, uint32_t len, void* ctx) {
    Seen* s = static_cast<Seen*>(ctx);
    char want[16];
    std::snprintf(want, sizeof(want), "%08d", s->next++);
    const std::string text = std::string(want) + std::string(kTextLen - 8, '.');
    s->intact = s->intact && len == text.size() + 2 && payload[0] == '0' &&
                std::string(reinterpret_cast<const char*>(payload) + 1, text.size()) == text &&
                payload[len - 1] == 0;
    return s->intact;
  };
  int sent = 0;
  int backups = 0;
  std::vector<uint8_t> stream;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (client.IsConnect() && backups < 8 && Clock::now() < deadline && seen.intact) {
    if (!client.HasPendingSend()) {
      for (int k = 0; k < 64; ++k) {
        char head[16];
        std::snprintf(head, sizeof(head), "%08d", sent++);
        ASSERT_EQ(1, client.SendString(std::string(head) + std::string(kTextLen - 8, '.')));
      }
    }
    client.ProcessWrite(0);
    if (client.HasPendingSend() && client.ProcessWrite(0) == 1 && client.HasPendingSend()) {
      ++backups;
      const size_t before = stream.size();
      while (stream.size() - before < (8u << 20) && server.ReadSome(&stream, 20)) {
      }
      const pp::CutResult cut = pp::CutPackets(stream.data(), stream.size(), check, &seen);
      stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut.consumed));
    }
  }
  EXPECT_TRUE(client.IsConnect());
  EXPECT_TRUE(seen.intact);
  EXPECT_GT(backups, 0);
  EXPECT_GT(seen.next, 64);
}

// ---- Waiting ----------------------------------------------------------------------------

TEST_F(TcpClientTest, WaitReadyReportsReadableAndWritableOnlyWhenQueued) {
  Open();
  // Idle: nothing to read, nothing queued.
  EXPECT_EQ(0, client.WaitReady(50));
  ASSERT_EQ(1, client.SendString("x"));
  // Woken by the send, and writable because a packet waits.
  int ev = client.WaitReady(1000);
  EXPECT_TRUE(ev & CTcpClient::kWoken);
  EXPECT_TRUE(ev & CTcpClient::kWritable);
  Flush();
  EXPECT_EQ(0, client.WaitReady(50));
  ASSERT_TRUE(server.Send(Packet("0in")));
  ev = client.WaitReady(5000);
  EXPECT_EQ(CTcpClient::kReadable, ev);
  client.ProcessRead(0);
  EXPECT_EQ(std::vector<std::string>{"0in"}, rx.packets);
  // A hang-up also reads as readable, so the owner's read finds the close.
  server.CloseConn();
  EXPECT_TRUE(client.WaitReady(5000) & CTcpClient::kReadable);
  client.ProcessRead(0);
  EXPECT_FALSE(client.IsConnect());
  // Closed: only a wake-up or the time-out ends the wait.
  EXPECT_EQ(0, client.WaitReady(50));
  client.Wake();
  EXPECT_EQ(CTcpClient::kWoken, client.WaitReady(5000));
}

// The owner loop every session runs.
struct OwnerLoop {
  CTcpClient& client;
  std::atomic<bool> stop{false};
  std::atomic<int> iterations{0};
  std::atomic<double> cpuMs{0};

  void Run(int waitMs) {
    const double start = ThreadCpuMs();
    while (!stop) {
      const int ev = client.WaitReady(waitMs);
      if (ev & CTcpClient::kReadable) client.ProcessRead(0);
      if (ev & CTcpClient::kWritable) client.ProcessWrite(0);
      ++iterations;
    }
    cpuMs = ThreadCpuMs() - start;
  }
};

TEST_F(TcpClientTest, SendFromAnotherThreadWakesTheOwnerAtOnce) {
  Open();
  OwnerLoop loop{client};
  std::thread owner([&loop] { loop.Run(10000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block
  const auto sent = Clock::now();
  ASSERT_EQ(1, client.SendVideoFrame(640, 360, 1, 25, true, "abc", 3, 40));
  std::vector<uint8_t> wire;
  EXPECT_TRUE(server.ReadExact(32, &wire, 5000));
  // Far below the owner's 10 s wait: the send woke it.
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(3));
  loop.stop = true;
  client.Wake();
  owner.join();
}

TEST_F(TcpClientTest, IdleConnectedOwnerSleeps) {
  Open();
  OwnerLoop loop{client};
  std::thread owner([&loop] {
    // One long wait cut into pieces so the loop sees the stop flag.
    loop.Run(60000);
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  loop.stop = true;
  client.Wake();
  owner.join();
  EXPECT_LE(loop.iterations.load(), 2);
  EXPECT_LT(loop.cpuMs.load(), 50.0);
}

TEST_F(TcpClientTest, OwnerBlockedOnAPeerThatStopsReadingSleeps) {
  Open(65536, 5);
  const int small = 4096;
  setsockopt(server.ConnFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  // Fill the path until written data backs up in the client.
  std::vector<uint8_t> frame(60000, 0x22);
  for (int i = 0; i < 400; ++i) {
    client.SendVideoFrame(640, 360, static_cast<uint32_t>(i), 25, false, frame.data(),
                          static_cast<int>(frame.size()), 0);
    client.ProcessWrite(0);
    if (!client.HasPendingSend()) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.ProcessWrite(0);
    if (client.HasPendingSend()) break;
  }
  ASSERT_TRUE(client.HasPendingSend());
  ASSERT_TRUE(client.IsConnect());

  OwnerLoop loop{client};
  std::thread owner([&loop] { loop.Run(60000); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  loop.stop = true;
  client.Wake();
  owner.join();
  EXPECT_LE(loop.iterations.load(), 3);
  EXPECT_LT(loop.cpuMs.load(), 50.0);
  EXPECT_TRUE(client.IsConnect());
}

// Wakes from other threads racing with the owner's drain of the wake-up
// descriptor must never leave it asleep with a packet queued: after every
// burst of sends from several threads, one more send alone still gets
// written at once (the owner's own wait is far longer than the bound).
TEST_F(TcpClientTest, WakesRacingWithTheDrainAreNeverLost) {
  Open(4096, 8);
  OwnerLoop loop{client};
  std::thread owner([&loop] { loop.Run(8000); });
  const char frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  constexpr size_t kPacket = 4 + 1 + 24 + sizeof(frame);  // length word, type, header, media
  constexpr int kThreads = 4;
  std::mutex mu;
  std::condition_variable cv;
  int go = 0, done = 0, sent = 0;
  bool quit = false;
  auto burst = [&](int id) {
    int seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return quit || go != seen; });
        if (quit) return;
        seen = go;
      }
      // The producers are released together, so their wakes pile up on the owner.
      int ok = client.SendVideoFrame(640, 360, 1, 25, false, frame, sizeof(frame), static_cast<uint32_t>(id));
      std::lock_guard<std::mutex> lock(mu);
      sent += ok;
      ++done;
      cv.notify_all();
    }
  };
  std::vector<std::thread> producers;
  for (int i = 1; i <= kThreads; ++i) producers.emplace_back(burst, i);
  const auto end = Clock::now() + std::chrono::seconds(3);
  int rounds = 0, stalls = 0;
  std::vector<uint8_t> wire;
  while (Clock::now() < end && stalls == 0) {
    int queued;
    {
      std::unique_lock<std::mutex> lock(mu);
      const int before = sent;
      ++go;
      ++rounds;
      cv.notify_all();
      cv.wait(lock, [&] { return done == kThreads * rounds; });
      queued = sent - before;
    }
    // The lone send: written long before the owner's own wait ends.
    queued += client.SendVideoFrame(640, 360, 2, 25, false, frame, sizeof(frame), 0);
    if (!server.ReadExact(size_t(queued) * kPacket, &wire, 2000)) ++stalls;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    quit = true;
    cv.notify_all();
  }
  for (std::thread& t : producers) t.join();
  loop.stop = true;
  client.Wake();
  owner.join();
  EXPECT_EQ(stalls, 0) << "a queued packet waited for the owner's time-out after " << rounds << " rounds";
  EXPECT_GT(rounds, 100);
}

// Both ways of writing: the owner writes everything, or the sending threads
// write themselves whenever the writer is free.
class TcpClientWriteModeTest : public TcpClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  void OpenInMode(uint32_t bufSize, uint32_t bufCount) {
    client.SetDirectWrite(GetParam());
    Open(bufSize, bufCount);
  }
};

INSTANTIATE_TEST_SUITE_P(Writers, TcpClientWriteModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "DirectWrite" : "OwnerWrites";
                         });

TEST_P(TcpClientWriteModeTest, FramesFromTwoThreadsArriveInEachThreadsOrder) {
  OpenInMode(8192, 5);
  OwnerLoop loop{client};
  std::thread owner([&loop] { loop.Run(1000); });
  constexpr int kFrames = 300;
  constexpr size_t kFrameBytes = 1000;
  std::atomic<int> queued{0};
  std::atomic<bool> producersDone{false};
  auto produce = [&](int width) {
    std::vector<uint8_t> frame(kFrameBytes, static_cast<uint8_t>(width));
    for (int i = 1; i <= kFrames; ++i) {
      queued += client.SendVideoFrame(width, 360, static_cast<uint32_t>(i), 25, i == 1, frame.data(),
                                      static_cast<int>(frame.size()), static_cast<uint32_t>(i * 40));
    }
  };

  // The peer reads while the frames are produced; a frame that found no free
  // buffer is dropped, so only order and the count of queued frames matter.
  struct Check {
    std::map<uint32_t, uint32_t> lastFrame;
    int got = 0;
    bool ordered = true;
  } check;
  std::thread reader([&] {
    std::vector<uint8_t> stream;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && check.ordered) {
      if (producersDone && check.got >= queued) break;
      if (!server.ReadSome(&stream, 200)) continue;
      const pp::CutResult cut = pp::CutPackets(
          stream.data(), stream.size(),
          [](const uint8_t* payload, uint32_t len, void* ctx) {
            Check* c = static_cast<Check*>(ctx);
            pp::MediaPacket pkt;
            if (!pp::DecodeMediaPayload(payload, len, &pkt) || pkt.mediaLen != kFrameBytes ||
                pkt.video.frameNo <= c->lastFrame[pkt.video.width] ||
                pkt.media[kFrameBytes - 1] != static_cast<uint8_t>(pkt.video.width)) {
              c->ordered = false;
              return false;
            }
            c->lastFrame[pkt.video.width] = pkt.video.frameNo;
            ++c->got;
            return true;
          },
          &check);
      stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut.consumed));
    }
  });
  std::thread a(produce, 640);
  std::thread b(produce, 1280);
  a.join();
  b.join();
  producersDone = true;
  reader.join();
  loop.stop = true;
  client.Wake();
  owner.join();
  EXPECT_TRUE(check.ordered);
  EXPECT_GT(queued.load(), 0);
  EXPECT_EQ(queued.load(), check.got);
}

}  // namespace

namespace {

// The live thread hands every channel's frames to its connection. A viewer
// connection whose peer stopped reading makes it wait for a free buffer once;
// after that its frames are dropped at once, so the other channels do not
// wait behind it. Once the peer reads again, frames are queued again.
TEST_P(TcpClientWriteModeTest, StalledPeerCostsTheCallerOneWaitOnly) {
  OpenInMode(65536, 3);
  const int small = 4096;
  setsockopt(server.ConnFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::vector<uint8_t> frame(60000, 0x22);
  auto send = [&](uint32_t no) {
    return client.SendVideoFrame(640, 360, no, 25, false, frame.data(), static_cast<int>(frame.size()), 0);
  };
  // The owner never writes: once the socket (direct writes) and the three
  // buffers are full, a frame waits and fails.
  uint32_t firstDropped = 0;
  while (firstDropped < 100 && send(firstDropped) == 1) ++firstDropped;
  ASSERT_LT(firstDropped, 100u);
  if (!GetParam()) {
    EXPECT_EQ(3u, firstDropped);
  }
  // Counted in this thread's voluntary context switches: a wait for a buffer
  // sleeps at least once, while being preempted on a busy machine is not
  // counted there, so unlike a time limit this does not fail under load.
  auto sleeps = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
  };
  const long before = sleeps();
  for (uint32_t i = 4; i < 104; ++i) EXPECT_EQ(0, send(i));
  const long slept = sleeps() - before;
  EXPECT_LT(slept, 50) << "100 dropped frames slept " << slept << " times";

  // The peer reads again: buffers come back and frames flow.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int queued = 0;
  std::vector<uint8_t> sink;
  while (queued == 0 && Clock::now() < deadline) {
    client.ProcessWrite(10000);
    sink.clear();
    server.ReadSome(&sink, 50);
    queued = send(200);
  }
  EXPECT_EQ(1, queued);
  EXPECT_TRUE(client.IsConnect());
}

}  // namespace

namespace {

TEST_F(TcpClientTest, DirectWriteSendsOnTheCallersThreadAndLeavesTheRestToTheOwner) {
  client.SetDirectWrite(true);
  Open(65536, 4);
  // An idle socket takes the packet at once: nothing queued, no wake-up.
  ASSERT_EQ(1, client.SendString("now"));
  EXPECT_FALSE(client.HasPendingSend());
  EXPECT_EQ(0, client.WaitReady(0));
  EXPECT_EQ(Packet(std::string("0now") + '\0'), ServerRead(9));

  // A peer that stops reading: what the socket does not take stays queued
  // in order and the owner is woken to write it once the peer reads again.
  std::vector<uint8_t> frame(60000);
  uint32_t sent = 0;
  while (sent < 200 && !client.HasPendingSend()) {
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(sent + i);
    ASSERT_EQ(
        1, client.SendVideoFrame(640, 360, sent, 25, false, frame.data(), static_cast<int>(frame.size()), 0));
    ++sent;
  }
  ASSERT_TRUE(client.HasPendingSend());
  EXPECT_NE(0, client.WaitReady(0) & CTcpClient::kWoken);

  std::thread owner([this] { Flush(); });
  std::vector<uint8_t> stream;
  uint32_t next = 0;
  bool intact = true;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (next < sent && intact && Clock::now() < deadline) {
    if (!server.ReadSome(&stream, 200)) continue;
    struct Ctx {
      uint32_t* next;
      bool* intact;
    } ctx{&next, &intact};
    const pp::CutResult cut = pp::CutPackets(
        stream.data(), stream.size(),
        [](const uint8_t* payload, uint32_t len, void* c) {
          Ctx* x = static_cast<Ctx*>(c);
          pp::MediaPacket pkt;
          const uint32_t no = *x->next;
          bool ok = pp::DecodeMediaPayload(payload, len, &pkt) && pkt.video.frameNo == no &&
                    pkt.mediaLen == 60000 && pkt.media[0] == static_cast<uint8_t>(no) &&
                    pkt.media[59999] == static_cast<uint8_t>(no + 59999);
          *x->intact = ok;
          ++*x->next;
          return ok;
        },
        &ctx);
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut.consumed));
  }
  owner.join();
  EXPECT_TRUE(intact);
  EXPECT_EQ(sent, next);
  EXPECT_FALSE(client.HasPendingSend());
}

// The owner closes and reconnects while another thread writes directly: a
// new connection must start with a whole packet (never the tail of one begun
// on the old socket) and carry only whole packets.
TEST_F(TcpClientTest, DirectWriteNeverSpillsAnOldPacketIntoANewConnection) {
  client.SetDirectWrite(true);
  Open(16384, 4);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::vector<uint8_t> frame(12000, 0x5A);
    uint32_t no = 0;
    while (!stop) {
      if (client.SendVideoFrame(640, 360, ++no, 25, false, frame.data(), static_cast<int>(frame.size()), 0) ==
          0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  bool allWhole = true;
  for (int round = 0; round < 20 && allWhole; ++round) {
    std::vector<uint8_t> stream;
    for (int reads = 0; reads < 4; ++reads) server.ReadSome(&stream, 50);
    client.Close();
    // What arrived before the close is whole packets plus at most one cut short.
    int whole = 0;
    const pp::CutResult cut = pp::CutPackets(
        stream.data(), stream.size(),
        [](const uint8_t* payload, uint32_t len, void* c) {
          pp::MediaPacket pkt;
          const bool ok = pp::DecodeMediaPayload(payload, len, &pkt) && pkt.mediaLen == 12000 &&
                          pkt.media[0] == 0x5A && pkt.media[11999] == 0x5A;
          if (ok) ++*static_cast<int*>(c);
          return ok;
        },
        &whole);
    allWhole =
        !cut.stopped && !cut.oversize && stream.size() - cut.consumed < 12000 + pp::kVideoHeaderSize + 4;
    server.CloseConn();
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5));
    ASSERT_TRUE(server.Accept());
  }
  stop = true;
  producer.join();
  EXPECT_TRUE(allWhole);
}

}  // namespace

namespace {

void Ignore(const char*, int32_t, void*) {}

// Queued live video ages until the peer has taken it, whether it still sits
// in the client's buffers or in the kernel's send queue; recorded video and
// audio have their own back-pressure and never count.
TEST(TcpClientBacklog, OnlyLiveVideoNotYetTakenByThePeerAges) {
  struct Case {
    const char* name;
    std::function<int(CTcpClient&, const std::vector<uint8_t>&)> send;
    bool ages;
  };
  const Case cases[] = {
      {"live video",
       [](CTcpClient& c, const std::vector<uint8_t>& d) {
         return c.SendVideoFrame(640, 360, 1, 25, false, d.data(), static_cast<int>(d.size()), 0);
       },
       true},
      {"recorded video",
       [](CTcpClient& c, const std::vector<uint8_t>& d) {
         return c.SendPlayFrame(640, 360, 1, 25, false, d.data(), static_cast<int>(d.size()), 0, 1, 1, 1, 0,
                                0, 0);
       },
       false},
      {"audio",
       [](CTcpClient& c, const std::vector<uint8_t>& d) {
         return c.SendAudioFrame(3, d.data(), static_cast<int>(d.size()), 8000, 16, 1, 0);
       },
       false},
  };
  const std::vector<uint8_t> data(30000, 0x5a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint32_t> now{5000};
    LoopbackServer server;
    CTcpClient client;
    client.SetClock([&now] { return now.load(); });
    client.Init(30720, 3, &Ignore, nullptr);
    client.SetDirectWrite(true);
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port(), 5));
    ASSERT_TRUE(server.Accept());
    EXPECT_EQ(client.QueuedBytes(), 0u);

    // The peer reads nothing: fill its receive window, our socket and our
    // buffers until a packet is refused (bounded).
    int queued = 0;
    while (queued < 2000 && c.send(client, data) == 1) ++queued;
    ASSERT_LT(queued, 2000);
    EXPECT_FALSE(client.LiveVideoLate(100));  // just queued
    now += 500;
    EXPECT_EQ(client.LiveVideoLate(100), c.ages);
    EXPECT_GT(client.QueuedBytes(), 0u);

    // The peer takes everything: nothing is old any more.
    std::vector<uint8_t> sink;
    EXPECT_TRUE(Eventually([&] {
      client.ProcessWrite(1000);
      sink.clear();
      server.ReadSome(&sink, 20);
      return client.QueuedBytes() == 0;
    }));
    now += 500;
    EXPECT_FALSE(client.LiveVideoLate(100));
  }
}

}  // namespace
