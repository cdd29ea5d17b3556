/*
 * Plays the device end of a local SDK connection over a Unix stream socket. A thread started by
 * the constructor accepts one client at a time and reassembles messages, each a header plus
 * DataLen payload bytes. It records each message under m_Mutex and passes it to the optional
 * handler. Test threads read the records, wait on m_Changed and Send replies. The destructor stops
 * the thread through a wake pipe before it closes any descriptor.
 */
#include "FakeLocalSdkDevice.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

FakeLocalSdkDevice::FakeLocalSdkDevice(const std::string& path, Handler handler)
    : m_Path(path), m_Handler(std::move(handler)) {
  // A socket file left at the path would make bind fail, so it is removed first.
  unlink(path.c_str());
  m_Listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // On failure m_Listen is -1. poll ignores negative descriptors, so the thread still runs but
  // never accepts.
  if (bind(m_Listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_Listen, 8) != 0) {
    close(m_Listen);
    m_Listen = -1;
  }
  if (pipe(m_Wake) != 0) m_Wake[0] = m_Wake[1] = -1;
  // The thread starts last, once the socket and pipe it polls exist.
  m_Thread = std::thread([this] { Run(); });
}

FakeLocalSdkDevice::~FakeLocalSdkDevice() {
  m_Stop = true;
  if (m_Wake[1] >= 0) {
    char b = 1;
    // The byte wakes poll at once; without it, join could wait out the 100 ms poll timeout.
    ssize_t n = write(m_Wake[1], &b, 1);
    (void)n;
  }
  m_Thread.join();
  if (m_Conn >= 0) close(m_Conn);
  if (m_Listen >= 0) close(m_Listen);
  for (int fd : m_Wake) {
    if (fd >= 0) close(fd);
  }
  unlink(m_Path.c_str());
}

void FakeLocalSdkDevice::Run() {
  std::vector<uint8_t> held;
  int conn = -1;
  while (!m_Stop) {
    pollfd fds[3] = {{m_Listen, POLLIN, 0}, {m_Wake[0], POLLIN, 0}, {conn, POLLIN, 0}};
    // With no connection only the first two entries are polled. The timeout lets m_Stop be checked
    // again.
    if (poll(fds, conn >= 0 ? 3 : 2, 100) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = accept(m_Listen, nullptr, nullptr);
      if (fd >= 0) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A new client replaces the old one. Clearing held keeps a partial message from the old
        // connection from prefixing the new one's bytes.
        if (m_Conn >= 0) close(m_Conn);
        m_Conn = conn = fd;
        held.clear();
        ++m_Accepted;
        m_Changed.notify_all();
      }
      // Data from the new connection is read on the next pass, once conn is polled.
      continue;
    }
    if (conn >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
      uint8_t buf[65536];
      ssize_t n = read(conn, buf, sizeof(buf));
      if (n <= 0) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // CloseConnection only shuts the socket down, so the descriptor is closed here, and only
        // if m_Conn still names it.
        if (m_Conn == conn) {
          close(conn);
          m_Conn = -1;
        }
        conn = -1;
        continue;
      }
      held.insert(held.end(), buf, buf + n);
      while (held.size() >= static_cast<size_t>(LOCALSDK_HEAD_LEN)) {
        Received r;
        r.head = LocalSdkDecodeHeader(held.data());
        // With DataLen 100, a message waits for the header length plus 100 bytes; a shorter tail
        // stays in held until later reads complete it.
        size_t need = LOCALSDK_HEAD_LEN + r.head.DataLen;
        if (held.size() < need) break;
        r.payload.assign(held.begin() + LOCALSDK_HEAD_LEN, held.begin() + static_cast<long>(need));
        held.erase(held.begin(), held.begin() + static_cast<long>(need));
        {
          std::lock_guard<std::mutex> lock(m_Mutex);
          m_Requests.push_back(r);
          m_Changed.notify_all();
        }
        // The handler runs without the lock because Send takes m_Mutex, which is not recursive.
        if (m_Handler) m_Handler(*this, r);
      }
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Picks up a connection accepted or closed in this pass before polling again.
    conn = m_Conn;
  }
}

void FakeLocalSdkDevice::Send(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  size_t off = 0;
  while (m_Conn >= 0 && off < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE. The loop resends
    // after partial writes and stops quietly once the connection is gone or a send fails.
    ssize_t n = send(m_Conn, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void FakeLocalSdkDevice::CloseConnection() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // shutdown leaves the descriptor open, and Run then sees end of stream and closes it.
  if (m_Conn >= 0) shutdown(m_Conn, SHUT_RDWR);
}

std::vector<FakeLocalSdkDevice::Received> FakeLocalSdkDevice::Requests() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Requests;
}

size_t FakeLocalSdkDevice::Count(uint16_t id) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  size_t n = 0;
  for (const Received& r : m_Requests) n += r.head.MsgId == id;
  return n;
}

bool FakeLocalSdkDevice::WaitFor(uint16_t id, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_Mutex);
  // The predicate is checked again on each notification; the result is false if the timeout passes
  // first.
  return m_Changed.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const Received& r : m_Requests) n += r.head.MsgId == id;
    return n >= count;
  });
}

bool FakeLocalSdkDevice::WaitAccepted(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_Mutex);
  // m_Accepted counts every accept, so a test can wait for a reconnect.
  return m_Changed.wait_for(lock, timeout, [&] { return m_Accepted >= count; });
}

std::vector<uint8_t> FakeLocalSdkDevice::Message(uint16_t id, int16_t result,
                                                 const std::vector<uint8_t>& payload, uint8_t channel,
                                                 uint8_t stream) {
  // The header is built as a request and then given the reply's Result and Stream, with the
  // payload copied right after it.
  LocalSdkHeader head = LocalSdkRequestHeader(id, static_cast<uint32_t>(payload.size()), channel, 0);
  head.Result = result;
  head.Stream = stream;
  std::vector<uint8_t> msg(LOCALSDK_HEAD_LEN + payload.size());
  LocalSdkEncodeHeader(head, msg.data());
  std::copy(payload.begin(), payload.end(), msg.begin() + LOCALSDK_HEAD_LEN);
  return msg;
}
