// LAN discovery as a client sees it: the probe text and the reply's fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platsim {

extern const char kDiscoveryProbe[];  // 16 characters, sent without terminator
constexpr uint16_t kDiscoveryPort = 48000;

struct DiscoveryReply {
  std::string devId;
  std::string devType;
  std::string devIndexs;
  std::string ip;  // the text after "IP:"
};

// Checks the exact layout: "00000", the four members in order, "0".
bool ParseDiscoveryReply(const std::string& datagram, DiscoveryReply* out, std::string* error);

// A UDP socket on bindAddress:bindPort (address reuse on, broadcast
// receivable) that sends the probe and waits for a reply.
class DiscoveryClient {
 public:
  DiscoveryClient();
  ~DiscoveryClient();
  DiscoveryClient(const DiscoveryClient&) = delete;
  DiscoveryClient& operator=(const DiscoveryClient&) = delete;

  bool Open(const std::string& bindAddress, uint16_t bindPort, std::string* error);
  uint16_t Port() const { return port_; }
  // Sends text (the probe by default) to address:port; only the caller picks
  // the destination.
  bool SendProbe(const std::string& address, uint16_t port, const std::string& text = kDiscoveryProbe);
  // Next datagram that is not the probe itself; false on time-out.
  bool Receive(std::string* datagram, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace platsim
