#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "SystemHelpers.h"
#include "platsim/Discovery.h"

using namespace systest;

namespace {

// A second private namespace, the "LAN", joined to the test's own namespace
// (where the agent runs) by a veth pair: 10.213.7.1 on the agent's side,
// 10.213.7.2 on the LAN side. The agent's broadcast replies leave through the
// veth and reach a client there. Removed again by the destructor.
class LanNamespace {
 public:
  LanNamespace() : tag_(std::to_string(getpid())), ns_("clk-syslan-" + tag_) {
    const std::string dev = "cld" + tag_, lan = "cll" + tag_;
    const std::string setup =
        "ip netns add " + ns_ + " && ip link add " + dev + " type veth peer name " + lan + " netns " + ns_ +
        " && ip addr add 10.213.7.1/24 dev " + dev + " && ip link set " + dev + " up && ip -n " + ns_ +
        " addr add 10.213.7.2/24 dev " + lan + " && ip -n " + ns_ + " link set " + lan + " up && ip -n " +
        ns_ + " link set lo up" + " && ip route add default dev " + dev;
    ok_ = std::system((setup + " >/dev/null 2>&1").c_str()) == 0;
  }
  ~LanNamespace() { (void)!std::system(("ip netns del " + ns_ + " >/dev/null 2>&1").c_str()); }
  bool ok() const { return ok_; }
  // Moves the calling thread into the LAN namespace.
  bool Enter() const {
    int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY);
    bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    return entered;
  }

 private:
  std::string tag_, ns_;
  bool ok_ = false;
};

}  // namespace

// A probe on UDP 48000 is answered with a broadcast carrying the device's
// identity as the agent read it from the device; other texts get nothing.
TEST_F(CameraSystemTest, DiscoveryProbeGetsTheBroadcastIdentity) {
  if (!privateNetwork_)
    GTEST_SKIP() << "no private network namespace here: the agent's broadcast reply would leave the machine";
  // 17 characters: the device's whole identifier field, no terminator.
  deviceOptions_.identity.devId = "DISC0000000000777";
  deviceOptions_.identity.channelCount = 6;
  const uint8_t ip[4] = {10, 213, 7, 1};
  std::copy(ip, ip + 4, deviceOptions_.identity.ip);
  BringUp({{0, "disc-cam", 0}});
  if (IsSkipped() || HasFatalFailure()) return;

  LanNamespace lan;
  if (!lan.ok()) GTEST_SKIP() << "cannot make a second network namespace with a veth pair (needs iproute2)";

  std::string error, reply, noise;
  bool entered = false, opened = false;
  std::thread client([&] {
    entered = lan.Enter();
    if (!entered) return;
    platsim::DiscoveryClient c;
    opened = c.Open("0.0.0.0", platsim::kDiscoveryPort, &error);
    if (!opened) return;
    // Texts that are not the probe get no reply.
    for (const char* text : {"XIBPAQ * ZXKBVEW\n", "xibpaq * zxkbvew", "XIBPAQ  * ZXKBVEW"}) {
      c.SendProbe("10.213.7.1", platsim::kDiscoveryPort, text);
    }
    c.Receive(&noise, milliseconds(800));
    // The probe: the agent (bound once its thread runs) answers each one.
    for (int i = 0; i < 50 && reply.empty(); ++i) {
      c.SendProbe("10.213.7.1", platsim::kDiscoveryPort);
      c.Receive(&reply, milliseconds(200));
    }
  });
  client.join();
  ASSERT_TRUE(entered);
  ASSERT_TRUE(opened) << error;
  EXPECT_EQ(noise, "");
  ASSERT_FALSE(reply.empty()) << "no discovery reply";
  EXPECT_EQ(
      reply,
      "00000{\"devId\":\"DISC0000000000777\",\"devType\":\"9\",\"devIndexs\":\"6\",\"ip\":\"IP:10:213:7:"
      "1\"}0");
  platsim::DiscoveryReply parsed;
  ASSERT_TRUE(platsim::ParseDiscoveryReply(reply, &parsed, &error)) << error;
  EXPECT_EQ(parsed.devId, login_.msg.params["devId"]);
  EXPECT_TRUE(agent_.Running());
}
