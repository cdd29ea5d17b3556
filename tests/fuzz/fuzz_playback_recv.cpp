// A playback session's handling of what its transfer server sends: the
// input is the text of one packet, delivered over a real loopback connection
// so that it takes the session's own receive path (client cutting, then the
// session's parse and dispatch on its worker thread).
//
// After every input a query with a numbered marker follows on the same
// connection; the worker handles packets in order, so once the marker's query
// arrives the input has been handled completely and a crash is charged to the
// right input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/PlatformMsg.h"
#include "platform/PlatformPacket.h"
#include "platform/PlayBackLogic.h"

namespace pp = platform_packet;

namespace {

const char kMarker[] = "fuzz-marker";

class FuzzPlayBack : public PlayBackLogic {
 public:
  FuzzPlayBack() : PlayBackLogic(0, nullptr) {}
  ~FuzzPlayBack() override { Shutdown(); }

  void Stop() override {}
  void Seek(std::string) override {}
  int QueryRecord(std::string startTime, std::string stopTime, RecordMap& result,
                  std::string& errorMsg) override {
    if (startTime == kMarker) {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_Marker = stopTime;
      m_Changed.notify_all();
      return 1;
    }
    // Echo the query's texts into the answer, so the formatter sees them too.
    if (startTime.empty()) {
      errorMsg = stopTime;
      return 0;
    }
    result[startTime].push_back({static_cast<int32_t>(stopTime.size()), -1});
    return 1;
  }
  void Resume() override {}
  void Pause() override {}
  void SpeedUp() override { SetSpeed(GetSpeed() / 2); }
  void SlowDown() override { SetSpeed(GetSpeed() * 2); }

  bool WaitMarker(const std::string& value, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_Marker == value; });
  }

 private:
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::string m_Marker;
};

struct Link {
  FuzzPlayBack session;
  int peer = -1;  // the transfer server's end
};

Link* g_Link = nullptr;
uint64_t g_Count = 0;

void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// Reads and drops whatever the session sent (registration, heartbeats, answers).
void Drain(int fd) {
  char buf[65536];
  while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
  }
}

void SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    pollfd p[1] = {{fd, POLLIN | POLLOUT, 0}};
    if (poll(p, 1, 1000) < 0) Die("poll");
    if (p[0].revents & POLLIN) Drain(fd);
    if (p[0].revents & POLLOUT) {
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Die("send");
      if (n > 0) off += static_cast<size_t>(n);
    }
  }
}

void AppendText(std::vector<uint8_t>& out, const char* text, size_t n) {
  std::vector<uint8_t> packet(n + pp::kTextOverhead);
  const size_t len = pp::EncodeTextPacket(packet.data(), packet.size(), text, n);
  FUZZ_CHECK(len == packet.size());
  out.insert(out.end(), packet.begin(), packet.end());
}

Link* Connect() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof(addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0)
    Die("listen on loopback");
  Link* link = new Link;
  if (!link->session.StartPlayBack(1, "127.0.0.1", std::to_string(ntohs(addr.sin_port))))
    Die("playback session did not connect");
  link->peer = accept(listener, nullptr, nullptr);
  if (link->peer < 0) Die("accept");
  close(listener);
  return link;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzQuietStdout();
  g_Link = Connect();  // lives for the whole run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<uint8_t> stream;
  // A media-type byte would be ignored; every input is a text packet.
  AppendText(stream, reinterpret_cast<const char*>(data), size);
  const std::string marker = std::to_string(++g_Count);
  PlatformMsg query;
  query.msgType = 4;
  query.params["startTime"] = kMarker;
  query.params["stopTime"] = marker;
  const std::string text = BuildMessage(query);
  AppendText(stream, text.data(), text.size());
  SendAll(g_Link->peer, stream);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!g_Link->session.WaitMarker(marker, 20)) {
    Drain(g_Link->peer);
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
  }
  Drain(g_Link->peer);
  return 0;
}
