#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformMsg.h"

// A platform server stand-in on 127.0.0.1 (ephemeral port) for session tests:
// accepts any number of connections, cuts the length-prefixed packets, keeps
// every packet received and lets the test answer. A background thread does
// the reading; every wait is bounded.
class FakePlatformServer {
 public:
  struct Packet {
    int conn = 0;                  // 1-based number of the accepted connection
    std::vector<uint8_t> payload;  // L bytes, first byte the packet type
    bool IsText() const { return !payload.empty() && payload[0] == '0'; }
    PlatformMsg Msg() const;  // parsed text packet (type -1 otherwise)
  };
  typedef std::function<bool(const Packet&)> Match;
  // Called on the reader thread for every text packet; may call Send*.
  typedef std::function<void(FakePlatformServer&, const Packet&, const PlatformMsg&)> Responder;

  FakePlatformServer();
  ~FakePlatformServer();
  FakePlatformServer(const FakePlatformServer&) = delete;
  FakePlatformServer& operator=(const FakePlatformServer&) = delete;

  uint16_t Port() const { return m_Port; }
  std::string PortText() const { return std::to_string(m_Port); }

  void SetResponder(Responder responder);
  // Off: the server stops reading its connections (a stalled viewer side);
  // what the clients send piles up in the kernels' buffers. On by default.
  // Returns once the reader thread has taken the change (bounded).
  void SetReading(bool on);

  // Sends a text packet on connection conn (0: the latest open one).
  bool SendText(const std::string& json, int conn = 0);
  bool SendMsg(const PlatformMsg& msg, int conn = 0) { return SendText(BuildMessage(msg), conn); }
  bool SendRaw(const std::vector<uint8_t>& bytes, int conn = 0);

  int Accepted();   // connections accepted so far
  int OpenCount();  // connections still open
  bool IsOpen(int conn);
  bool WaitAccepted(int n, int timeoutMs = 5000);
  bool WaitClosed(int conn, int timeoutMs = 5000);
  void CloseAll();
  void StopListening();

  std::vector<Packet> Packets();
  int Count(const Match& match);
  // Waits until at least n packets match; the n-th match is stored in out.
  bool WaitCount(const Match& match, int n, int timeoutMs = 5000, Packet* out = nullptr);

  // Common matchers.
  static Match TextType(int msgType);
  static Match TextType(int msgType, int conn);
  static Match Media(uint16_t kind);

 private:
  struct Conn {
    int number;
    int fd;
    std::vector<uint8_t> buf;
  };
  void Loop();
  void ReadConn(Conn& c, std::vector<Packet>& fresh);

  int m_Listen = -1;
  uint16_t m_Port = 0;
  int m_WakePipe[2] = {-1, -1};
  std::atomic<bool> m_Stop{false};
  std::atomic<bool> m_Reading{true};

  std::mutex m_Lock;  // guards everything below
  std::condition_variable m_Changed;
  std::vector<Conn> m_Conns;
  std::vector<Packet> m_Packets;
  bool m_ReadingSeen = true;  // the reader thread's poll set follows m_Reading
  int m_Accepted = 0;
  Responder m_Responder;

  std::thread m_Thread;  // last: started after the members above exist
};
