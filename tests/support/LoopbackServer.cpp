/*
 * Serves one TCP connection at a time on a loopback port chosen by the kernel, running on the
 * caller's thread. Each blocking step is a poll against a deadline followed by a non-blocking send
 * or recv. Accept closes the current connection before taking the next one. With no connection,
 * poll ignores the -1 descriptor, so the I/O calls wait out their time-out and return false.
 */
#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so that a passed deadline makes poll return at once; a negative time-out would make
// it wait forever.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// After EINTR the wait is retried with the time left recomputed; true only when poll reports the
// descriptor ready.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, MsLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// Any failing step closes the socket and returns -1, leaving *port untouched.
int ListenLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

LoopbackServer::LoopbackServer() {
  m_Listen = ListenLoopback(&m_Port);
}

LoopbackServer::~LoopbackServer() {
  CloseConn();
  StopListening();
}

bool LoopbackServer::Accept(int timeoutMs) {
  CloseConn();
  if (m_Listen < 0) return false;
  if (!WaitFor(m_Listen, POLLIN, Clock::now() + std::chrono::milliseconds(timeoutMs))) return false;
  m_Conn = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
  return m_Conn >= 0;
}

bool LoopbackServer::Send(const void* data, size_t len) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    if (!WaitFor(m_Conn, POLLOUT, deadline)) return false;
    // The 5-second deadline covers the whole buffer, not each partial send.
    const ssize_t n = send(m_Conn, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool LoopbackServer::ReadExact(size_t n, std::vector<uint8_t>* out, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // out is sized to n up front; after a failure it still holds n bytes, and only the ones received
  // before the failure carry data.
  out->assign(n, 0);
  size_t got = 0;
  while (got < n) {
    if (!WaitFor(m_Conn, POLLIN, deadline)) return false;
    const ssize_t r = recv(m_Conn, out->data() + got, n - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool LoopbackServer::ReadSome(std::vector<uint8_t>* appendTo, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t chunk[65536];
  for (;;) {
    if (!WaitFor(m_Conn, POLLIN, deadline)) return false;
    // Returns after the first successful recv, appending at most 64 KiB.
    const ssize_t r = recv(m_Conn, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return false;
    appendTo->insert(appendTo->end(), chunk, chunk + r);
    return true;
  }
}

bool LoopbackServer::WaitPeerClosed(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t sink[4096];
  for (;;) {
    if (!WaitFor(m_Conn, POLLIN, deadline)) return false;
    const ssize_t r = recv(m_Conn, sink, sizeof(sink), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // End of stream (0) and a hard error both count as closed.
    if (r <= 0) return true;
  }
}

void LoopbackServer::CloseConn() {
  if (m_Conn >= 0) close(m_Conn);
  m_Conn = -1;
}

void LoopbackServer::StopListening() {
  if (m_Listen >= 0) close(m_Listen);
  m_Listen = -1;
}

// The socket is closed before returning, so nothing listens on the port; 0 is returned if binding
// failed.
uint16_t LoopbackServer::UnusedPort() {
  uint16_t port = 0;
  const int fd = ListenLoopback(&port);
  if (fd >= 0) close(fd);
  return port;
}
