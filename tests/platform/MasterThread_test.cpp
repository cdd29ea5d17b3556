/*
 * Tests the master-server step. `OnMasterMessage` turns type-1 JSON replies into the global
 * logic-server address. `MasterRendezvous` tries the configured hosts in order, sends the login
 * text and waits out a reply window. `MasterThreadProc` then runs a session built by the
 * configured factory. Rendezvous tests use the `platsim` simulator on loopback. Thread tests swap
 * in `FakeServerLogic` through `MakeFakeSession`, which shares its instance with the test through
 * `g_Session` so the test can stop it.
 */
#include "platform/MasterThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/GlobalInfo.h"
#include "platform/TcpClient.h"
#include "platsim/PlatSim.h"
#include "support/SessionFakes.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
}

// Feeds one received text packet (type byte '0' + text) to the callback.
void Deliver(const std::string& text) {
  std::string payload = "0" + text;
  OnMasterMessage(payload.data(), static_cast<int32_t>(payload.size()), nullptr);
}

// Only the first host is set. The 300 ms default window keeps tests short compared with the 2999
// ms used in the product.
MasterConfig LoopbackConfig(uint16_t port, uint32_t windowMs = 300) {
  MasterConfig cfg;
  cfg.hosts[0] = "127.0.0.1";
  cfg.hosts[1] = nullptr;
  cfg.hosts[2] = nullptr;
  cfg.port = port;
  cfg.connectTimeoutSec = 2;
  cfg.replyWindowMs = windowMs;
  return cfg;
}

}  // namespace

TEST(OnMasterMessage, ReadsTheLogicAddressFromTypeOneReplies) {
  struct Case {
    const char* text;
    const char* ip;
    int port;
  } cases[] = {
      {"{\"msgType\":1,\"params\":{\"LogicServerIp\":\"10.0.0.5\",\"LogicServerPort\":\"9001\"}}", "10.0.0.5",
       9001},
      // Digits followed by letters: the leading number.
      {"{\"msgType\":1,\"params\":{\"LogicServerIp\":\"h\",\"LogicServerPort\":\"12ab\"}}", "h", 12},
      {"{\"msgType\":1,\"params\":{\"LogicServerIp\":\"h\",\"LogicServerPort\":\"abc\"}}", "h", 0},
      {"{\"msgType\":1,\"params\":{\"LogicServerPort\":\"9001\"}}", "", 9001},
      {"{\"msgType\":1,\"params\":{\"LogicServerIp\":\"h\"}}", "h", 0},
  };
  // Each case starts from stale values, so every field is checked as overwritten. A missing IP
  // becomes empty and a missing or non-numeric port becomes 0. "12ab" gives 12 from its leading
  // digits.
  for (const Case& c : cases) {
    GetGlobalInfo().LogicServerIp = "stale";
    GetGlobalInfo().LogicServerPort = -7;
    Deliver(c.text);
    EXPECT_EQ(c.ip, GetGlobalInfo().LogicServerIp) << c.text;
    EXPECT_EQ(c.port, GetGlobalInfo().LogicServerPort) << c.text;
  }
}

TEST(OnMasterMessage, IgnoresOtherTypesAndNonMessages) {
  const char* texts[] = {
      "{\"msgType\":2,\"params\":{\"LogicServerIp\":\"x\",\"LogicServerPort\":\"1\"}}",
      "not json at all",
      "",
  };
  for (const char* text : texts) {
    GetGlobalInfo().LogicServerIp = "keep";
    GetGlobalInfo().LogicServerPort = 5;
    Deliver(text);
    EXPECT_EQ("keep", GetGlobalInfo().LogicServerIp) << text;
    EXPECT_EQ(5, GetGlobalInfo().LogicServerPort) << text;
  }
  OnMasterMessage(nullptr, 0, nullptr);  // an empty packet carries no type byte
  EXPECT_EQ("keep", GetGlobalInfo().LogicServerIp);
}

TEST(MasterRendezvous, SendsTheLoginTextAndLearnsTheLogicServer) {
  platsim::PlatSim sim;
  ASSERT_TRUE(sim.Start());
  CTcpClient master;
  master.Init(256, 1, OnMasterMessage, nullptr);
  MasterConfig cfg = LoopbackConfig(sim.MasterPort());

  ASSERT_TRUE(MasterRendezvous(master, cfg));
  EXPECT_EQ(sim.AdvertiseAddress(), GetGlobalInfo().LogicServerIp);
  EXPECT_EQ(sim.LogicPort(), GetGlobalInfo().LogicServerPort);
  // The connection to the master is closed again once the rendezvous returns.
  EXPECT_FALSE(master.IsConnect());

  ASSERT_TRUE(sim.Master().WaitForLogins(1, milliseconds(2000)));
  auto received = sim.Master().Messages();
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ(std::string(kMasterLoginText), received[0].text);
  EXPECT_EQ(std::string(platsim::kMasterLoginText), received[0].text);
  EXPECT_TRUE(received[0].framingOk);
}

TEST(MasterRendezvous, UnusableRepliesLeaveNoLogicAddress) {
  platsim::PlatSim sim;
  ASSERT_TRUE(sim.Start());
  const platsim::MasterReply modes[] = {platsim::MasterReply::PortZero, platsim::MasterReply::NoLogicIp,
                                        platsim::MasterReply::Garbage, platsim::MasterReply::Silent};
  for (platsim::MasterReply mode : modes) {
    sim.Master().SetReply(mode);
    CTcpClient master;
    master.Init(256, 1, OnMasterMessage, nullptr);
    EXPECT_FALSE(MasterRendezvous(master, LoopbackConfig(sim.MasterPort())));
    // Each failing mode must leave either no IP or a port below 1, so nothing can treat the
    // address as usable.
    EXPECT_TRUE(GetGlobalInfo().LogicServerIp.empty() || GetGlobalInfo().LogicServerPort < 1);
  }
}

TEST(MasterRendezvous, WindowLastsItsFullLengthAfterTheReply) {
  platsim::PlatSim sim;
  ASSERT_TRUE(sim.Start());
  CTcpClient master;
  master.Init(256, 1, OnMasterMessage, nullptr);
  MasterConfig cfg = LoopbackConfig(sim.MasterPort(), 2999);  // the product's window
  auto t0 = Clock::now();
  ASSERT_TRUE(MasterRendezvous(master, cfg));
  long ms = ElapsedMs(t0);
  // Even though the simulator answers at once, the call lasts at least about the whole 2999 ms
  // window.
  EXPECT_GE(ms, 2950);
  EXPECT_LT(ms, 5000);
}

TEST(MasterRendezvous, FallsThroughTheEndpointsInOrder) {
  platsim::PlatSim sim;
  ASSERT_TRUE(sim.Start());
  CTcpClient master;
  master.Init(256, 1, OnMasterMessage, nullptr);
  MasterConfig cfg = LoopbackConfig(sim.MasterPort());
  // A name the resolver refuses without asking any server, then a refused
  // endpoint, then the simulator: the first two fail at once, not after 5 s.
  cfg.hosts[0] = "bad..name";
  cfg.hosts[1] = "127.0.0.2";  // nothing listens on this loopback address
  cfg.hosts[2] = "127.0.0.1";
  cfg.connectTimeoutSec = 5;
  auto t0 = Clock::now();
  ASSERT_TRUE(MasterRendezvous(master, cfg));
  // Both bad hosts must fail fast. Had either waited for the 5 s connect timeout, the elapsed time
  // would pass 3000 ms.
  EXPECT_LT(ElapsedMs(t0), 3000);
  // Only the third host reached the simulator.
  EXPECT_EQ(1u, sim.Master().ConnectionCount());
}

TEST(MasterRendezvous, NoEndpointAnswering) {
  CTcpClient master;
  master.Init(256, 1, OnMasterMessage, nullptr);
  MasterConfig cfg = LoopbackConfig(1);
  cfg.hosts[0] = "bad..name";
  auto t0 = Clock::now();
  EXPECT_FALSE(MasterRendezvous(master, cfg));
  EXPECT_LT(ElapsedMs(t0), 3000);
}

namespace {
// Set by the factory each time it runs, so the test thread can reach the session that
// `MasterThreadProc` created.
std::atomic<FakeServerLogic*> g_Session{nullptr};
bool g_LoginResult = true;
SessionTiming g_Timing;
// Each call makes a new fake whose login succeeds or fails according to `g_LoginResult` at that
// moment.
CServerLogic* MakeFakeSession() {
  auto* s = new FakeServerLogic(g_Timing);
  s->loginResult = g_LoginResult;
  g_Session = s;
  return s;
}
}  // namespace

TEST(MasterThreadProc, EndsWhenTheDeviceLoginFails) {
  g_LoginResult = false;
  MasterConfig cfg = LoopbackConfig(1);
  cfg.createSession = MakeFakeSession;
  testing::internal::CaptureStdout();
  // Port 1 on loopback is used here. The captured output must show the failed device login
  // followed by a logout.
  EXPECT_EQ(-1, MasterThreadProc(&cfg));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("CServerLogic Login Dev false"));
  EXPECT_NE(std::string::npos, out.find("Logout Dev "));
}

// The platform side has no device session of its own: without the one the
// program entry wires in, the thread ends at once instead of dereferencing null.
TEST(MasterThreadProc, EndsAtOnceWithoutASessionToRun) {
  MasterConfig cfg = LoopbackConfig(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, MasterThreadProc(nullptr));
  EXPECT_EQ(-1, MasterThreadProc(&cfg));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("no server session to run"));
}

TEST(MasterThreadProc, RunsTheServerSessionOnTheLearnedAddress) {
  platsim::PlatSim sim;
  ASSERT_TRUE(sim.Start());
  g_LoginResult = true;
  g_Session = nullptr;
  std::atomic<bool> stop{false};
  MasterConfig cfg = LoopbackConfig(sim.MasterPort());
  cfg.createSession = MakeFakeSession;
  cfg.pauseMs = 200;
  cfg.stop = &stop;
  std::thread master([&] { MasterThreadProc(&cfg); });

  platsim::Received login;
  EXPECT_TRUE(sim.Logic().WaitForLogin(milliseconds(5000), &login));
  stop = true;
  // Waits up to 1 s for the factory to have run, then asks the session to stop, so the join below
  // can finish.
  for (int i = 0; i < 100 && !g_Session.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
  if (g_Session.load()) g_Session.load()->RequestStop();
  master.join();
}
