/*
 * Runs a loopback TCP server whose one background thread (Loop) polls a wake pipe, the listening
 * socket and the open connections. It accepts new connections and cuts each connection's bytes
 * into packets that start with a 4-byte little-endian length. Connections, the packet log and the
 * responder are all guarded by m_Lock, and m_Changed is notified after every poll round so the
 * Wait* calls recheck their conditions. SetReading, CloseAll and StopListening change state and
 * then write a byte to the wake pipe, so the loop rebuilds its poll set at once. Responders run on
 * the loop thread outside the lock.
 */
#include "support/FakePlatformServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {
constexpr uint32_t kMaxPayload = 262140;

// Byte 0 is least significant: bytes 05 01 00 00 give 0x105 = 261.
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

// Text packets begin with the '0' type byte, so parsing starts one byte in; any other packet
// yields msgType -1 without parsing.
PlatformMsg FakePlatformServer::Packet::Msg() const {
  if (!IsText()) {
    PlatformMsg none;
    none.msgType = -1;
    return none;
  }
  return ParseMessage(reinterpret_cast<const char*>(payload.data()) + 1, payload.size() - 1);
}

// Binding port 0 lets the kernel choose a free port, which getsockname reads back; if bind or
// listen fails, m_Port stays 0.
FakePlatformServer::FakePlatformServer() {
  m_Listen = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int one = 1;
  setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(m_Listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(m_Listen, 16) == 0) {
    socklen_t len = sizeof(addr);
    getsockname(m_Listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_Port = ntohs(addr.sin_port);
  }
  // With no pipe both ends are -1, so writers skip the wake-up and the loop notices changes only
  // when its 200 ms poll times out.
  if (pipe(m_WakePipe) != 0) m_WakePipe[0] = m_WakePipe[1] = -1;
  m_Thread = std::thread(&FakePlatformServer::Loop, this);
}

FakePlatformServer::~FakePlatformServer() {
  // The flag is set before the wake byte so that the woken loop exits; sockets are closed only
  // after join, so the thread never polls a closed descriptor.
  m_Stop.store(true);
  if (m_WakePipe[1] >= 0) (void)!write(m_WakePipe[1], "x", 1);
  m_Thread.join();
  for (Conn& c : m_Conns) {
    if (c.fd >= 0) close(c.fd);
  }
  if (m_Listen >= 0) close(m_Listen);
  if (m_WakePipe[0] >= 0) close(m_WakePipe[0]);
  if (m_WakePipe[1] >= 0) close(m_WakePipe[1]);
}

void FakePlatformServer::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Responder = std::move(responder);
}

// Each round rebuilds the poll set under the lock: entry 0 is the wake pipe, and the parallel
// numbers vector tags the listener -1 and each connection with its number.
void FakePlatformServer::Loop() {
  while (!m_Stop.load()) {
    std::vector<pollfd> fds;
    std::vector<int> numbers;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      fds.push_back({m_WakePipe[0], POLLIN, 0});
      numbers.push_back(0);
      if (m_Listen >= 0) {
        fds.push_back({m_Listen, POLLIN, 0});
        numbers.push_back(-1);
      }
      // A changed flag is copied to m_ReadingSeen and announced, which releases SetReading; while
      // reading is off, connections stay out of the poll set and their data waits in kernel
      // buffers.
      const bool reading = m_Reading.load();
      if (m_ReadingSeen != reading) {
        m_ReadingSeen = reading;
        m_Changed.notify_all();
      }
      for (const Conn& c : m_Conns) {
        if (c.fd < 0 || !reading) continue;
        fds.push_back({c.fd, POLLIN, 0});
        numbers.push_back(c.number);
      }
    }
    // Bounded so that a change made by another thread is seen soon.
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    // The wake bytes are drained, or the readable pipe would make every later poll return at once.
    if (fds[0].revents != 0) {
      char drain[64];
      (void)!read(m_WakePipe[0], drain, sizeof(drain));
    }
    // Packets from this round only: they are appended to the log under the lock, and the responder
    // then runs on a copy after the lock is released, so a responder calling SendRaw can take
    // m_Lock itself.
    std::vector<Packet> fresh;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // m_Listen is checked again because StopListening may have closed it between the two
        // locked sections.
        if (numbers[i] == -1) {
          if (m_Listen < 0) continue;
          int fd = accept(m_Listen, nullptr, nullptr);
          // Numbers start at 1, and closed connections stay in m_Conns with fd -1, so a number is
          // never reused.
          if (fd >= 0) m_Conns.push_back(Conn{++m_Accepted, fd, {}});
          continue;
        }
        for (Conn& c : m_Conns) {
          if (c.number == numbers[i] && c.fd >= 0) ReadConn(c, fresh);
        }
      }
      for (const Packet& p : fresh) m_Packets.push_back(p);
    }
    // Wakes WaitCount, WaitAccepted and WaitClosed, also when ReadConn has just closed a
    // connection.
    m_Changed.notify_all();
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      responder = m_Responder;
    }
    if (responder) {
      for (const Packet& p : fresh) {
        if (p.IsText()) responder(*this, p, p.Msg());
      }
    }
  }
}

// The wait ends once the loop has copied the new flag into m_ReadingSeen, or after 2 seconds in
// any case.
void FakePlatformServer::SetReading(bool on) {
  m_Reading = on;
  if (m_WakePipe[1] >= 0) (void)!write(m_WakePipe[1], "r", 1);
  std::unique_lock<std::mutex> lock(m_Lock);
  m_Changed.wait_for(lock, std::chrono::seconds(2), [&] { return m_ReadingSeen == on; });
}

// One non-blocking recv per poll event; a return of 0 (peer closed) or an error closes the
// connection and marks it -1.
void FakePlatformServer::ReadConn(Conn& c, std::vector<Packet>& fresh) {
  uint8_t tmp[65536];
  ssize_t n = recv(c.fd, tmp, sizeof(tmp), MSG_DONTWAIT);
  if (n <= 0) {
    close(c.fd);
    c.fd = -1;
    return;
  }
  c.buf.insert(c.buf.end(), tmp, tmp + n);
  size_t off = 0;
  // Cuts every whole packet buffered: 9 bytes with prefix 3 give one 3-byte packet (off becomes
  // 7), and the last 2 bytes stay for the next round.
  while (c.buf.size() - off >= 4) {
    uint32_t len = ReadLe32(c.buf.data() + off);
    // An oversized length closes the connection; packets already cut this round stay in fresh.
    if (len > kMaxPayload) {
      close(c.fd);
      c.fd = -1;
      return;
    }
    if (c.buf.size() - off - 4 < len) break;
    Packet p;
    p.conn = c.number;
    p.payload.assign(c.buf.begin() + off + 4, c.buf.begin() + off + 4 + len);
    fresh.push_back(std::move(p));
    off += 4 + len;
  }
  c.buf.erase(c.buf.begin(), c.buf.begin() + off);
}

// With conn 0 the last open entry in m_Conns wins, which is the newest accepted. The blocking send
// runs under m_Lock, so the loop waits while the socket is full; MSG_NOSIGNAL turns a closed peer
// into an error instead of SIGPIPE.
bool FakePlatformServer::SendRaw(const std::vector<uint8_t>& bytes, int conn) {
  std::lock_guard<std::mutex> lock(m_Lock);
  int fd = -1;
  for (const Conn& c : m_Conns) {
    if (c.fd >= 0 && (conn == 0 || c.number == conn)) fd = c.fd;  // latest open one wins
  }
  if (fd < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool FakePlatformServer::SendText(const std::string& json, int conn) {
  // The length counts the '0' type byte and the trailing zero byte: "{}" gives 4, sent as 04 00 00
  // 00 '0' '{' '}' 00.
  uint32_t len = static_cast<uint32_t>(json.size() + 2);
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                                static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24), '0'};
  bytes.insert(bytes.end(), json.begin(), json.end());
  bytes.push_back(0);
  return SendRaw(bytes, conn);
}

int FakePlatformServer::Accepted() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Accepted;
}

int FakePlatformServer::OpenCount() {
  std::lock_guard<std::mutex> lock(m_Lock);
  int n = 0;
  for (const Conn& c : m_Conns) n += c.fd >= 0 ? 1 : 0;
  return n;
}

bool FakePlatformServer::IsOpen(int conn) {
  std::lock_guard<std::mutex> lock(m_Lock);
  for (const Conn& c : m_Conns) {
    if (c.number == conn) return c.fd >= 0;
  }
  return false;
}

bool FakePlatformServer::WaitAccepted(int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_Lock);
  return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_Accepted >= n; });
}

// A connection number not yet accepted counts as not closed, so the wait runs to its time-out.
bool FakePlatformServer::WaitClosed(int conn, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_Lock);
  return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Conn& c : m_Conns) {
      if (c.number == conn) return c.fd < 0;
    }
    return false;
  });
}

// Marking each fd -1 under the lock drops it from the loop's next poll set, and the wake byte
// starts that round.
void FakePlatformServer::CloseAll() {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    for (Conn& c : m_Conns) {
      if (c.fd >= 0) close(c.fd);
      c.fd = -1;
    }
  }
  if (m_WakePipe[1] >= 0) (void)!write(m_WakePipe[1], "x", 1);
}

void FakePlatformServer::StopListening() {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    // The loop thread may be inside poll() holding the socket: shut it down
    // first so that it stops accepting at once, not when the poll returns.
    if (m_Listen >= 0) {
      shutdown(m_Listen, SHUT_RDWR);
      close(m_Listen);
    }
    m_Listen = -1;
  }
  if (m_WakePipe[1] >= 0) (void)!write(m_WakePipe[1], "x", 1);
}

std::vector<FakePlatformServer::Packet> FakePlatformServer::Packets() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Packets;
}

int FakePlatformServer::Count(const Match& match) {
  std::lock_guard<std::mutex> lock(m_Lock);
  int n = 0;
  for (const Packet& p : m_Packets) n += match(p) ? 1 : 0;
  return n;
}

// Matches are counted from the start of the log on each check, so with n = 2 out receives the
// second matching packet in arrival order, even if more have arrived.
bool FakePlatformServer::WaitCount(const Match& match, int n, int timeoutMs, Packet* out) {
  std::unique_lock<std::mutex> lock(m_Lock);
  auto found = [&] {
    int seen = 0;
    for (const Packet& p : m_Packets) {
      if (match(p) && ++seen == n) {
        if (out != nullptr) *out = p;
        return true;
      }
    }
    return false;
  };
  return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), found);
}

FakePlatformServer::Match FakePlatformServer::TextType(int msgType) {
  // Msg() parses the JSON again every time the matcher runs.
  return [msgType](const Packet& p) { return p.IsText() && p.Msg().msgType == msgType; };
}

FakePlatformServer::Match FakePlatformServer::TextType(int msgType, int conn) {
  return
      [msgType, conn](const Packet& p) { return p.conn == conn && p.IsText() && p.Msg().msgType == msgType; };
}

// The type byte is 'V' and kind is read little-endian from payload bytes 3 and 4 (0x01, 0x02 give
// 0x0201); packets shorter than 5 bytes never match.
FakePlatformServer::Match FakePlatformServer::Media(uint16_t kind) {
  return [kind](const Packet& p) {
    return p.payload.size() >= 5 && p.payload[0] == 'V' && (p.payload[3] | (p.payload[4] << 8)) == kind;
  };
}
