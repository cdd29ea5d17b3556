// The device link and the receive loop against a real listening Unix socket
// in a temporary directory.
#include "LocalSDKManage/LocalSdkLink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LocalSdkTestSupport.h"
#include "support/Eventually.h"
#include "support/FakeLocalSdkDevice.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
using Read = CLocalSdkLink::Read;
using Wait = CLocalSdkReceiveLoop::Wait;

struct RecordingSink : ILocalSdkMessageSink {
  void OnMessage(const LocalSdkHeader&, const uint8_t* msg, size_t len) override {
    messages.emplace_back(msg, msg + len);
  }
  void OnCorrupt() override { ++corrupt; }
  std::vector<Bytes> messages;
  int corrupt = 0;
};

Bytes Msg(uint16_t id, size_t payloadLen, uint8_t fill = 0x5A) {
  return FakeLocalSdkDevice::Message(id, 0, Bytes(payloadLen, fill));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

Bytes WithFlag(Bytes msg, uint8_t flag) {
  msg[0] = flag;
  return msg;
}

// A header that claims one byte more than a buffer can hold.
Bytes Oversized() {
  Bytes head(LOCALSDK_HEAD_LEN);
  LocalSdkEncodeHeader(LocalSdkRequestHeader(1002, LOCALSDK_MAX_DATA_LEN + 1, 0, 0), head.data());
  return head;
}

// One receive step as the receive thread runs it, repeated until a read took
// bytes or saw the peer close (a wake-up from a connect reads nothing).
Read ReadOnce(CLocalSdkReceiveLoop& loop, CLocalSdkLink& link, ILocalSdkMessageSink& sink) {
  CLocalSdkLink* const links[] = {&link};
  for (int i = 0; i < 50; ++i) {
    if (loop.WaitReady(links, 1, 100, 100) != Wait::kReady) continue;
    const Read read = link.ReadReady(sink);
    if (read != Read::kNothing) return read;
  }
  return Read::kNothing;
}

class LocalSdkLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = MakeTempDir();
    m_Buffer.reset(new uint8_t[LOCALSDK_BUF_LEN]);
  }
  void TearDown() override {
    m_Link.reset();
    m_Device.reset();
    RemoveDir(m_Dir);
  }

  std::string Path() const { return m_Dir + "/.localsdk"; }

  // A listening device and a link connected to it.
  void Connect(LocalSdkLinkPolicy policy = {}) {
    m_Device.reset(new FakeLocalSdkDevice(Path()));
    ASSERT_TRUE(m_Device->listening());
    MakeLink(policy);
    ASSERT_TRUE(m_Link->Connect());
    ASSERT_TRUE(m_Device->WaitAccepted(1, 5s));
    m_Loop.WaitReady(nullptr, 0, 0, 0);  // takes the connect's wake-up
  }
  void MakeLink(LocalSdkLinkPolicy policy = {}) {
    m_Link.reset(new CLocalSdkLink(m_Buffer.get(), LOCALSDK_BUF_LEN, &m_Loop, policy));
    m_Link->SetPath(Path());
  }

  std::string m_Dir;
  CLocalSdkReceiveLoop m_Loop;
  std::unique_ptr<uint8_t[]> m_Buffer;
  std::unique_ptr<FakeLocalSdkDevice> m_Device;
  std::unique_ptr<CLocalSdkLink> m_Link;
};

// ---------------------------------------------------------------- receiving

struct DeliveryCase {
  const char* name;
  std::vector<Bytes> writes;  // each one is read by one read
  std::vector<size_t> after;  // messages delivered after each write
  std::vector<Bytes> expect;  // every message delivered, in order
  int corrupt;
};

std::vector<DeliveryCase> DeliveryCases() {
  const Bytes a = Msg(1002, 30, 0xA1);
  const Bytes b = Msg(1004, 0);
  const Bytes c = Msg(1021, 400, 0xC3);
  const Bytes d = Msg(1014, 7, 0xD4);
  const Bytes full = Msg(1014, LOCALSDK_MAX_DATA_LEN, 0xEE);
  return {
      {"split inside the header and the payload",
       {Slice(a, 0, 1), Slice(a, 1, 19), Slice(a, 19, 20), Slice(a, 20, 35), Slice(a, 35, a.size())},
       {0, 0, 0, 0, 1},
       {a},
       0},
      {"several in one read and a tail",
       {Cat({a, b, Slice(c, 0, 10)}), Slice(c, 10, c.size()), d},
       {2, 3, 4},
       {a, b, c, d},
       0},
      {"a message that fills the whole buffer", {full, a}, {1, 2}, {full, a}, 0},
      {"a wrong flag drops what is held and the rest of that read",
       {Slice(b, 0, 5), Cat({Slice(b, 5, b.size()), WithFlag(a, 0x7F), c}), d},
       {0, 1, 2},
       {b, d},
       1},
      {"a length no buffer can hold is garbage too", {Cat({a, Oversized(), b}), c}, {1, 2}, {a, c}, 1},
  };
}

TEST_F(LocalSdkLinkTest, MessagesArriveWholeAndInOrderWhateverTheReadsCut) {
  for (const DeliveryCase& tc : DeliveryCases()) {
    SCOPED_TRACE(tc.name);
    Connect();
    RecordingSink sink;
    for (size_t i = 0; i < tc.writes.size(); ++i) {
      m_Device->Send(tc.writes[i]);
      ASSERT_EQ(Read::kMessages, ReadOnce(m_Loop, *m_Link, sink)) << "write " << i;
      EXPECT_EQ(tc.after[i], sink.messages.size()) << "after write " << i;
    }
    EXPECT_EQ(tc.expect, sink.messages);
    EXPECT_EQ(tc.corrupt, sink.corrupt);
    m_Link.reset();
    m_Device.reset();
  }
}

TEST_F(LocalSdkLinkTest, PeerCloseIsReportedAndAReconnectStartsClean) {
  Connect();
  RecordingSink sink;
  const Bytes a = Msg(1002, 40);
  m_Device->Send(Slice(a, 0, 25));  // half a message, then the peer goes
  ASSERT_EQ(Read::kMessages, ReadOnce(m_Loop, *m_Link, sink));
  m_Device->CloseConnection();
  EXPECT_EQ(Read::kClosed, ReadOnce(m_Loop, *m_Link, sink));
  EXPECT_FALSE(m_Link->Connected());

  ASSERT_TRUE(m_Link->Connect());
  ASSERT_TRUE(m_Device->WaitAccepted(2, 5s));
  const Bytes b = Msg(1004, 3, 0x0B);
  m_Device->Send(b);
  ASSERT_EQ(Read::kMessages, ReadOnce(m_Loop, *m_Link, sink));
  EXPECT_EQ(std::vector<Bytes>{b}, sink.messages);  // nothing of the old connection joined it

  // Sending works on the new connection; the stamp runs right before it.
  Bytes request = Msg(1003, 0);
  uint32_t next = 41;
  ASSERT_TRUE(m_Link->Send(request.data(), request.size(), [&](uint8_t* msg) {
    LocalSdkHeader head = LocalSdkDecodeHeader(msg);
    head.Sequence = next++;
    LocalSdkEncodeHeader(head, msg);
  }));
  ASSERT_TRUE(m_Device->WaitFor(1003, 1, 5s));
  EXPECT_EQ(41u, m_Device->Requests().back().head.Sequence);
}

// ---------------------------------------------------------------- sending after a loss

TEST_F(LocalSdkLinkTest, ASendOnALostConnectionFollowsThePolicy) {
  struct Case {
    const char* name;
    bool resend;
    bool sentAtOnce;  // the first send after the loss arrives
  };
  const Case cases[] = {{"retires and sends on a fresh connection", true, true},
                        {"drops and leaves the loss to the receive side", false, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LocalSdkLinkPolicy policy;
    policy.resendOnFreshConnection = tc.resend;
    Connect(policy);
    RecordingSink sink;
    m_Device->CloseConnection();
    // The receive side has seen the closed connection readable, as the
    // receive thread would; the send below comes before its read.
    CLocalSdkLink* const links[] = {m_Link.get()};
    ASSERT_EQ(Wait::kReady, m_Loop.WaitReady(links, 1, 5000, 5000));

    const Bytes request = Msg(1001, 0);
    EXPECT_EQ(tc.sentAtOnce, m_Link->Send(request.data(), request.size()));
    EXPECT_EQ(tc.sentAtOnce, m_Device->WaitAccepted(2, tc.sentAtOnce ? 5s : 100ms));
    // The read of the old connection reports its end but never closes a
    // connection a sender made meanwhile.
    EXPECT_EQ(Read::kClosed, m_Link->ReadReady(sink));
    EXPECT_EQ(tc.sentAtOnce, m_Link->Connected());
    if (!tc.sentAtOnce) {
      ASSERT_TRUE(m_Link->Send(request.data(), request.size()));  // connects afresh
    }
    ASSERT_TRUE(m_Device->WaitFor(1001, 1, 5s));
    EXPECT_EQ(2u, m_Device->Accepted());

    const Bytes answer = Msg(1002, 8, 0x22);
    m_Device->Send(answer);
    ASSERT_EQ(Read::kMessages, ReadOnce(m_Loop, *m_Link, sink));
    EXPECT_EQ(std::vector<Bytes>{answer}, sink.messages);
    m_Link.reset();
    m_Device.reset();
  }
}

// ---------------------------------------------------------------- paths that do not connect

TEST_F(LocalSdkLinkTest, AMissingOrUnusableSocketFailsCleanly) {
  const std::string regular = m_Dir + "/plain";
  const std::string stale = m_Dir + "/stale";
  const std::string tooLong = m_Dir + "/" + std::string(120, 'x');
  for (const std::string& file : {regular, tooLong}) {
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
  }
  {
    // A socket file whose listener is gone.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    close(fd);
  }
  struct Case {
    const char* name;
    std::string path;
    bool connectTried;  // the socket layer's message is printed when asked for
  };
  const Case cases[] = {{"no such file", m_Dir + "/absent", false},
                        {"not a socket", regular, true},
                        {"nobody listening", stale, true},
                        {"too long for an address", tooLong, false}};
  for (const Case& tc : cases) {
    for (bool report : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (report ? ", reported" : ", quiet"));
      LocalSdkLinkPolicy policy;
      policy.reportSocketErrors = report;
      policy.resendOnFreshConnection = true;
      CLocalSdkLink link(m_Buffer.get(), LOCALSDK_BUF_LEN, &m_Loop, policy);
      link.SetPath(tc.path);
      testing::internal::CaptureStdout();
      EXPECT_FALSE(link.Connect());
      const Bytes msg = Msg(1003, 0);
      EXPECT_FALSE(link.Send(msg.data(), msg.size()));
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(report && tc.connectTried, out.find("connect error") != std::string::npos) << out;
      EXPECT_FALSE(link.Connected());
      // With nothing to watch the loop waits its idle time, not the busy one.
      CLocalSdkLink* const links[] = {&link};
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(Wait::kTimeout, m_Loop.WaitReady(links, 1, 60000, 10));
      EXPECT_LT(ElapsedMs(started), 30000);
    }
  }
}

// ---------------------------------------------------------------- the loop

TEST_F(LocalSdkLinkTest, OneWaitWatchesSeveralLinks) {
  Connect();
  FakeLocalSdkDevice second(m_Dir + "/.localsdk2");
  ASSERT_TRUE(second.listening());
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[LOCALSDK_BUF_LEN]);
  CLocalSdkLink other(buffer.get(), LOCALSDK_BUF_LEN, &m_Loop);
  other.SetPath(m_Dir + "/.localsdk2");
  ASSERT_TRUE(other.Connect());
  ASSERT_TRUE(second.WaitAccepted(1, 5s));

  const Bytes msg = Msg(1014, 16, 0x77);
  second.Send(msg);
  CLocalSdkLink* const links[] = {m_Link.get(), &other};
  RecordingSink first, seconds;
  bool read = false;
  for (int i = 0; i < 50 && !read; ++i) {
    if (m_Loop.WaitReady(links, 2, 100, 100) != Wait::kReady) continue;
    EXPECT_EQ(Read::kNothing, m_Link->ReadReady(first));
    read = other.ReadReady(seconds) == Read::kMessages;
  }
  ASSERT_TRUE(read);
  EXPECT_TRUE(first.messages.empty());
  EXPECT_EQ(std::vector<Bytes>{msg}, seconds.messages);
}

TEST(LocalSdkReceiveLoopTest, AWakeUpEndsTheWaitPromptly) {
  CLocalSdkReceiveLoop loop;
  // Many wake-ups before a wait are one: the wait drains them all.
  for (int i = 0; i < 1000; ++i) loop.Wake();
  EXPECT_EQ(Wait::kReady, loop.WaitReady(nullptr, 0, 60000, 60000));
  EXPECT_EQ(Wait::kTimeout, loop.WaitReady(nullptr, 0, 10, 10));

  // A wake-up from another thread ends a long wait.
  std::atomic<bool> done(false);
  Wait result = Wait::kTimeout;
  std::thread waiter([&] {
    result = loop.WaitReady(nullptr, 0, 60000, 60000);
    done = true;
  });
  loop.Wake();
  EXPECT_TRUE(Eventually([&] { return done.load(); }, 20000));
  waiter.join();
  EXPECT_EQ(Wait::kReady, result);
}

}  // namespace
