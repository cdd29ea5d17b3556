/*
 * Provides a UDP discovery client and a strict parser for a device's discovery reply. Open binds a
 * broadcast-capable datagram socket and records the port actually bound. SendProbe sends a text to
 * one address. Receive waits until a deadline for a datagram other than the probe text itself.
 * ParseDiscoveryReply checks the reply's fixed framing and member order and fills the four fields.
 */
#include "platsim/Discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platsim {

const char kDiscoveryProbe[] = "XIBPAQ * ZXKBVEW";

// Accepts only 00000{"devId":"…","devType":"…","devIndexs":"…","ip":"IP:…"}0 with no whitespace
// and the members in this order. Each value ends at the first double quote, so no value can
// contain one. On failure, out may already be partly filled.
bool ParseDiscoveryReply(const std::string& d, DiscoveryReply* out, std::string* error) {
  static const char* const kKeys[] = {"devId", "devType", "devIndexs", "ip"};
  std::string* fields[] = {&out->devId, &out->devType, &out->devIndexs, &out->ip};
  size_t pos = 0;
  auto expect = [&](const std::string& lit) {
    if (d.compare(pos, lit.size(), lit) != 0) return false;
    pos += lit.size();
    return true;
  };
  if (!expect("00000{")) {
    *error = "reply does not start with 00000{";
    return false;
  }
  for (int k = 0; k < 4; ++k) {
    if ((k > 0 && !expect(",")) || !expect(std::string("\"") + kKeys[k] + "\":\"")) {
      *error = std::string("member ") + kKeys[k] + " missing or out of order";
      return false;
    }
    size_t end = d.find('"', pos);
    if (end == std::string::npos) {
      *error = std::string("member ") + kKeys[k] + " not terminated";
      return false;
    }
    *fields[k] = d.substr(pos, end - pos);
    pos = end + 1;
  }
  // The IP: prefix is removed, so out->ip holds only the text that follows it.
  if (out->ip.compare(0, 3, "IP:") != 0) {
    *error = "ip member does not start with IP:";
    return false;
  }
  out->ip.erase(0, 3);
  if (!expect("}0") || pos != d.size()) {
    *error = "reply does not end with }0";
    return false;
  }
  return true;
}

DiscoveryClient::DiscoveryClient() = default;

DiscoveryClient::~DiscoveryClient() {
  if (fd_ >= 0) close(fd_);
}

bool DiscoveryClient::Open(const std::string& bindAddress, uint16_t bindPort, std::string* error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(bindPort);
  if (inet_pton(AF_INET, bindAddress.c_str(), &sa.sin_addr) != 1) {
    *error = "not an IPv4 address: " + bindAddress;
    return false;
  }
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // SO_BROADCAST must be set before sendto to a broadcast address is allowed.
  setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // If bind fails, fd_ stays open and the destructor closes it.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *error = std::string("bind: ") + std::strerror(errno);
    return false;
  }
  socklen_t sl = sizeof sa;
  // With bindPort 0 the kernel chooses the port; getsockname reads it back so port_ holds the real
  // value.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &sl);
  port_ = ntohs(sa.sin_port);
  return true;
}

bool DiscoveryClient::SendProbe(const std::string& address, uint16_t port, const std::string& text) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // Nothing is sent when Open has not created a socket or when address is not dotted IPv4 text.
  if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
  return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         ssize_t(text.size());
}

bool DiscoveryClient::Receive(std::string* datagram, std::chrono::milliseconds timeout) {
  // A fixed deadline caps the total wait at timeout, even when EINTR or skipped probe echoes
  // restart the poll.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // recv truncates datagrams longer than 2048 bytes.
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    datagram->assign(buf, size_t(n));
    // A probe looped back to this socket is skipped, and waiting continues with the time that is
    // left.
    if (*datagram != kDiscoveryProbe) return true;
  }
  return false;
}

}  // namespace platsim
