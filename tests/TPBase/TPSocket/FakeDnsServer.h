// A name server on 127.0.0.1 with an ephemeral port for the lookup tests.
// Each received query goes to a responder that returns the reply bytes, or
// nothing to stay silent. The serving thread waits on the socket with a short
// poll so Stop() ends it promptly.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class FakeDnsServer {
 public:
  using Bytes = std::vector<uint8_t>;
  using Responder = std::function<std::optional<Bytes>(const Bytes& query)>;

  // Listens on ip:port (port 0: an ephemeral one). Bound() tells whether it worked.
  explicit FakeDnsServer(Responder responder, const char* ip = "127.0.0.1", int port = 0)
      : m_Responder(std::move(responder)) {
    m_Fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    m_Bound = bind(m_Fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    socklen_t len = sizeof(a);
    getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_Port = ntohs(a.sin_port);
    m_Thread = std::thread([this] { Serve(); });
  }
  ~FakeDnsServer() {
    m_Stop = true;
    m_Thread.join();
    close(m_Fd);
  }
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  bool Bound() const { return m_Bound; }
  int Port() const { return m_Port; }
  int QueryCount() const { return m_Count; }
  Bytes LastQuery() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_LastQuery;
  }

 private:
  void Serve() {
    while (!m_Stop) {
      pollfd p{m_Fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      const ssize_t n = recvfrom(m_Fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      const Bytes query(buf, buf + n);
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_LastQuery = query;
      }
      ++m_Count;
      const std::optional<Bytes> reply = m_Responder(query);
      if (reply) {
        sendto(m_Fd, reply->data(), reply->size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLen);
      }
    }
  }

  Responder m_Responder;
  int m_Fd = -1;
  int m_Port = 0;
  bool m_Bound = false;
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_Count{0};
  mutable std::mutex m_Mutex;
  Bytes m_LastQuery;
  std::thread m_Thread;
};
