/*
 * Exercises the TPSocket wrappers on real loopback sockets. Failing calls must print a fixed
 * message and leave errno as the system set it, while successful ones stay silent. Option setters
 * are checked by reading each option back. Send-all must deliver every byte to a slow reader
 * without spinning, and the select and timed-receive wrappers are timed against their time-outs.
 * Small helpers make bound UDP sockets, connected TCP pairs and a checkable byte pattern, and
 * printed messages are compared through gtest's stdout and stderr capture.
 */
#include "TPBase/TPSocket/TPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps a wall-clock change during a test from skewing the measured waits.
long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  // The result is not checked. An unbound socket reports port 0, which OpenFillsTheAddress uses to
  // see that tp_udp_open did not bind; a failed call also yields 0 through the zeroed address.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// UDP socket bound to an ephemeral loopback port.
int BoundUdp() {
  // Port 0 lets the kernel pick a free port; errors from socket and bind are not checked, and
  // callers learn the port through PortOf.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
  return fd;
}

// A connected TCP pair on loopback; both ends closed by the destructor.
struct TcpPair {
  int client = -1;
  int server = -1;
  // A size of zero keeps the system default for that buffer.
  TcpPair(int sndBuf = 0, int rcvBuf = 0) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    // Set before listening so the accepted end starts with it.
    if (rcvBuf > 0) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
    bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    // A backlog of 1 suffices: the single loopback connect completes against the listening socket
    // before accept takes it.
    listen(listener, 1);
    // Port 0 was bound, so the chosen port is read back before connecting.
    a.sin_port = htons(PortOf(listener));
    client = socket(AF_INET, SOCK_STREAM, 0);
    // This is set before connect so the connection starts with the smaller send buffer.
    if (sndBuf > 0) setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sndBuf, sizeof(sndBuf));
    connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    server = accept(listener, nullptr, nullptr);
    // Only one connection is wanted, so the listener is closed once it has been accepted.
    close(listener);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

std::vector<char> Pattern(size_t n) {
  std::vector<char> v(n);
  // Byte i is (131*i + i/977) mod 256, so bytes 0, 1 and 2 are 0, 131 and 6. The i/977 term shifts
  // the 256-byte cycle every 977 bytes, so a chunk that is lost, repeated or placed at the wrong
  // offset almost never matches.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return v;
}

double ThreadCpuSeconds() {
  timespec ts{};
  // CLOCK_THREAD_CPUTIME_ID counts only the calling thread, so the reader thread's work stays out
  // of the sender's CPU time.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- plain wrappers ----

TEST(TPSocketWrappers, FailedCallsPrintTheirMessageAndKeepErrno) {
  struct Case {
    const char* message;
    std::function<int()> call;
    int err;
  };
  sockaddr_in a = Loopback(1);
  socklen_t len = sizeof(a);
  int value = 1;
  // Each call gets an invalid descriptor or address family and must fail; select with a negative
  // descriptor count gives EINVAL.
  const Case cases[] = {
      {"socket error", [] { return tp_socket(-1, SOCK_STREAM, 0); }, EAFNOSUPPORT},
      {"bind error", [&] { return tp_bind(-1, reinterpret_cast<sockaddr*>(&a), len); }, EBADF},
      {"listen error", [] { return tp_listen(-1, 1); }, EBADF},
      {"accept error", [&] { return tp_accept(-1, reinterpret_cast<sockaddr*>(&a), &len); }, EBADF},
      {"connect error", [&] { return tp_connect(-1, reinterpret_cast<sockaddr*>(&a), len); }, EBADF},
      {"getpeername error", [&] { return tp_getpeername(-1, reinterpret_cast<sockaddr*>(&a), &len); }, EBADF},
      {"getsockname error", [&] { return tp_getsockname(-1, reinterpret_cast<sockaddr*>(&a), &len); }, EBADF},
      {"getsockopt error",
       [&] {
         socklen_t vl = sizeof(value);
         return tp_getsockopt(-1, SOL_SOCKET, SO_TYPE, &value, &vl);
       },
       EBADF},
      {"setsockopt error", [&] { return tp_setsockopt(-1, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)); },
       EBADF},
      {"shutdown error", [] { return tp_shutdown(-1, SHUT_RDWR); }, EBADF},
      {"select error", [] { return tp_selectfd(-1, nullptr, nullptr, nullptr, nullptr); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStdout();
    errno = 0;
    const int result = c.call();
    // errno is cleared before the call and saved right after it, before gtest's own work in the
    // checks below can change it.
    const int err = errno;
    // None of the messages carries a newline, so the comparison is exact.
    EXPECT_EQ(c.message, testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, result);
    EXPECT_EQ(c.err, err);
  }
}

TEST(TPSocketWrappers, SuccessfulCallsAreSilentAndPassResultsThrough) {
  testing::internal::CaptureStdout();
  int fd = tp_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_in a = Loopback(0);
  EXPECT_EQ(0, tp_bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)));
  EXPECT_EQ(0, tp_listen(fd, 4));
  sockaddr_in got{};
  socklen_t len = sizeof(got);
  EXPECT_EQ(0, tp_getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len));
  int type = 0;
  socklen_t typeLen = sizeof(type);
  EXPECT_EQ(0, tp_getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen));
  EXPECT_EQ(SOCK_STREAM, type);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_NE(0, got.sin_port);

  // tp_closesocket resets the caller's variable to -1, so a second close on it fails; a null
  // pointer is refused.
  EXPECT_EQ(0, tp_closesocket(&fd));
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(-1, tp_closesocket(&fd));
  EXPECT_EQ(-1, tp_closesocket(nullptr));
}

TEST(TPSocketOptions, NodelayAndMulticastLoop) {
  TcpPair pair;
  ASSERT_EQ(0, tp_set_nodelay(pair.client));
  int on = 0;
  socklen_t len = sizeof(on);
  getsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_EQ(1, on);

  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, tp_set_nodelay(-1));
  EXPECT_EQ("error setsockopt nodelay", testing::internal::GetCapturedStdout());

  int udp = BoundUdp();
  for (char want : {0, 1}) {
    ASSERT_EQ(0, tp_set_multicast_loop(udp, want));
    // got starts at 9, a value neither case writes, so a read that leaves it unchanged shows up.
    unsigned char got = 9;
    socklen_t gl = sizeof(got);
    getsockopt(udp, IPPROTO_IP, IP_MULTICAST_LOOP, &got, &gl);
    EXPECT_EQ(want, static_cast<char>(got));
  }
  tp_close(udp);
}

TEST(TPSocketOptions, NonblockSwitch) {
  char path[] = "/tmp/tpsocket-flags-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  // A regular file is used because file status flags work on any descriptor; unlinking right away
  // still leaves the open descriptor usable. O_APPEND is set first so the test sees what happens
  // to other status flags.
  fcntl(fd, F_SETFL, O_APPEND);

  ASSERT_EQ(0, tp_set_nonblock(1, fd));
  EXPECT_EQ(O_APPEND | O_NONBLOCK, fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK));
  // Switching off writes an empty flag word: O_APPEND goes too.
  ASSERT_EQ(0, tp_set_nonblock(0, fd));
  EXPECT_EQ(0, fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK));
  close(fd);

  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, tp_set_nonblock(1, -1));
  // For a bad descriptor the message goes to stdout with no newline.
  EXPECT_EQ("fcntl(F_GETFL, O_NONBLOCK)", testing::internal::GetCapturedStdout());
}

// ---- send-all ----

TEST(TPSendAll, NothingToSend) {
  TcpPair pair;
  // Zero bytes counts as success with 0 sent, while a null buffer or a negative length fails.
  EXPECT_EQ(0, tp_send_all(pair.client, "x", 0));
  EXPECT_EQ(-1, tp_send_all(pair.client, nullptr, 4));
  EXPECT_EQ(-1, tp_send_all(pair.client, "x", -1));
}

// The reader takes small bites with pauses, so the sender's buffer fills and
// send-all must loop over partial sends (blocking) or would-block results
// (non-blocking) until every byte is out, intact and in order. The
// non-blocking sender must wait, not spin: its CPU time stays far below the
// time it takes.
TEST(TPSendAll, SlowReaderGetsEveryByte) {
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    // The 16 KiB buffers at each end hold only a small part of the 1 MiB payload, so the sender
    // blocks or gets would-block results many times.
    TcpPair pair(16384, 16384);
    if (nonblocking) {
      ASSERT_EQ(0, tp_set_nonblock(1, pair.client));
    }
    const std::vector<char> data = Pattern(1024 * 1024);

    std::vector<char> got;
    std::thread reader([&] {
      char chunk[4096];
      size_t nextPause = 0;
      // The deadline keeps a stalled sender from hanging the test: the reader gives up and the
      // byte comparison fails.
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (got.size() < data.size() && Clock::now() < deadline) {
        const ssize_t n = recv(pair.server, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
        // A 5 ms pause every 32 KiB gives 32 pauses over 1 MiB, about 160 ms, which is why the
        // wall time is expected to exceed 0.1 s.
        if (got.size() >= nextPause) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          nextPause += 32768;
        }
      }
    });
    const auto start = Clock::now();
    const double cpuStart = ThreadCpuSeconds();
    // This runs on the test's own thread, so ThreadCpuSeconds measures only the sender.
    const int sent = tp_send_all(pair.client, data.data(), static_cast<int>(data.size()));
    const double cpu = ThreadCpuSeconds() - cpuStart;
    const double wall = static_cast<double>(MsSince(start)) / 1000.0;
    // Only the reader writes got, so it is read only after join.
    reader.join();

    EXPECT_EQ(static_cast<int>(data.size()), sent);
    EXPECT_TRUE(got == data);
    EXPECT_GT(wall, 0.1);  // the reader really held the sender back
    EXPECT_LT(cpu, wall / 2) << "cpu " << cpu << " s over " << wall << " s";
  }
}

TEST(TPSendAll, ClosedPeerIsAnError) {
  TcpPair pair;
  close(pair.server);
  pair.server = -1;
  pollfd p{pair.client, POLLIN, 0};
  // Closing the server end sends FIN, and waiting for the client to turn readable makes sure it
  // has arrived before sending starts.
  poll(&p, 1, 5000);  // the peer's end has arrived

  // 4 MiB is far more than the socket buffers absorb, so later sends hit the closed connection and
  // fail, printing an error that starts with "send: " on stderr.
  const std::vector<char> data = Pattern(4 * 1024 * 1024);
  testing::internal::CaptureStderr();
  const int sent = tp_send_all(pair.client, data.data(), static_cast<int>(data.size()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(-1, sent);
  // rfind(prefix, 0) returns 0 only when err starts with the prefix.
  EXPECT_EQ(0u, err.rfind("send: ", 0)) << err;
}

TEST(TPSendAll, SendtoAllDeliversAndRefusesNullArguments) {
  const int receiver = BoundUdp();
  sockaddr_in to{};
  int toLen = 0;
  // tp_udp_open fills the destination address and its length, and tp_sendto_all then sends each
  // datagram to them.
  const int fd = tp_udp_open("127.0.0.1", PortOf(receiver), reinterpret_cast<sockaddr*>(&to), &toLen);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(5, tp_sendto_all(fd, "hello", 5, reinterpret_cast<sockaddr*>(&to), toLen));
  char buf[16] = {};
  // The host and port 0 given to tp_recvfrom do not filter the sender; buf was zeroed, so the 5
  // bytes read form a terminated string.
  EXPECT_EQ(5, tp_recvfrom(receiver, "127.0.0.1", 0, buf, sizeof(buf), 5000));
  EXPECT_STREQ("hello", buf);

  EXPECT_EQ(-1, tp_sendto_all(fd, nullptr, 5, reinterpret_cast<sockaddr*>(&to), toLen));
  EXPECT_EQ(-1, tp_sendto_all(fd, "hello", 5, nullptr, toLen));
  testing::internal::CaptureStderr();
  // An invalid descriptor reaches the send, and its error is printed on stderr; null data or a
  // null destination are refused before that.
  EXPECT_EQ(-1, tp_sendto_all(-1, "hello", 5, reinterpret_cast<sockaddr*>(&to), toLen));
  EXPECT_EQ(0u, testing::internal::GetCapturedStderr().rfind("send: ", 0));
  tp_close(fd);
  tp_close(receiver);
}

// ---- select wrapper and timed receive ----

TEST(TPSelect, WaitsForTheTimeOutOrReturnsReadiness) {
  struct Case {
    int timeoutMs;
    bool readable;
    int result;
  } cases[] = {{0, false, 0}, {80, false, 0}, {250, false, 0}, {1200, false, 0}, {5000, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    const int fd = BoundUdp();
    if (c.readable) {
      const int out = socket(AF_INET, SOCK_DGRAM, 0);
      const sockaddr_in a = Loopback(PortOf(fd));
      sendto(out, "x", 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
      close(out);
    }
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fd, &rs);
    // For example, 1200 ms gives {1 s, 200000 us}.
    timeval tv{c.timeoutMs / 1000, (c.timeoutMs % 1000) * 1000};
    const auto start = Clock::now();
    EXPECT_EQ(c.result, tp_selectfd(fd + 1, &rs, nullptr, nullptr, &tv));
    const long ms = MsSince(start);
    if (!c.readable) {
      // The 20 ms allowance below the time-out covers timer granularity; the waiting case only has
      // to return well before its limit.
      EXPECT_GE(ms, c.timeoutMs - 20);
    }
    EXPECT_LT(ms, c.readable ? 4000 : c.timeoutMs + 4000);
    close(fd);
  }
}

TEST(TPRecvfrom, TimedReceiveTable) {
  struct Case {
    const char* name;
    int timeoutMs;
    const char* payload;  // null: nothing is sent
    int len;
    int result;
  } cases[] = {
      {"nothing within 150 ms", 150, nullptr, 64, 0},
      {"nothing within 1.2 s (seconds and microseconds)", 1200, nullptr, 64, 0},
      {"datagram waiting, timed", 5000, "payload", 64, 7},
      {"datagram waiting, no time-out blocks in the receive", 0, "payload", 64, 7},
      {"datagram longer than the buffer is cut", 5000, "payload", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = BoundUdp();
    // Sent from a socket that matches neither host nor port given below: any
    // sender is accepted.
    if (c.payload != nullptr) {
      const int out = BoundUdp();
      const sockaddr_in a = Loopback(PortOf(fd));
      sendto(out, c.payload, strlen(c.payload), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
      close(out);
    }
    char buf[64] = {};
    const auto start = Clock::now();
    EXPECT_EQ(c.result, tp_recvfrom(fd, "127.0.0.9", 9, buf, c.len, c.timeoutMs));
    const long ms = MsSince(start);
    if (c.payload == nullptr) {
      EXPECT_GE(ms, c.timeoutMs - 20);
      EXPECT_LT(ms, c.timeoutMs + 4000);
    } else {
      // buf starts zeroed and receives only result bytes, so the case with len 3 gives "pay" and
      // the string ends at the first zero.
      EXPECT_EQ(std::string(c.payload, static_cast<size_t>(c.result)), std::string(buf));
    }
    close(fd);
  }
}

TEST(TPRecvfrom, SelectFailureIsReported) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  char buf[8];
  const int closedFd = BoundUdp();
  close(closedFd);
  // The closed descriptor makes select fail: "select error" goes to stdout and a line starting
  // "tp_select: " goes to stderr.
  EXPECT_EQ(-1, tp_recvfrom(closedFd, "127.0.0.1", 0, buf, sizeof(buf), 100));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("select error", testing::internal::GetCapturedStdout());
  EXPECT_EQ(0u, err.rfind("tp_select: ", 0)) << err;
}

// A descriptor beyond the select set's capacity must be refused, not written
// past the end of the set.
TEST(TPRecvfrom, DescriptorBeyondTheSelectSetIsRefused) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // FD_SETSIZE + 50 lies past the end of an fd_set; the test is skipped where the open-file limit
  // does not allow that number.
  const int high = FD_SETSIZE + 50;
  if (lim.rlim_cur <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
  const int fd = BoundUdp();
  // dup2 places the same socket at exactly that number.
  ASSERT_EQ(high, dup2(fd, high));
  char buf[8];
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, tp_recvfrom(high, "127.0.0.1", 0, buf, sizeof(buf), 100));
  // stderr is captured only to keep it out of the test log; its text is not checked.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ("select error", testing::internal::GetCapturedStdout());
  close(high);
  close(fd);
}

// ---- UDP set-up ----

TEST(TPUdp, OpenFillsTheAddress) {
  sockaddr_in a{};
  int len = 0;
  const int fd = tp_udp_open("127.0.0.1", 4321, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_GE(fd, 0);
  // 16 is the size of sockaddr_in.
  EXPECT_EQ(16, len);
  EXPECT_EQ(AF_INET, a.sin_family);
  EXPECT_EQ(htons(4321), a.sin_port);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), a.sin_addr.s_addr);
  // Neither bound nor connected.
  EXPECT_EQ(0, PortOf(fd));
  sockaddr_in peer{};
  socklen_t pl = sizeof(peer);
  EXPECT_EQ(-1, getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl));
  tp_close(fd);

  // A null length pointer is accepted, while a string that is not a dotted address, a null host or
  // a null address buffer fails.
  const int noLen = tp_udp_open("127.0.0.1", 4321, reinterpret_cast<sockaddr*>(&a), nullptr);
  EXPECT_GE(noLen, 0);
  tp_close(noLen);
  EXPECT_EQ(-1, tp_udp_open("not-an-address", 4321, reinterpret_cast<sockaddr*>(&a), &len));
  EXPECT_EQ(-1, tp_udp_open(nullptr, 4321, reinterpret_cast<sockaddr*>(&a), &len));
  EXPECT_EQ(-1, tp_udp_open("127.0.0.1", 4321, nullptr, &len));
}

TEST(TPUdp, BindAndConnectTalkToEachOther) {
  // Port 0 asks for any free port; the read-back below shows that tp_udp_bind sets SO_REUSEADDR.
  const int bound = tp_udp_bind(0);
  ASSERT_GE(bound, 0);
  int reuse = 0;
  socklen_t rl = sizeof(reuse);
  getsockopt(bound, SOL_SOCKET, SO_REUSEADDR, &reuse, &rl);
  EXPECT_EQ(1, reuse);
  const uint16_t port = PortOf(bound);
  ASSERT_NE(0, port);

  const int connected = tp_udp_connect("127.0.0.1", port);
  ASSERT_GE(connected, 0);
  // tp_send_all works on the connected datagram socket without any destination address.
  EXPECT_EQ(4, tp_send_all(connected, "ping", 4));
  char buf[8] = {};
  EXPECT_EQ(4, tp_recvfrom(bound, nullptr, 0, buf, sizeof(buf), 5000));
  EXPECT_STREQ("ping", buf);
  tp_close(connected);

  // 300 is out of range for an octet, so the address does not parse.
  EXPECT_EQ(-1, tp_udp_connect("300.1.1.1", port));
  testing::internal::CaptureStdout();
  // A port held by a socket without SO_REUSEADDR cannot be shared.
  const int exclusive = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  bind(exclusive, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
  // The failure is reported as "bind error" on stdout, with no newline.
  EXPECT_EQ(-1, tp_udp_bind(PortOf(exclusive)));
  EXPECT_EQ("bind error", testing::internal::GetCapturedStdout());
  close(exclusive);
  tp_close(bound);
}

}  // namespace
