// A blocking loopback TCP client that speaks the platform framing, standing
// in for the agent in the simulator's own tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platsim/Envelope.h"
#include "platsim/Wire.h"

namespace platsimtest {

// Owns one socket descriptor and the buffer in_, which keeps received bytes across calls. Every
// read method first takes what it needs from in_ and calls Fill only when more is needed, so bytes
// that arrive early are kept for the next read. Copying is deleted because two copies would close
// the same descriptor.
class FakeAgent {
 public:
  FakeAgent() = default;
  ~FakeAgent() { Close(); }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  bool Connect(uint16_t port) {
    // Closing first drops any earlier socket and its buffered bytes. If connect fails, the
    // descriptor stays in fd_ until the next Close or the destructor.
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // Clearing in_ stops bytes left over from an old connection from being read as the start of
    // the new connection's packets.
    in_.clear();
  }
  // Gives up after the time-out, so a stalled peer cannot hang a test.
  bool SendBytes(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    size_t off = 0;
    // The deadline is fixed once, so all the partial sends of one call share a single time budget.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (off < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      int left = int(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count());
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
      // the test process. MSG_DONTWAIT keeps send from blocking past the deadline. EAGAIN loops
      // back to poll. A time-out can leave a packet partly written.
      ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) off += size_t(n);
    }
    return true;
  }
  bool SendText(const std::string& text) { return SendBytes(platsim::EncodeTextPacket(text)); }
  bool SendMessage(int type, const platsim::Params& params) {
    return SendText(platsim::BuildEnvelope(platsim::Message{type, params}));
  }

  // Next whole packet's payload (type byte first); false on time-out or close.
  bool ReadPacket(std::string* payload, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The 4-byte little-endian length counts only the payload. For example, 04000000 followed by
      // '0' '{' '}' NUL gives len 4, a payload of 4 bytes, and 8 bytes erased.
      if (in_.size() >= 4) {
        uint32_t len = platsim::ReadLe32(reinterpret_cast<const uint8_t*>(in_.data()));
        // This is written as a subtraction so that a length near 2^32 cannot wrap 4 + len.
        if (in_.size() - 4 >= len) {
          *payload = in_.substr(4, len);
          in_.erase(0, 4 + size_t(len));
          return true;
        }
      }
      if (!Fill(deadline)) return false;
    }
  }
  // Next text message, parsed.
  bool ReadMessage(platsim::Message* msg, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string payload;
    // '0' is the text type byte. The substr drops that byte and the last byte (the terminator).
    if (!ReadPacket(&payload, timeout) || payload.size() < 2 || payload[0] != '0') return false;
    *msg = platsim::ParseEnvelope(payload.substr(1, payload.size() - 2)).msg;
    return true;
  }
  // Raw bytes as they arrive (for framing faults).
  std::string ReadRaw(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // On time-out or close, this returns fewer than n bytes. Only the bytes it returns are
    // consumed.
    while (in_.size() < n && Fill(deadline)) {
    }
    std::string out = in_.substr(0, n);
    in_.erase(0, out.size());
    return out;
  }
  // True when the peer closed (or reset) the connection within the time-out.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bytes that arrive meanwhile are appended to in_, not discarded. A plain time-out leaves
    // closed_ false.
    while (Fill(deadline)) {
    }
    return closed_;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    // closed_ is reset on each call, so it describes only the latest Fill.
    closed_ = false;
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // recv returns 0 for an orderly close and a negative value for a reset; both count as closed.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, size_t(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

}  // namespace platsimtest
