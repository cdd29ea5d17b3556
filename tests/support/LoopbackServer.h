#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A one-connection TCP server on 127.0.0.1 with an ephemeral port, for tests
// of clients. Every call is bounded by a time-out. Not thread-safe.
class LoopbackServer {
 public:
  LoopbackServer();  // listens at once; Port() is 0 if that failed
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const { return m_Port; }

  // Accepts the next connection, replacing (closing) the current one.
  bool Accept(int timeoutMs = 5000);
  // Writes all bytes to the accepted connection.
  bool Send(const void* data, size_t len);
  bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
  // Reads exactly n bytes; false on time-out or end of stream.
  bool ReadExact(size_t n, std::vector<uint8_t>* out, int timeoutMs = 5000);
  // Appends whatever arrives within timeoutMs (at least one byte); false on
  // time-out or end of stream.
  bool ReadSome(std::vector<uint8_t>* appendTo, int timeoutMs = 5000);
  // True once the peer has closed (end of stream or reset) within timeoutMs;
  // bytes still arriving before the end are discarded.
  bool WaitPeerClosed(int timeoutMs = 5000);
  // Closes the accepted connection.
  void CloseConn();
  // Stops listening so that new connections are refused.
  void StopListening();
  int ConnFd() const { return m_Conn; }

  // A loopback port on which nothing listens (bound, then released).
  static uint16_t UnusedPort();

 private:
  int m_Listen = -1;
  int m_Conn = -1;
  uint16_t m_Port = 0;
};
