/*
 * Answers LAN discovery probes over UDP. LanSearchProc binds a broadcast-enabled datagram socket
 * to the configured listen address and waits for datagrams. For each one that IsLanSearchProbe
 * accepts, it builds a reply with BuildLanSearchReply from the device id, channel count and
 * address in the global info, then sends it to the configured reply address rather than to the
 * sender. The loop ends only on a socket error or when the stop descriptor turns readable.
 */
#include "platform/LanSearch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/GlobalInfo.h"

const char kLanSearchProbe[] = "XIBPAQ * ZXKBVEW";

namespace {

constexpr size_t kProbeBufSize = 100;
// 58 fixed characters + identifier 17 + count 11 ("-2147483648") + address 15.
constexpr size_t kReplyBufSize = 128;

// Closes the socket on every way out of the responder.
struct SocketGuard {
  int fd;
  ~SocketGuard() {
    if (fd >= 0) close(fd);
  }
};

bool FillAddress(sockaddr_in* addr, const char* text, uint16_t port) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  return inet_pton(AF_INET, text, &addr->sin_addr) == 1;
}

}  // namespace

bool IsLanSearchProbe(const char* data, size_t len) {
  // The buffer is one byte longer than the copy cap and starts zeroed, so strcmp always finds a
  // terminator; bytes past 100 are cut off, and a zero byte in the datagram ends the comparison
  // there.
  char text[kProbeBufSize + 1] = {};
  std::memcpy(text, data, len < kProbeBufSize ? len : kProbeBufSize);
  return std::strcmp(text, kLanSearchProbe) == 0;
}

size_t BuildLanSearchReply(const std::string& devId, int channelCount, const std::string& devIp, char* buf,
                           size_t size) {
  // Returns the count of characters written, capped at size-1 when snprintf truncates; a zero size
  // or a format error gives 0.
  if (size == 0) return 0;
  int n = std::snprintf(
      buf, size, "00000{\"devId\":\"%.17s\",\"devType\":\"9\",\"devIndexs\":\"%d\",\"ip\":\"IP:%.15s\"}0",
      devId.c_str(), channelCount, devIp.c_str());
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

int LanSearchProc(void* arg) {
  static const LanSearchConfig kDefaults;
  // A null argument runs the responder on a default-constructed configuration.
  const LanSearchConfig& cfg = arg ? *static_cast<const LanSearchConfig*>(arg) : kDefaults;

  sockaddr_in local;
  sockaddr_in dest;
  if (!FillAddress(&local, cfg.listenAddr, cfg.listenPort) ||
      !FillAddress(&dest, cfg.replyAddr, cfg.replyPort))
    return -1;

  SocketGuard sock{socket(AF_INET, SOCK_DGRAM, 0)};
  if (sock.fd < 0) return -1;
  int on = 1;
  if (setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) return -1;
  if (bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return -1;

  for (;;) {
    // Without a stop descriptor the loop blocks in recvfrom alone and ends only on a receive
    // error.
    if (cfg.stopFd >= 0) {
      pollfd fds[2] = {{sock.fd, POLLIN, 0}, {cfg.stopFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) return -1;
      if (fds[1].revents) return -1;
    }
    char buf[kProbeBufSize] = {};
    sockaddr_in from;
    socklen_t fromLen = sizeof(from);
    ssize_t got = recvfrom(sock.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) return -1;
    if (got == 0 || !IsLanSearchProbe(buf, static_cast<size_t>(got))) continue;

    char reply[kReplyBufSize];
    size_t len;
    {
      CGlobalInfo& info = GetGlobalInfo();
      std::lock_guard<std::mutex> hold(info.lock);
      len = BuildLanSearchReply(info.devId, info.ChannelCount.load(), info.DevIp, reply, sizeof(reply));
    }
    // The send result is unchecked: a failed reply is dropped and the loop waits for the next
    // probe.
    sendto(sock.fd, reply, len, 0, reinterpret_cast<sockaddr*>(&dest), sizeof(dest));
  }
}
