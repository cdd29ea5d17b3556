// The transfer server's frame log: which connection carried each video
// packet, with its number and key flag, so tests can see where a stream
// restarts and what a new connection begins with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeAgent.h"
#include "platsim/PlatSim.h"

using namespace platsim;
using namespace std::chrono_literals;
using platsimtest::FakeAgent;

namespace {

constexpr auto kWait = 5s;

std::string Frame(uint32_t frameNo, bool key) {
  // Only the header matters to the log; the payload need not decode.
  return EncodeLiveVideo(VideoFields{640, 360, 25, key, frameNo, frameNo * 40}, std::string(64, '\x11'));
}

void Register(PlatSim& sim, FakeAgent& agent, const std::string& id, size_t nth) {
  ASSERT_TRUE(agent.Connect(sim.TransferPort()));
  ASSERT_TRUE(agent.SendMessage(1, {{"PWD", "407253"}, {"SxtId", id}}));
  ASSERT_TRUE(sim.Transfer().WaitForRegistration(id, kWait, nth));
}

}  // namespace

TEST(PlatSimFrameLog, KeepsEachPacketsConnectionNumberAndKeyFlagAcrossReconnects) {
  PlatSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  TransferServer& t = sim.Transfer();
  t.SetFrameLog(4);

  FakeAgent agent;
  Register(sim, agent, "cam1", 1);
  for (uint32_t n : {1u, 2u, 3u}) ASSERT_TRUE(agent.SendBytes(Frame(n, n == 1)));
  ASSERT_TRUE(t.WaitForFrames("cam1", 3, kWait));
  const int firstConn = t.Registrations().at(0).connId;

  // The server drops the camera's connection; the camera comes back on a new
  // one. Media sent there before the registration belongs to no session.
  ASSERT_TRUE(t.CloseSession("cam1"));
  EXPECT_TRUE(agent.WaitClosed());
  ASSERT_TRUE(t.WaitForDisconnect("cam1", kWait));
  ASSERT_TRUE(agent.Connect(sim.TransferPort()));
  ASSERT_TRUE(agent.SendBytes(Frame(9, false)));
  ASSERT_TRUE(agent.SendMessage(1, {{"PWD", "407253"}, {"SxtId", "cam1"}}));
  ASSERT_TRUE(t.WaitForRegistration("cam1", kWait, 2));
  for (uint32_t n : {1u, 2u}) ASSERT_TRUE(agent.SendBytes(Frame(n, n == 1)));
  ASSERT_TRUE(t.WaitForFrames("cam1", 5, kWait));
  EXPECT_EQ(t.UnregisteredPackets(), 1u);
  const int secondConn = t.Registrations().at(1).connId;
  ASSERT_NE(firstConn, secondConn);

  // Bounded: only the last four packets are kept, oldest first.
  std::vector<FrameRecord> log = t.FrameLog("cam1");
  ASSERT_EQ(log.size(), 4u);
  const struct {
    int conn;
    uint32_t frameNo;
    bool key;
  } expected[] = {
      {firstConn, 2, false}, {firstConn, 3, false}, {secondConn, 1, true}, {secondConn, 2, false}};
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].connId, expected[i].conn);
    EXPECT_EQ(log[i].frameNo, expected[i].frameNo);
    EXPECT_EQ(log[i].key, expected[i].key);
    EXPECT_EQ(log[i].width, 640);
    EXPECT_EQ(log[i].height, 360);
  }
  EXPECT_TRUE(t.FrameLog("nobody").empty());

  // A limit of 0 (the default) keeps nothing.
  t.SetFrameLog(0);
  EXPECT_TRUE(t.FrameLog("cam1").empty());
}
