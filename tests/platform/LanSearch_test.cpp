/*
 * Checks the LAN-search responder from three sides: the reply builder's text and truncation, the
 * probe matcher's exact-text rule, and the receive loop `LanSearchProc` run on loopback and in
 * private network namespaces. `LoopbackResponder` starts the loop on its own thread and stops it
 * through a pipe. The helpers bind UDP sockets, send and receive single datagrams, and count open
 * descriptors so that the tests can check for leaks. Several tests change the global identity,
 * which the loop reads when it answers.
 */
#include "platform/LanSearch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/GlobalInfo.h"

namespace {

// `ChannelCount` is written before the lock is taken. Only `devId` and `DevIp` are written while
// `info.lock` is held.
void SetIdentity(const std::string& id, int channels, const std::string& ip) {
  CGlobalInfo& info = GetGlobalInfo();
  info.ChannelCount = channels;
  std::lock_guard<std::mutex> hold(info.lock);
  info.devId = id;
  info.DevIp = ip;
}

// Port 0 asks the kernel for a free port, which `LocalPort` can then read back. Returns -1 and
// closes the socket if either the socket call or the bind fails.
int BoundUdp(const char* addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void SendTo(int fd, const std::string& payload, uint16_t port, const char* addr = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// Waits up to timeoutMs for one datagram; empty when none came.
std::string Receive(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return {};
  char buf[512];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The count includes "." and ".." and the descriptor of the directory stream itself. These are the
// same on every call, so only differences between two counts mean anything.
int OpenDescriptors() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++count;
  if (d) closedir(d);
  return count;
}

// A responder on loopback: listens on a free port and replies to `replyFd`'s port.
class LoopbackResponder {
 public:
  // Finds a free port by binding a throwaway socket and closing it, so the loop can bind that port
  // itself. Replies are aimed at the port of the caller's already bound socket, so that socket
  // receives them.
  explicit LoopbackResponder(int replyFd) {
    int probe = BoundUdp("127.0.0.1", 0);
    cfg_.listenPort = LocalPort(probe);
    close(probe);
    cfg_.listenAddr = "127.0.0.1";
    cfg_.replyAddr = "127.0.0.1";
    cfg_.replyPort = LocalPort(replyFd);
    if (pipe(stop_) != 0) std::abort();
    cfg_.stopFd = stop_[0];
    thread_ = std::thread([this] { result_ = LanSearchProc(&cfg_); });
  }
  // `Stop` has to join the thread before the pipe ends are closed, or the loop could still be
  // waiting on a descriptor that has been closed.
  ~LoopbackResponder() {
    Stop();
    close(stop_[0]);
    close(stop_[1]);
  }
  // Writing a byte makes the pipe's read end readable, which is how the loop is told to return.
  // Calling this again after the join just returns the stored result.
  int Stop() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    return result_;
  }
  uint16_t port() const { return cfg_.listenPort; }

 private:
  LanSearchConfig cfg_;
  int stop_[2] = {-1, -1};
  int result_ = 0;
  std::thread thread_;
};

// Sends a probe until the responder (which binds asynchronously) answers.
std::string ProbeUntilAnswered(int fd, uint16_t port, const std::string& probe) {
  // Up to 50 tries of 100 ms each, so about 5 s in all before an empty string is returned.
  for (int i = 0; i < 50; ++i) {
    SendTo(fd, probe, port);
    std::string reply = Receive(fd, 100);
    if (!reply.empty()) return reply;
  }
  return {};
}

}  // namespace

TEST(LanSearchReply, FormatsAndBoundsTheIdentity) {
  struct Case {
    const char* id;
    int channels;
    const char* ip;
    const char* expected;
  } cases[] = {
      {"ABC123", 4, "192:168:1:10",
       "00000{\"devId\":\"ABC123\",\"devType\":\"9\",\"devIndexs\":\"4\",\"ip\":\"IP:192:168:1:10\"}0"},
      {"", 0, "", "00000{\"devId\":\"\",\"devType\":\"9\",\"devIndexs\":\"0\",\"ip\":\"IP:\"}0"},
      // An identifier that fills the device's 17-byte field is sent whole.
      {"0123456789ABCDEF", 1, "10:0:0:1",
       "00000{\"devId\":\"0123456789ABCDEF\",\"devType\":\"9\",\"devIndexs\":\"1\",\"ip\":\"IP:10:0:0:1\"}0"},
      {"0123456789ABCDEFG", 1, "10:0:0:1",
       "00000{\"devId\":\"0123456789ABCDEFG\",\"devType\":\"9\",\"devIndexs\":\"1\",\"ip\":\"IP:10:0:0:1\"}"
       "0"},
      // Over-long values are cut to the identifier field and a dotted-quad's length.
      {"0123456789ABCDEFXYZ", -2147483647 - 1, "255:255:255:255:9999",
       "00000{\"devId\":\"0123456789ABCDEFX\",\"devType\":\"9\",\"devIndexs\":\"-2147483648\",\"ip\":\"IP:"
       "255:"
       "255:"
       "255:255\"}0"},
  };
  // The same 128-byte buffer is large enough for every expected reply. For example, the first case
  // is 77 bytes: the five-digit prefix, the JSON object and a trailing "0".
  for (const Case& c : cases) {
    char buf[128];
    size_t len = BuildLanSearchReply(c.id, c.channels, c.ip, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, len), c.expected) << c.id;
  }
  char buf[128];
  EXPECT_EQ(77u, BuildLanSearchReply("ABC123", 4, "192:168:1:10", buf, sizeof(buf)));
  // A caller's buffer that is too small still gets a terminated, cut reply.
  char small[10];
  // With a 10-byte buffer the builder writes 9 characters plus a terminator and returns 9, not the
  // 77 bytes the full reply would need.
  EXPECT_EQ(9u, BuildLanSearchReply("ABC123", 4, "192:168:1:10", small, sizeof(small)));
  EXPECT_STREQ("00000{\"de", small);
}

TEST(LanSearchProbe, MatchesOnlyTheExactText) {
  const std::string probe = kLanSearchProbe;
  struct Case {
    std::string datagram;
    bool isProbe;
  } cases[] = {
      {probe, true},
      {probe + std::string("\0junk", 5), true},
      {probe + "\n", false},
      {probe + " ", false},
      {"xibpaq * zxkbvew", false},
      {"", false},
      {std::string(200, 'X'), false},
  };
  // The datagram is passed with its full size, so embedded NULs reach the matcher. A probe
  // followed by NUL still matches, but a probe followed by a newline or a space does not.
  for (const Case& c : cases) EXPECT_EQ(c.isProbe, IsLanSearchProbe(c.datagram.data(), c.datagram.size()));
}

TEST(LanSearchProc, AnswersProbesOnLoopback) {
  SetIdentity("ABC123", 4, "192:168:1:10");
  int client = BoundUdp("127.0.0.1", 0);
  ASSERT_GE(client, 0);
  LoopbackResponder responder(client);

  // Bytes after a NUL do not matter.
  std::string reply =
      ProbeUntilAnswered(client, responder.port(), std::string(kLanSearchProbe) + std::string("\0zz", 3));
  // 77 is the length of the reply; the NUL and the bytes after it in the probe did not change the
  // answer.
  EXPECT_EQ(77u, reply.size());
  EXPECT_EQ("00000{\"devId\":\"ABC123\",\"devType\":\"9\",\"devIndexs\":\"4\",\"ip\":\"IP:192:168:1:10\"}0",
            reply);

  // A trailing line end and an empty datagram get no reply; the loop goes on.
  SendTo(client, std::string(kLanSearchProbe) + "\n", responder.port());
  SendTo(client, "", responder.port());
  // A single 300 ms wait covers both rejected datagrams. A later real probe is still answered,
  // which shows the loop kept running.
  EXPECT_EQ("", Receive(client, 300));

  // The identity is read at reply time.
  SetIdentity("", 0, "");
  SendTo(client, kLanSearchProbe, responder.port());
  EXPECT_EQ("00000{\"devId\":\"\",\"devType\":\"9\",\"devIndexs\":\"0\",\"ip\":\"IP:\"}0",
            Receive(client, 2000));
  close(client);
}

TEST(LanSearchProc, RestartRebindsWithoutLeakingDescriptors) {
  int client = BoundUdp("127.0.0.1", 0);
  ASSERT_GE(client, 0);
  int before = OpenDescriptors();
  for (int i = 0; i < 5; ++i) {
    LoopbackResponder responder(client);
    EXPECT_FALSE(ProbeUntilAnswered(client, responder.port(), kLanSearchProbe).empty());
    // A loop stopped through the pipe returns -1.
    EXPECT_EQ(-1, responder.Stop());
  }
  // After five start and stop cycles the descriptor count must match, so every socket the loop
  // opened was closed.
  EXPECT_EQ(before, OpenDescriptors());

  // The same port can be bound again right after the responder returned.
  LanSearchConfig cfg;
  int probe = BoundUdp("127.0.0.1", 0);
  cfg.listenPort = LocalPort(probe);
  close(probe);
  cfg.listenAddr = "127.0.0.1";
  int stop[2];
  ASSERT_EQ(0, pipe(stop));
  cfg.stopFd = stop[0];
  // The stop byte is written before the call, so the loop binds the port, sees the pipe is
  // readable and returns at once on this thread.
  ASSERT_EQ(1, write(stop[1], "x", 1));
  EXPECT_EQ(-1, LanSearchProc(&cfg));
  // Binding the same port again only works if the loop released it before returning.
  int again = BoundUdp("127.0.0.1", cfg.listenPort);
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
  close(stop[0]);
  close(stop[1]);
  close(client);
}

TEST(LanSearchProc, BindFailureReturnsMinusOne) {
  int holder = BoundUdp("127.0.0.1", 0);
  ASSERT_GE(holder, 0);
  LanSearchConfig cfg;
  cfg.listenAddr = "127.0.0.1";
  // The port is already held by `holder`, so the loop's bind fails. It must return -1 without
  // leaving a descriptor open.
  cfg.listenPort = LocalPort(holder);
  int before = OpenDescriptors();
  EXPECT_EQ(-1, LanSearchProc(&cfg));
  EXPECT_EQ(before, OpenDescriptors());
  close(holder);
}

// The product configuration (port 48000, reply to 255.255.255.255) in two
// private network namespaces joined by a veth pair: a LAN client on the second
// address sends the probe and receives the real broadcast.
TEST(LanSearchProc, BroadcastReplyInPrivateNamespaces) {
  // The process id keeps the namespace and interface names apart between test runs going on at the
  // same time.
  const std::string tag = std::to_string(getpid());
  const std::string nsDev = "clk-dev-" + tag, nsLan = "clk-lan-" + tag;
  const std::string setup = "ip netns add " + nsDev + " && ip netns add " + nsLan + " && ip link add clkd" +
                            tag + " netns " + nsDev + " type veth peer name clkl" + tag + " netns " + nsLan +
                            " && ip -n " + nsDev + " addr add 10.213.0.1/24 dev clkd" + tag + " && ip -n " +
                            nsLan + " addr add 10.213.0.2/24 dev clkl" + tag + " && ip -n " + nsDev +
                            " link set clkd" + tag + " up && ip -n " + nsLan + " link set clkl" + tag +
                            " up && ip -n " + nsDev + " link set lo up && ip -n " + nsDev +
                            " route add default dev clkd" + tag + " 2>/dev/null";
  const std::string teardown =
      "ip netns del " + nsDev + " 2>/dev/null; ip netns del " + nsLan + " 2>/dev/null";
  // Any failure in setup skips the test, after a teardown that removes whatever part of the setup
  // had already been created.
  if (std::system((setup + " >/dev/null 2>&1").c_str()) != 0) {
    (void)!std::system(teardown.c_str());
    GTEST_SKIP() << "cannot create network namespaces here (needs root and iproute2)";
  }
  SetIdentity("NS0001", 2, "10:213:0:1");

  // `setns` changes the network namespace of the calling thread only. That is why the device and
  // the LAN client each enter their own namespace on their own thread.
  auto enter = [](const std::string& ns) {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    return ok;
  };

  int stop[2];
  ASSERT_EQ(0, pipe(stop));
  int result = 0;
  bool entered = false;
  LanSearchConfig cfg;  // product defaults: port 48000, broadcast reply
  cfg.stopFd = stop[0];
  std::thread device([&] {
    entered = enter(nsDev);
    if (entered) result = LanSearchProc(&cfg);
  });

  std::string reply;
  std::thread lan([&] {
    if (!enter(nsLan)) return;
    // The client binds port 48000 on every address and turns on `SO_BROADCAST`, so it can receive
    // the reply broadcast to that port.
    int fd = BoundUdp("0.0.0.0", 48000);
    if (fd < 0) return;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    for (int i = 0; i < 50 && reply.empty(); ++i) {
      SendTo(fd, kLanSearchProbe, 48000, "10.213.0.1");
      reply = Receive(fd, 100);
    }
    close(fd);
  });
  lan.join();
  (void)!write(stop[1], "x", 1);
  device.join();
  close(stop[0]);
  close(stop[1]);
  (void)!std::system(teardown.c_str());

  // The assertions come after the teardown, so the namespaces are removed even when a check fails.
  ASSERT_TRUE(entered);
  EXPECT_EQ(-1, result);
  EXPECT_EQ("00000{\"devId\":\"NS0001\",\"devType\":\"9\",\"devIndexs\":\"2\",\"ip\":\"IP:10:213:0:1\"}0",
            reply);
}
