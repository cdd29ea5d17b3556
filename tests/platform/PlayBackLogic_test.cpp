/*
 * Drives a playback session end to end against a fake platform server on a local port. A fake
 * clock controls heartbeat and silence timing, and a recording notifier logs end reports.
 * StartPlayBack registers and starts a worker that handles server commands in order. The tests
 * send numbered commands, wait for answers of the same type, and read the calls the fake logs.
 * Frames pushed with OnPlayBackFrame count only while playing, and are decoded from the server's
 * received packets to check numbering, timestamps and record time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformPacket.h"
#include "platform/PlayBackLogic.h"
#include "support/FakePlatformServer.h"
#include "support/SessionFakes.h"

namespace {

using Packet = FakePlatformServer::Packet;
namespace pp = platform_packet;

const std::vector<uint8_t> kFrame(800, 0x17);

class PlayBackLogicTest : public ::testing::Test {
 protected:
  void SetUp() override { pb.reset(new FakePlayBackLogic(3, &notify, clock.Timing())); }
  void TearDown() override { pb.reset(); }

  void Start(uint32_t id = 1234) {
    // Returns only after the server has received the registration text, type 1.
    ASSERT_TRUE(pb->StartPlayBack(id, "127.0.0.1", server.PortText()));
    ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(1), 1));
  }
  void Command(int msgType, std::map<std::string, std::string> params = {}) {
    PlatformMsg msg;
    msg.msgType = msgType;
    msg.params = params;
    ASSERT_TRUE(server.SendMsg(msg));
  }
  // Sends a command and waits for its answer of the same type.
  PlatformMsg Ask(int msgType, std::map<std::string, std::string> params = {}) {
    // Counting the answers of this type before sending lets the wait pick out the new one, even
    // when earlier answers of the same type were already received.
    int before = server.Count(FakePlatformServer::TextType(msgType));
    Command(msgType, params);
    Packet answer;
    EXPECT_TRUE(server.WaitCount(FakePlatformServer::TextType(msgType), before + 1, 5000, &answer));
    return answer.Msg();
  }
  // A command without an answer, followed by a query whose answer shows that
  // the worker has handled the command.
  void Settle(int msgType, std::map<std::string, std::string> params = {}) {
    Command(msgType, params);
    Ask(4);
  }
  // Every frame is 1280x720, 800 bytes, stamped 2015-06-01 12:30:45. A key frame's keyTs becomes
  // its timestamp, 5000 in the frame test.
  int Frame(bool key, int rate, uint32_t keyTs = 0) {
    return pb->OnPlayBackFrame(1280, 720, kFrame.data(), static_cast<int>(kFrame.size()), key, rate, 2015, 6,
                               1, 12, 30, 45, keyTs);
  }

  FakeClock clock;
  RecordingNotify notify;
  FakePlatformServer server;
  std::unique_ptr<FakePlayBackLogic> pb;
};

TEST_F(PlayBackLogicTest, RegistersAsBakAndId) {
  Start(1234);
  Packet reg;
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(1), 1, 5000, &reg));
  // The registration carries the fixed PWD and an SxtId made of bak followed by the id.
  EXPECT_EQ(reg.Msg().params, (std::map<std::string, std::string>{{"PWD", "407253"}, {"SxtId", "bak1234"}}));
  EXPECT_EQ(pb->GetPlayBackId(), 1234u);
  // The first connected pass sends a heartbeat.
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(0), 1));
}

TEST_F(PlayBackLogicTest, UnreachableServerFailsAndReportsTheEndOnce) {
  server.StopListening();
  EXPECT_FALSE(pb->StartPlayBack(77, "127.0.0.1", server.PortText()));
  ASSERT_TRUE(notify.log.Wait("close(77)"));
  // The pause gives a second close report time to show up; only one is allowed.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(notify.log.Count("close(77)"), 1);

  FakePlayBackLogic badPort(0, &notify, clock.Timing());
  // 70000 is beyond the 16-bit port range, so the start fails.
  EXPECT_FALSE(badPort.StartPlayBack(78, "127.0.0.1", "70000"));
}

TEST_F(PlayBackLogicTest, FramesOnlyWhilePlayingAndTheirTimestamps) {
  Start();
  EXPECT_EQ(Frame(true, 25, 5000), 0);  // before the viewer's start: refused, not counted
  // Command 2 is the viewer's start. Until it is handled, frames are refused and return 0.
  Settle(2);
  EXPECT_TRUE(pb->IsPlaying());
  // A frame of width 0 is refused even while playing.
  EXPECT_EQ(pb->OnPlayBackFrame(0, 720, kFrame.data(), 10, true, 25, 2015, 1, 1, 0, 0, 0, 1), 0);
  EXPECT_EQ(Frame(true, 25, 5000), 1);
  EXPECT_EQ(Frame(false, 25), 1);
  EXPECT_EQ(Frame(false, 0), 1);  // no rate: stepped as at 12 fps
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::Media('R'), 3));

  std::vector<Packet> all = server.Packets();
  std::vector<pp::MediaPacket> frames;
  for (const Packet& p : all) {
    pp::MediaPacket m;
    if (pp::DecodeMediaPayload(p.payload.data(), p.payload.size(), &m) && m.kind == 'R') frames.push_back(m);
  }
  ASSERT_EQ(frames.size(), 3u);
  // The key frame sets 5000. At 25 fps the next comes 1000 / 25 = 40 later, at 5040. With rate 0
  // the step is 1000 / 12 = 83, giving 5123. Frame numbers count from 1, and the year is stored as
  // 2015 - 2012 = 3.
  const uint32_t timestamps[] = {5000, 5040, 5123};
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].video.frameNo, i + 1);
    EXPECT_EQ(frames[i].video.timestamp, timestamps[i]);
    EXPECT_EQ(frames[i].time.yearSince2012, 3u);
    EXPECT_EQ(frames[i].time.month, 6u);
    EXPECT_EQ(frames[i].time.day, 1u);
    EXPECT_EQ(frames[i].time.hour, 12u);
    EXPECT_EQ(frames[i].time.minute, 30u);
    EXPECT_EQ(frames[i].time.second, 45u);
  }
}

TEST_F(PlayBackLogicTest, RecordQueryAnswers) {
  Start();
  // Each day adds its name and ';' to data. In time, each interval is written as start-end
  // followed by '|', with ';' closing the day, so a day with no intervals adds a bare ';'.
  pb->records = {{"20150601", {{0, 10}, {20, 30}}}, {"20150602", {}}};
  PlatformMsg answer = Ask(4, {{"startTime", "2015-06-01 00:00:00"}, {"stopTime", "2015-06-02 23:59:59"}});
  EXPECT_EQ(answer.params, (std::map<std::string, std::string>{
                               {"data", "20150601;20150602;"}, {"status", "1"}, {"time", "0-10|20-30|;;"}}));
  EXPECT_EQ(pb->log.Count("QueryRecord(2015-06-01 00:00:00,2015-06-02 23:59:59)"), 1);

  // A query result of 0 turns into status 0 with the error text, in place of the lists.
  pb->queryResult = 0;
  pb->queryError = "no disk";
  answer = Ask(4);
  EXPECT_EQ(answer.params, (std::map<std::string, std::string>{{"errorMsg", "no disk"}, {"status", "0"}}));
}

TEST(PlayBackRecordText, Formats) {
  struct Case {
    RecordMap records;
    std::string data, time;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{{"a", {{0, 10}, {20, 30}}}, {"b", {}}}, "a;b;", "0-10|20-30|;;"},
      {{{"k", {{-5, 86399}}}}, "k;", "-5-86399|;"},
  };
  for (const Case& c : cases) {
    // The outputs start as "stale" to show that FormatRecords replaces them rather than appending.
    // A negative start prints as -5-86399.
    std::string data = "stale", time = "stale";
    PlayBackLogic::FormatRecords(c.records, data, time);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(time, c.time);
  }
}

TEST_F(PlayBackLogicTest, SpeedSeekPauseResume) {
  Start();
  // Speeds are printed with six decimals. Message 5 answers 0.5, and each 6 after it doubles the
  // speed, to 1 and then 2.
  PlatformMsg answer = Ask(5);
  EXPECT_EQ(answer.params, (std::map<std::string, std::string>{{"speed", "0.500000"}, {"status", "1"}}));
  answer = Ask(6);
  EXPECT_EQ(answer.params["speed"], "1.000000");
  answer = Ask(6);
  EXPECT_EQ(answer.params["speed"], "2.000000");

  struct Case {
    int msgType;
    std::map<std::string, std::string> params;
    std::vector<std::string> calls;
  };
  // Seek needs posTime, and pause or resume need type 0 or 1. Otherwise, and for the unknown type
  // 99, nothing is called.
  const Case cases[] = {
      {7, {{"posTime", "2015-06-01 10:00:00"}}, {"Seek(2015-06-01 10:00:00)"}},
      {7, {}, {}},
      {8, {{"type", "0"}}, {"Pause"}},
      {8, {{"type", "1"}}, {"Resume"}},
      {8, {}, {}},
      {8, {{"type", "2"}}, {}},
      {99, {{"type", "0"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msgType);
    pb->log.Clear();
    Settle(c.msgType, c.params);
    std::vector<std::string> calls = pb->log.Calls();
    ASSERT_FALSE(calls.empty());
    calls.pop_back();  // the settling query
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(PlayBackLogicTest, ViewerEndReportsAndStopsVideo) {
  Start(555);
  Settle(2);
  EXPECT_EQ(Frame(true, 25, 1), 1);
  // Command 3 ends the viewer's session: the close is reported, and the later query answer shows
  // the worker still answers while no longer playing.
  Command(3);
  ASSERT_TRUE(notify.log.Wait("close(555)"));
  Ask(4);
  EXPECT_FALSE(pb->IsPlaying());
  EXPECT_EQ(Frame(true, 25, 2), 0);
}

TEST_F(PlayBackLogicTest, SilenceClosesAndReportsOnce) {
  Start(9);
  // The registration may reach the server before the worker's first pass
  // (it is written on the starting thread); that pass sends the first
  // heartbeat and starts the heartbeat clock.
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(0), 1));
  // Just past 10000 after the first heartbeat, the second one is sent.
  clock.Advance(10001);
  ASSERT_TRUE(server.WaitCount(FakePlatformServer::TextType(0), 2));
  // At 34001 in all, the connection is still open. After 1000 more, at 35001, it is closed and the
  // end is reported once.
  clock.Advance(24000);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(server.IsOpen(1));
  clock.Advance(1000);
  ASSERT_TRUE(server.WaitClosed(1));
  ASSERT_TRUE(notify.log.Wait("close(9)"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(notify.log.Count("close(9)"), 1);
}

TEST_F(PlayBackLogicTest, PeerCloseReportsTheEnd) {
  Start(10);
  // Closing from the server side also ends the session and reports it.
  server.CloseAll();
  ASSERT_TRUE(notify.log.Wait("close(10)"));
}

}  // namespace
