// The simulator's servers driven by a fake agent over loopback: replies and
// faults of the master and logic servers, the viewer commands and media
// checks of the transfer servers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ClipFrames.h"
#include "FakeAgent.h"
#include "platsim/Discovery.h"
#include "platsim/PlatSim.h"

using namespace platsim;
using namespace std::chrono_literals;
using platsimtest::FakeAgent;

namespace {

// Upper bound for events that should happen. FakeAgent reads return as soon as data arrives, so
// this wait only costs time when a test fails.
constexpr auto kWait = 5s;
// Used where the check is that nothing arrives, so ReadMessage returning false is the pass. A
// longer value slows every such check.
constexpr auto kQuiet = 300ms;  // how long "nothing arrives" is watched

// Each test gets a freshly started simulator. The ASSERT in SetUp stops the test when Start fails
// and prints the error.
class PlatSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.Start(&error)) << error;
  }

  // Connects the fake agent to the transfer server and registers id.
  void Register(FakeAgent& agent, const std::string& id) {
    ASSERT_TRUE(agent.Connect(sim_.TransferPort()));
    // Type 1 with PWD and SxtId is the transfer registration. The wait makes sure the server has
    // recorded the session before commands are aimed at it; commands to an unknown id return false
    // (see StartStream("nobody")).
    ASSERT_TRUE(agent.SendMessage(1, {{"PWD", "407253"}, {"SxtId", id}}));
    ASSERT_TRUE(sim_.Transfer().WaitForRegistration(id, kWait));
  }

  PlatSim sim_;
};

std::string TempDir() {
  // mkdtemp writes over the XXXXXX in place, so the template must be a writable array, not a
  // literal. An empty result on failure is what callers assert against.
  char tmpl[] = "/tmp/platsim-test-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? dir : "";
}

}  // namespace

TEST_F(PlatSimTest, MasterRepliesByMode) {
  const std::string logicPort = std::to_string(sim_.LogicPort());
  struct Case {
    MasterReply mode;
    bool replies;
    int type;
    Params params;
  } cases[] = {
      {MasterReply::Normal, true, 1, {{"LogicServerIp", "127.0.0.1"}, {"LogicServerPort", logicPort}}},
      {MasterReply::PortZero, true, 1, {{"LogicServerIp", "127.0.0.1"}, {"LogicServerPort", "0"}}},
      {MasterReply::NoLogicIp, true, 1, {{"LogicServerPort", logicPort}}},
      {MasterReply::Garbage, true, -1, {}},
      {MasterReply::Silent, false, 0, {}},
  };
  // The master's login count grows across the cases, so each wait asks for the running total (1,
  // 2, 3, ...).
  size_t logins = 0;
  for (const Case& c : cases) {
    sim_.Master().SetReply(c.mode);
    FakeAgent agent;
    ASSERT_TRUE(agent.Connect(sim_.MasterPort()));
    ASSERT_TRUE(agent.SendText(kMasterLoginText));
    ASSERT_TRUE(sim_.Master().WaitForLogins(++logins, kWait));
    Message reply;
    // Silent mode uses kQuiet because no reply is the expected outcome.
    bool got = agent.ReadMessage(&reply, c.replies ? kWait : kQuiet);
    ASSERT_EQ(c.replies, got) << int(c.mode);
    if (!got) continue;
    EXPECT_EQ(c.type, reply.type) << int(c.mode);
    // Only type 1 replies carry params to compare. The garbage reply is checked only for the -1
    // type it parses to.
    if (c.type == 1) {
      EXPECT_EQ(c.params, reply.params) << int(c.mode);
    }
  }
  // Every login is recorded, including the one in silent mode. Only the first is checked field by
  // field.
  std::vector<Received> texts = sim_.Master().Messages();
  ASSERT_EQ(logins, texts.size());
  EXPECT_EQ(kMasterLoginText, texts[0].text);
  EXPECT_TRUE(texts[0].framingOk);
  EXPECT_TRUE(texts[0].canonical);
  EXPECT_EQ(1, texts[0].msg.type);
  EXPECT_EQ(logins, sim_.Master().ConnectionCount());
}

TEST_F(PlatSimTest, LogicAnswersLoginByMode) {
  struct Case {
    LoginReply mode;
    const char* status;  // null: no answer
  } cases[] = {{LoginReply::Accept, "1"},
               {LoginReply::Refuse, "-1"},
               {LoginReply::RetryLater, "-2"},
               {LoginReply::None, nullptr}};
  size_t n = 0;
  for (const Case& c : cases) {
    sim_.Logic().SetLoginReply(c.mode);
    FakeAgent agent;
    ASSERT_TRUE(agent.Connect(sim_.LogicPort()));
    ASSERT_TRUE(agent.SendMessage(1, {{"devId", "DEV42"}, {"devIndexs", "1"}, {"devType", "8"}}));
    Received login;
    // The third argument picks the nth login, because one server records all cases.
    ASSERT_TRUE(sim_.Logic().WaitForLogin(kWait, &login, ++n));
    EXPECT_EQ("DEV42", login.msg.params.at("devId"));
    EXPECT_TRUE(login.canonical);
    Message reply;
    bool got = agent.ReadMessage(&reply, c.status ? kWait : kQuiet);
    ASSERT_EQ(c.status != nullptr, got);
    if (!got) continue;
    EXPECT_EQ(1, reply.type);
    EXPECT_EQ(c.status, reply.params["status"]);
    // The version, time and URL fields come only with an accepted login.
    bool extras = reply.params.count("Version") && reply.params.count("sysTime") &&
                  reply.params.count("updateUrl") && reply.params.count("uploadUrl");
    EXPECT_EQ(c.mode == LoginReply::Accept, extras);
    if (extras) {
      // 19 characters is the length of a time such as 2024-01-02 03:04:05.
      EXPECT_EQ(19u, reply.params["sysTime"].size());
    }
  }
}

TEST_F(PlatSimTest, LogicEchoesHeartbeatsAndRecordsEverything) {
  FakeAgent agent;
  ASSERT_TRUE(agent.Connect(sim_.LogicPort()));
  ASSERT_TRUE(sim_.Logic().WaitForConnections(1, kWait));
  EXPECT_TRUE(sim_.Logic().Connected());
  ASSERT_TRUE(agent.SendMessage(0, {}));
  Message reply;
  ASSERT_TRUE(agent.ReadMessage(&reply));
  EXPECT_EQ(0, reply.type);
  EXPECT_TRUE(reply.params.empty());

  // A text that is valid JSON but not the compact form, and one that is not
  // JSON at all, are recorded and flagged.
  ASSERT_TRUE(agent.SendText("{\"msgType\":4,\"params\":{\"cameraId\":\"c1\",\"active\":\"1\"}}"));
  // Length 4 matches the payload "0abc", so the packet is whole but lacks the final NUL. The
  // explicit size of 8 is needed because the embedded zero bytes would otherwise end the literal.
  ASSERT_TRUE(
      agent.SendBytes(std::string("\x04\x00\x00\x00"
                                  "0abc",
                                  8)));  // no final NUL
  // With echo off, the third text (the second heartbeat) must be recorded, yet no reply must come
  // back.
  sim_.Logic().SetEchoHeartbeat(false);
  ASSERT_TRUE(agent.SendMessage(0, {}));
  // The last argument waits for the second type-0 message, not the first.
  ASSERT_TRUE(sim_.Logic().WaitForMessage(0, kWait, nullptr, 2));
  EXPECT_FALSE(agent.ReadMessage(&reply, kQuiet));

  std::vector<Received> all = sim_.Logic().Messages();
  // Expected order: echoed heartbeat, non-compact JSON, bad framing, silent heartbeat.
  ASSERT_EQ(4u, all.size());
  EXPECT_TRUE(all[0].canonical);
  EXPECT_EQ(4, all[1].msg.type);
  EXPECT_EQ("c1", all[1].msg.params.at("cameraId"));
  EXPECT_TRUE(all[1].jsonOk);
  EXPECT_FALSE(all[1].canonical);
  EXPECT_FALSE(all[2].framingOk);
  EXPECT_FALSE(all[2].jsonOk);
  EXPECT_EQ(-1, all[2].msg.type);
  // atMs must not go backwards between the first and last record.
  EXPECT_LE(all[0].atMs, all[3].atMs);
}

TEST_F(PlatSimTest, LogicSendsCameraListAfterLoginAndPlaybackRequests) {
  sim_.Logic().SetCameraListOnLogin({sim_.Camera(0, "cam1"), sim_.Camera(1, "cam2")});
  FakeAgent agent;
  ASSERT_TRUE(agent.Connect(sim_.LogicPort()));
  ASSERT_TRUE(agent.SendMessage(1, {{"devId", "D"}, {"devIndexs", "1"}, {"devType", "8"}}));
  Message reply, list;
  // The login reply comes first, then the camera list, on the same connection.
  ASSERT_TRUE(agent.ReadMessage(&reply));
  ASSERT_TRUE(agent.ReadMessage(&list));
  EXPECT_EQ(3, list.type);
  const std::string port = std::to_string(sim_.TransferPort());
  // The lists are joined with ';' in the order the cameras were given. Both cameras point at the
  // one transfer server.
  EXPECT_EQ((Params{{"cameraIdList", "cam1;cam2"},
                    {"cameraIndexList", "0;1"},
                    {"transIpList", "127.0.0.1;127.0.0.1"},
                    {"transPortList", port + ";" + port}}),
            list.params);

  ASSERT_TRUE(sim_.Logic().SendPlaybackRequest("cam1"));
  std::string payload;
  ASSERT_TRUE(agent.ReadPacket(&payload));
  // Exact bytes: the '0' type byte, the compact envelope with a fixed TimeSep, and a trailing NUL.
  EXPECT_EQ(
      std::string("0{\"TimeSep\":123456,\"appId\":1,\"clientType\":9,\"msgType\":16,\"params\":{\"cameraId\":"
                  "\"cam1\",\"msgType\":\"Playback\"},\"version\":1}") +
          '\0',
      payload);

  ASSERT_TRUE(agent.SendMessage(
      16, {{"cameraId", "cam1"}, {"msgType", "Playback"}, {"status", "1"}, {"playBackId", "bak99"}}));
  Received answer;
  ASSERT_TRUE(sim_.Logic().WaitForPlaybackAnswer("cam1", kWait, &answer));
  EXPECT_EQ("bak99", answer.msg.params.at("playBackId"));
  EXPECT_EQ("1", answer.msg.params.at("status"));

  // Unequal lists go out exactly as given.
  ASSERT_TRUE(sim_.Logic().SendCameraLists("a;b", "0", "127.0.0.1", "1"));
  ASSERT_TRUE(agent.ReadMessage(&list));
  EXPECT_EQ("a;b", list.params["cameraIdList"]);
  EXPECT_EQ("0", list.params["cameraIndexList"]);
}

TEST_F(PlatSimTest, LogicFaultSwitches) {
  // Refused connections are closed at once, before any message.
  sim_.Logic().SetRefuseConnections(true);
  {
    FakeAgent agent;
    ASSERT_TRUE(agent.Connect(sim_.LogicPort()));
    // The refused connection is closed without any message being exchanged.
    EXPECT_TRUE(agent.WaitClosed());
  }
  sim_.Logic().SetRefuseConnections(false);

  FakeAgent agent;
  ASSERT_TRUE(agent.Connect(sim_.LogicPort()));
  // The count includes the refused connection, so the new one is the second.
  ASSERT_TRUE(sim_.Logic().WaitForConnections(2, kWait));
  EXPECT_TRUE(sim_.Logic().Messages().empty());

  // The length word is read raw because ReadPacket would wait for a payload of the declared size
  // that never comes.
  ASSERT_TRUE(sim_.Logic().SendOversizeLength());
  EXPECT_EQ(std::string("\xfd\xff\x03\x00", 4), agent.ReadRaw(4));
  EXPECT_EQ("0{}", agent.ReadRaw(3));

  struct Case {
    const char* name;
    bool (LogicServer::*send)();
  } cases[] = {{"garbage", &LogicServer::SendGarbage}, {"malformed", &LogicServer::SendMalformedJson}};
  // Garbage and malformed JSON are still framed as text packets; only the envelope inside fails to
  // parse.
  for (const Case& c : cases) {
    ASSERT_TRUE((sim_.Logic().*c.send)()) << c.name;
    std::string payload;
    ASSERT_TRUE(agent.ReadPacket(&payload)) << c.name;
    ASSERT_EQ('0', payload[0]) << c.name;
    EXPECT_FALSE(ParseEnvelope(payload.substr(1, payload.size() - 2)).valid) << c.name;
  }

  // In silent mode, messages are still recorded (the heartbeat wait succeeds), but neither the
  // login nor the heartbeat is answered.
  sim_.Logic().SetSilent(true);
  ASSERT_TRUE(agent.SendMessage(1, {{"devId", "D"}}));
  ASSERT_TRUE(agent.SendMessage(0, {}));
  ASSERT_TRUE(sim_.Logic().WaitForMessage(0, kWait));
  Message m;
  EXPECT_FALSE(agent.ReadMessage(&m, kQuiet));

  ASSERT_TRUE(sim_.Logic().CloseSession());
  EXPECT_TRUE(agent.WaitClosed());
  EXPECT_TRUE(sim_.Logic().WaitForDisconnect(kWait));
  // With the session closed, there is no connection to send the request on.
  EXPECT_FALSE(sim_.Logic().SendPlaybackRequest("cam1"));
}

TEST_F(PlatSimTest, TransferSendsViewerCommandsToCameraSessions) {
  FakeAgent agent;
  Register(agent, "cam1");
  std::vector<Registration> regs = sim_.Transfer().Registrations();
  ASSERT_EQ(1u, regs.size());
  EXPECT_EQ("407253", regs[0].pwd);
  EXPECT_FALSE(regs[0].playback);
  EXPECT_TRUE(sim_.Transfer().IsConnected("cam1"));

  TransferServer& t = sim_.Transfer();
  // The commands are sent while the array is built. Braced initialisers run left to right, so the
  // send order matches the order in which the loop reads the packets back.
  struct Case {
    bool sent;
    int type;
    Params params;
  } cases[] = {
      {t.StartStream("cam1"), 2, {}},
      {t.StopStream("cam1"), 3, {}},
      {t.Ptz("cam1", "5"), 9, {{"PTZCommand", "5"}}},
      {t.SetQuality("cam1", "3"), 16, {{"ViedoQP", "3"}}},
      {t.QueryCapability("cam1"), 17, {}},
      {t.SetTime("cam1", "2024-01-02 03:04:05"), 18, {{"Time", "2024-01-02 03:04:05"}}},
      {t.RequestPlayback("cam1", "cam1"), 21, {{"cameraId", "cam1"}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.sent) << c.type;
    std::string payload;
    ASSERT_TRUE(agent.ReadPacket(&payload)) << c.type;
    // Each command is a text packet: type byte '0', compact envelope, final NUL.
    ASSERT_EQ('0', payload[0]);
    ASSERT_EQ('\0', payload.back());
    ParsedEnvelope env = ParseEnvelope(payload.substr(1, payload.size() - 2));
    EXPECT_TRUE(env.canonical) << env.error;
    EXPECT_EQ(c.type, env.msg.type);
    EXPECT_EQ(c.params, env.msg.params) << c.type;
  }
  EXPECT_FALSE(t.StartStream("nobody"));

  ASSERT_TRUE(agent.SendMessage(17, {{"Audio", "0"}, {"ViedoQP", "3"}, {"status", "1"}}));
  Received cap;
  // The camera's answer is recorded under the session's SxtId.
  ASSERT_TRUE(t.WaitForMessage("cam1", 17, kWait, &cap));
  EXPECT_EQ("3", cap.msg.params.at("ViedoQP"));
  EXPECT_EQ("cam1", cap.sxtId);

  ASSERT_TRUE(agent.SendMessage(0, {}));
  Message hb;
  ASSERT_TRUE(agent.ReadMessage(&hb));
  EXPECT_EQ(0, hb.type);
}

TEST_F(PlatSimTest, TransferSendsPlaybackCommands) {
  FakeAgent agent;
  Register(agent, "bak1234");
  std::string id;
  // Registered under this id, the session is reported by WaitForPlaybackRegistration, unlike cam1,
  // whose registration shows playback false.
  ASSERT_TRUE(sim_.Transfer().WaitForPlaybackRegistration(kWait, &id));
  EXPECT_EQ("bak1234", id);

  TransferServer& t = sim_.Transfer();
  struct Case {
    bool sent;
    int type;
    Params params;
  } cases[] = {
      {t.QueryRecords(id, "2024-01-02 00:00:00", "2024-01-02 23:59:59"),
       4,
       {{"startTime", "2024-01-02 00:00:00"}, {"stopTime", "2024-01-02 23:59:59"}}},
      {t.PlaybackStart(id), 2, {}},
      {t.SpeedUp(id), 5, {}},
      {t.SlowDown(id), 6, {}},
      {t.Seek(id, "2024-01-02 10:00:00"), 7, {{"posTime", "2024-01-02 10:00:00"}}},
      {t.Pause(id), 8, {{"type", "0"}}},
      {t.Resume(id), 8, {{"type", "1"}}},
      {t.PlaybackStop(id), 3, {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.sent) << c.type;
    Message m;
    ASSERT_TRUE(agent.ReadMessage(&m)) << c.type;
    EXPECT_EQ(c.type, m.type);
    EXPECT_EQ(c.params, m.params) << c.type;
  }
}

TEST_F(PlatSimTest, TransferChecksLiveMediaAndWritesAPlayableFile) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  sim_.Transfer().SetOutputDir(dir);
  auto frames = platsimtest::LoadClip(std::string(CAMLINK_TEST_DATA_DIR) + "/clip_640x360.h264");
  // LoadClip closes a frame at each slice, so this clip yields 100 frames.
  ASSERT_EQ(100u, frames.size());

  FakeAgent agent;
  Register(agent, "cam1");
  std::string all;
  // Timestamps 40 ms apart at 25 fps give measuredFps 25, and numbering from 1 gives firstFrameNo
  // 1 and lastFrameNo 100.
  uint32_t ts = 5000;
  for (size_t i = 0; i < frames.size(); ++i) {
    VideoFields f{640, 360, 25, frames[i].key, uint32_t(i + 1), ts};
    ts += 40;
    ASSERT_TRUE(agent.SendBytes(EncodeLiveVideo(f, frames[i].bytes)));
    // The output file must equal the media bytes alone, concatenated with no packet headers.
    all += frames[i].bytes;
  }
  ASSERT_TRUE(sim_.Transfer().WaitForFrames("cam1", 100, kWait));
  StreamStats s = sim_.Transfer().Stats("cam1");
  EXPECT_EQ(100u, s.videoFrames);
  EXPECT_EQ(4u, s.keyFrames);
  EXPECT_EQ(640, s.spsWidth);
  EXPECT_EQ(360, s.spsHeight);
  EXPECT_EQ(640, s.width);
  EXPECT_EQ(25, s.headerFrameRate);
  EXPECT_NEAR(25.0, s.measuredFps, 0.01);
  EXPECT_TRUE(s.firstFrameKey);
  // All fault counters must sum to zero for a clean stream.
  EXPECT_EQ(0u, s.headerErrors + s.frameNoGaps + s.frameNoRepeats + s.timestampGaps + s.keyFlagMismatches +
                    s.wrongKind);
  EXPECT_EQ(1u, s.firstFrameNo);
  EXPECT_EQ(100u, s.lastFrameNo);
  ASSERT_EQ(dir + "/cam1.h264", s.outputPath);
  EXPECT_EQ(all, platsimtest::ReadFile(s.outputPath));

  // This check is skipped when ffprobe is not installed, so the test still passes on machines
  // without it.
  if (access("/usr/bin/ffprobe", X_OK) == 0) {
    std::string cmd =
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
        "stream=width,height,nb_read_frames -of csv=p=0 " +
        s.outputPath;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char line[128] = "";
    ASSERT_NE(nullptr, fgets(line, sizeof line, p));
    pclose(p);
    EXPECT_EQ("640,360,100\n", std::string(line));
  }
  std::remove(s.outputPath.c_str());
  // rmdir succeeds only once the file has been removed.
  rmdir(dir.c_str());
}

TEST_F(PlatSimTest, TransferCountsMediaFaults) {
  auto frames = platsimtest::LoadClip(std::string(CAMLINK_TEST_DATA_DIR) + "/clip_640x360.h264");
  FakeAgent early;
  ASSERT_TRUE(early.Connect(sim_.TransferPort()));
  // Media sent before any registration belongs to no session and shows up as the one unregistered
  // packet.
  ASSERT_TRUE(early.SendBytes(EncodeLiveVideo({640, 360, 25, true, 1, 0}, frames[0].bytes)));

  FakeAgent agent;
  Register(agent, "cam2");
  auto live = [&](uint32_t no, bool key, uint32_t ts, const std::string& media) {
    return EncodeLiveVideo(VideoFields{640, 360, 25, key, no, ts}, media);
  };
  std::string badLength = live(9, false, 0, frames[1].bytes);
  // Byte 13 is the low byte of the media-length word (after the 4-byte length, type byte, two
  // 2-byte fields and the timestamp). Flipping bit 0 makes the length 1 off from what the packet
  // length implies.
  badLength[13] ^= 1;  // media length word no longer matches the packet length
  const std::string packets[] = {
      live(1, true, 1000, frames[0].bytes),
      live(3, false, 1040, frames[1].bytes),  // frame 2 lost
      live(4, true, 1080, frames[2].bytes),   // key bit on an inter frame
      live(5, false, 2080, frames[3].bytes),  // one second without frames
      live(5, false, 2120, frames[4].bytes),  // number repeated
      badLength,
      EncodeAudio(2200, 8000, 16, 1, 3, std::string(3001, 'a')),
      EncodeRecordedVideo(VideoFields{640, 360, 25, false, 6, 2160}, RecordTime{2024, 1, 2, 3, 4, 5},
                          frames[5].bytes),  // recorded video on a live session
  };
  for (const std::string& p : packets) ASSERT_TRUE(agent.SendBytes(p));
  // Six frames: the five live ones plus the recorded one. The bad-length packet is a header error,
  // not a frame.
  ASSERT_TRUE(sim_.Transfer().WaitForFrames("cam2", 6, kWait));
  // The audio packet is before the last video frame, so it has been counted.
  StreamStats s = sim_.Transfer().Stats("cam2");
  EXPECT_EQ(6u, s.videoFrames);
  // The gap is 1 then 3, the repeat is 5 then 5, the key mismatch is frame 4, and the timestamp
  // gap is 1080 to 2080 ms.
  EXPECT_EQ(1u, s.frameNoGaps);
  EXPECT_EQ(1u, s.frameNoRepeats);
  EXPECT_EQ(1u, s.keyFlagMismatches);
  EXPECT_EQ(1u, s.timestampGaps);
  EXPECT_EQ(1u, s.headerErrors);
  ASSERT_EQ(1u, s.errorSamples.size());
  EXPECT_NE(std::string::npos, s.errorSamples[0].find("length"));
  EXPECT_EQ(1u, s.audioPackets);
  EXPECT_EQ(8000, s.audioSampleRate);
  EXPECT_EQ(3, s.audioCodec);
  EXPECT_EQ(1u, s.wrongKind);
  EXPECT_EQ(1u, sim_.Transfer().UnregisteredPackets());
}

TEST_F(PlatSimTest, TransferChecksRecordedVideoOnPlaybackSessions) {
  auto frames = platsimtest::LoadClip(std::string(CAMLINK_TEST_DATA_DIR) + "/clip_640x360.h264");
  FakeAgent agent;
  Register(agent, "bak7");
  for (uint32_t i = 0; i < 30; ++i) {
    // The seconds are 0 for the first 25 frames and 1 for the last five, giving first 0 and last
    // 1.
    RecordTime t{2024, 1, 2, 3, 4, int(i / 25)};
    ASSERT_TRUE(agent.SendBytes(
        EncodeRecordedVideo(VideoFields{640, 360, 25, frames[i].key, i + 1, 40 * i}, t, frames[i].bytes)));
  }
  ASSERT_TRUE(sim_.Transfer().WaitForFrames("bak7", 30, kWait));
  // Two key frames fall in the first thirty frames of the clip.
  ASSERT_TRUE(sim_.Transfer().WaitForKeyFrames("bak7", 2, kWait));
  StreamStats s = sim_.Transfer().Stats("bak7");
  EXPECT_TRUE(s.playback);
  EXPECT_EQ(0u, s.wrongKind);
  EXPECT_EQ(0u, s.headerErrors);
  EXPECT_EQ(2024, s.firstRecordTime.year);
  EXPECT_EQ(0, s.firstRecordTime.second);
  EXPECT_EQ(1, s.lastRecordTime.second);
}

TEST_F(PlatSimTest, StalledViewerStopsReadingAndResumes) {
  FakeAgent agent;
  Register(agent, "cam3");
  sim_.Transfer().SetStalled("cam3", true);
  std::string media(60000, '\x11');
  uint32_t sent = 0;
  bool blocked = false;
  // The loop ends at the first send that times out, that is, once the stalled server has let the
  // socket buffers fill.
  for (uint32_t i = 1; i <= 2000 && !blocked; ++i) {  // at most 120 MB, far above any socket buffer
    // sent is the last packet written whole. The blocked packet may be partly written and is never
    // finished.
    if (agent.SendBytes(EncodeLiveVideo(VideoFields{640, 360, 25, false, i, 40 * i}, media), 300ms))
      sent = i;
    else
      blocked = true;
  }
  ASSERT_TRUE(blocked);
  // While stalled, the server reads nothing, so nothing is counted.
  EXPECT_EQ(0u, sim_.Transfer().Stats("cam3").videoFrames);
  sim_.Transfer().SetStalled("cam3", false);
  // After resuming, every whole packet arrives in order, so there are no number gaps.
  EXPECT_TRUE(sim_.Transfer().WaitForFrames("cam3", sent, 10s));
  EXPECT_EQ(0u, sim_.Transfer().Stats("cam3").frameNoGaps);
}

TEST_F(PlatSimTest, CloseMidFrameDropsTheConnectionInsideAPacket) {
  FakeAgent agent;
  Register(agent, "cam4");
  ASSERT_TRUE(sim_.Transfer().CloseMidFrame("cam4"));
  // The cut applies only inside media packets; text packets still arrive whole.
  ASSERT_TRUE(agent.SendMessage(0, {}));  // text packets still pass whole
  Message hb;
  ASSERT_TRUE(agent.ReadMessage(&hb));
  EXPECT_EQ(0, hb.type);
  // The result is ignored because the server may close before all 100000 bytes are written.
  agent.SendBytes(EncodeLiveVideo(VideoFields{640, 360, 25, true, 1, 0}, std::string(100000, '\x22')), 2s);
  EXPECT_TRUE(agent.WaitClosed());
  EXPECT_TRUE(sim_.Transfer().WaitForDisconnect("cam4", kWait));
  EXPECT_EQ(0u, sim_.Transfer().Stats("cam4").videoFrames);
  // The cut packet never arrived whole, so no media packet is counted for it.
  EXPECT_EQ(0u, sim_.Transfer().Stats("cam4").mediaPackets);  // the cut packet never arrived whole
}

TEST(PlatSimLifecycle, StopClosesConnectionsAndTransferServersAreSeparate) {
  PlatSimOptions opt;
  opt.transferPorts = {0, 0};
  PlatSim sim(opt);
  ASSERT_TRUE(sim.Start());
  ASSERT_EQ(2u, sim.TransferCount());
  EXPECT_NE(sim.TransferPort(0), sim.TransferPort(1));
  // The third argument selects the second transfer server's port. The index is the first argument
  // as text.
  EXPECT_EQ(std::to_string(sim.TransferPort(1)), sim.Camera(3, "x", 1).transPort);
  EXPECT_EQ("3", sim.Camera(3, "x", 1).index);

  FakeAgent a, b, c;
  ASSERT_TRUE(a.Connect(sim.TransferPort(1)));
  ASSERT_TRUE(a.SendMessage(1, {{"PWD", "407253"}, {"SxtId", "camB"}}));
  ASSERT_TRUE(sim.Transfer(1).WaitForRegistration("camB", kWait));
  // Each transfer server keeps its own registrations.
  EXPECT_TRUE(sim.Transfer(0).Registrations().empty());
  ASSERT_TRUE(b.Connect(sim.LogicPort()));
  ASSERT_TRUE(c.Connect(sim.MasterPort()));
  ASSERT_TRUE(sim.Logic().WaitForConnections(1, kWait));
  sim.Stop();
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(c.WaitClosed());
  // Stop is called again to check that a second call is harmless.
  sim.Stop();  // a second stop is harmless
}

TEST(PlatSimDiscovery, ParsesTheReplyLayout) {
  DiscoveryReply r;
  std::string e;
  const std::string good =
      "00000{\"devId\":\"ABC123\",\"devType\":\"9\",\"devIndexs\":\"4\",\"ip\":\"IP:192:168:1:10\"}0";
  // The size check guards the literal against accidental edits.
  ASSERT_EQ(77u, good.size());
  ASSERT_TRUE(ParseDiscoveryReply(good, &r, &e)) << e;
  EXPECT_EQ("ABC123", r.devId);
  EXPECT_EQ("9", r.devType);
  EXPECT_EQ("4", r.devIndexs);
  EXPECT_EQ("192:168:1:10", r.ip);
  ASSERT_TRUE(ParseDiscoveryReply(
      "00000{\"devId\":\"\",\"devType\":\"9\",\"devIndexs\":\"0\",\"ip\":\"IP:\"}0", &r, &e));
  EXPECT_EQ("", r.ip);
  // The explicit length of 62 keeps the trailing NUL, which must make the parse fail.
  const std::string withNul("00000{\"devId\":\"A\",\"devType\":\"9\",\"devIndexs\":\"4\",\"ip\":\"IP:1\"}0\0",
                            62);
  // The bad cases are: four leading zeros, reordered keys, an ip without "IP:", no trailing '0', a
  // trailing NUL, and a cut-off text.
  for (const std::string& bad : std::vector<std::string>{
           "0000{\"devId\":\"A\",\"devType\":\"9\",\"devIndexs\":\"4\",\"ip\":\"IP:1\"}0",
           "00000{\"devType\":\"9\",\"devId\":\"A\",\"devIndexs\":\"4\",\"ip\":\"IP:1\"}0",
           "00000{\"devId\":\"A\",\"devType\":\"9\",\"devIndexs\":\"4\",\"ip\":\"1\"}0",
           "00000{\"devId\":\"A\",\"devType\":\"9\",\"devIndexs\":\"4\",\"ip\":\"IP:1\"}",
           withNul,
           "00000{\"devId\":\"A",
       })
    EXPECT_FALSE(ParseDiscoveryReply(bad, &r, &e)) << bad;
}

TEST(PlatSimDiscovery, ClientSendsTheProbeAndTakesTheReply) {
  DiscoveryClient client;
  std::string e;
  // Port 0 binds an ephemeral local port.
  ASSERT_TRUE(client.Open("127.0.0.1", 0, &e)) << e;
  int responder = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(responder, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(responder, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  socklen_t sl = sizeof sa;
  // getsockname reads back the ephemeral port the kernel chose, so the probe can be aimed at it.
  getsockname(responder, reinterpret_cast<sockaddr*>(&sa), &sl);

  ASSERT_TRUE(client.SendProbe("127.0.0.1", ntohs(sa.sin_port)));
  char buf[128];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(responder, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(16, n);
  EXPECT_EQ(std::string(kDiscoveryProbe), std::string(buf, size_t(n)));
  // The probe echoed back is skipped; the reply is taken.
  const std::string reply =
      "00000{\"devId\":\"X\",\"devType\":\"9\",\"devIndexs\":\"1\",\"ip\":\"IP:127:0:0:1\"}0";
  // The probe is sent back first; Receive must skip it and return only the reply.
  sendto(responder, kDiscoveryProbe, 16, 0, reinterpret_cast<sockaddr*>(&from), fl);
  sendto(responder, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  std::string got;
  ASSERT_TRUE(client.Receive(&got, kWait));
  EXPECT_EQ(reply, got);
  // Nothing more was sent, so Receive fails once 100 ms pass.
  EXPECT_FALSE(client.Receive(&got, 100ms));
  close(responder);
}
