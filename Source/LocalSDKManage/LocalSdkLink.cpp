/*
 * Connects to the device application over one Unix socket per CLocalSdkLink, and waits on all of
 * them at once through a select-based receive loop. Senders on any thread connect when needed and
 * write under m_Lock. The receive thread calls WaitReady, which runs each link's Prepare to note
 * the descriptor and generation, then marks the links that are readable; ReadReady then reads into
 * each reassembler. When a sender changes the connection, it bumps m_Generation and wakes the loop
 * through its pipe, so the next Prepare watches the new descriptor and discards the old one's
 * bytes.
 */
#include "LocalSDKManage/LocalSdkLink.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "LocalSDKManage/LocalSdkTap.h"
#include "TPBase/TPSocket/TPSocket.h"

namespace {

// Shows every received message to the tap on its way to the real sink.
struct TapSink : ILocalSdkMessageSink {
  TapSink(ILocalSdkMessageSink& s, const char* n) : sink(s), name(n) {}
  void OnMessage(const LocalSdkHeader& head, const uint8_t* msg, size_t len) override {
    LocalSdkTapMessage(name, LocalSdkTapDirection::kReceived, msg, len);
    sink.OnMessage(head, msg, len);
  }
  // Corruption is passed on but not tapped: the tap only ever sees whole messages.
  void OnCorrupt() override { sink.OnCorrupt(); }
  ILocalSdkMessageSink& sink;
  const char* name;
};

}  // namespace

// m_SeenGeneration starts at all ones and m_Generation at 0, so the first Prepare always counts as
// a change and clears the buffer.
CLocalSdkLink::CLocalSdkLink(uint8_t* buffer, size_t capacity, CLocalSdkReceiveLoop* loop,
                             LocalSdkLinkPolicy policy)
    : m_Loop(loop), m_Policy(policy), m_Reassembler(buffer, capacity) {}

CLocalSdkLink::~CLocalSdkLink() {
  // Closes the live descriptor and any retired ones, so none outlive the link.
  Close();
}

void CLocalSdkLink::SetPath(const std::string& path) {
  CGuard guard(m_Lock);
  m_Path = path;
}

std::string CLocalSdkLink::Path() {
  CGuard guard(m_Lock);
  return m_Path;
}

// ---------------------------------------------------------------- any thread

bool CLocalSdkLink::Connect() {
  // Fast path without the lock when already connected. ConnectLocked checks again under the lock,
  // because another sender may have connected in between.
  if (m_Fd.load() >= 0) return true;
  CGuard guard(m_Lock);
  return ConnectLocked();
}

bool CLocalSdkLink::ConnectLocked() {
  if (m_Fd.load() >= 0) return true;
  // A missing socket file fails here before any socket is made, so an absent device application
  // costs no descriptor.
  if (access(m_Path.c_str(), F_OK) != 0) return false;
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  // The memset zero after the path must still fit. With a 108-byte sun_path, paths of up to 107
  // bytes are accepted and longer ones are refused rather than cut short.
  if (m_Path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, m_Path.c_str(), m_Path.size());
  const bool report = m_Policy.reportSocketErrors;
  const int fd = report ? tp_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)
                        : socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The address length is the offset of sun_path plus the path bytes, without the trailing zero.
  // For a 14-byte path that is offset + 14.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_Path.size());
  const sockaddr* to = reinterpret_cast<const sockaddr*>(&addr);
  // select() cannot watch descriptors at or above FD_SETSIZE.
  if (fd >= FD_SETSIZE || (report ? tp_connect(fd, to, len) : connect(fd, to, len)) != 0) {
    close(fd);
    return false;
  }
  // The descriptor is published only after connect succeeds, so Connected never sees a half-made
  // socket. The generation bump makes the receive thread discard bytes buffered from an earlier
  // connection.
  m_Fd = fd;
  ++m_Generation;
  if (m_Loop != nullptr) m_Loop->Wake();  // watch the new connection at once
  return true;
}

bool CLocalSdkLink::Send(const uint8_t* msg, size_t len) {
  CGuard guard(m_Lock);
  return SendLocked(msg, len);
}

bool CLocalSdkLink::SendLocked(const uint8_t* msg, size_t len) {
  const int total = static_cast<int>(len);
  // With resend, a failed write retires the connection and the second pass reconnects through
  // ConnectLocked. Without it, the one failed attempt returns false and leaves the socket in
  // place.
  const int attempts = m_Policy.resendOnFreshConnection ? 2 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (!ConnectLocked()) return false;
    if (tp_send_all(m_Fd, msg, total) == total) {
      // Checking the tap first skips building the socket name when no tap is set.
      if (LocalSdkTapSet())
        LocalSdkTapMessage(LocalSdkSocketName(m_Path.c_str()), LocalSdkTapDirection::kSent, msg, len);
      return true;
    }
    if (m_Policy.resendOnFreshConnection) RetireLocked();
  }
  return false;
}

void CLocalSdkLink::RetireLocked() {
  const int fd = m_Fd;
  if (fd < 0) return;
  // Ends a wait on it; the receive thread closes it.
  shutdown(fd, SHUT_RDWR);
  m_Retired.push_back(fd);
  m_Fd = -1;
  ++m_Generation;
  if (m_Loop != nullptr) m_Loop->Wake();
}

void CLocalSdkLink::Close() {
  CGuard guard(m_Lock);
  for (int fd : m_Retired) close(fd);
  m_Retired.clear();
  const int fd = m_Fd;
  if (fd >= 0) {
    close(fd);
    m_Fd = -1;
    ++m_Generation;
  }
}

// ---------------------------------------------------------------- receive thread

int CLocalSdkLink::Prepare() {
  // Retired descriptors are closed here, before this wait's set is built, when no select is
  // watching them.
  CGuard guard(m_Lock);
  for (int fd : m_Retired) close(fd);
  m_Retired.clear();
  m_SeenFd = m_Fd;
  // A changed generation means the connection was replaced or closed since the last wait. The held
  // bytes belong to the old stream, and the current path becomes the tap name for the new one.
  if (m_SeenGeneration != m_Generation) {
    m_Reassembler.Clear();
    m_SeenGeneration = m_Generation;
    m_SeenPath = m_Path;
  }
  // Cleared so that a link the coming wait does not find ready will not read on an earlier result.
  m_Readable = false;
  return m_SeenFd;
}

CLocalSdkLink::Read CLocalSdkLink::ReadReady(ILocalSdkMessageSink& sink) {
  if (!m_Readable) return Read::kNothing;
  m_Readable = false;
  // Straight into the reassembly buffer: the media stream is copied once
  // less on its way on.
  size_t room = 0;
  uint8_t* space = m_Reassembler.Space(&room);
  if (room == 0) {  // cannot happen: a drained buffer always has room
    m_Reassembler.Clear();
    space = m_Reassembler.Space(&room);
  }
  // One read of at most room bytes, the space left after any partial message already held.
  const ssize_t n = read(m_SeenFd, space, room);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Read::kNothing;
  // n == 0 is an orderly close by the peer.
  if (n <= 0) {
    Drop();
    return Read::kClosed;
  }
  if (LocalSdkTapSet()) {
    TapSink tap(sink, LocalSdkSocketName(m_SeenPath.c_str()));
    m_Reassembler.Commit(static_cast<size_t>(n), tap);
  } else {
    m_Reassembler.Commit(static_cast<size_t>(n), sink);
  }
  return Read::kMessages;
}

void CLocalSdkLink::Drop() {
  CGuard guard(m_Lock);
  // A sender may have retired it and connected afresh meanwhile.
  if (m_SeenFd < 0 || m_Fd != m_SeenFd || m_Generation != m_SeenGeneration) return;
  close(m_SeenFd);
  m_Fd = -1;
  ++m_Generation;
}

// ---------------------------------------------------------------- the wait

CLocalSdkReceiveLoop::CLocalSdkReceiveLoop() {
  // Self-pipe: a byte written to the write end makes the read end readable and ends select. Both
  // ends are non-blocking, so Wake never blocks and the drain loop stops once the pipe is empty.
  // If pipe fails, Wake does nothing and waits end only on traffic or timeout.
  if (pipe(m_WakeFd) == 0) {
    for (int fd : m_WakeFd) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  } else {
    m_WakeFd[0] = m_WakeFd[1] = -1;
  }
}

CLocalSdkReceiveLoop::~CLocalSdkReceiveLoop() {
  for (int fd : m_WakeFd) {
    if (fd >= 0) close(fd);
  }
}

void CLocalSdkReceiveLoop::Wake() {
  if (m_WakeFd[1] < 0) return;
  const char byte = 1;
  const ssize_t n = write(m_WakeFd[1], &byte, 1);
  (void)n;  // a full pipe already holds a wake-up
}

CLocalSdkReceiveLoop::Wait CLocalSdkReceiveLoop::WaitReady(CLocalSdkLink* const* links, size_t count,
                                                           int busyMs, int idleMs) {
  fd_set readSet;
  FD_ZERO(&readSet);
  int maxFd = -1;
  auto watch = [&](int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) return false;
    FD_SET(fd, &readSet);
    maxFd = std::max(maxFd, fd);
    return true;
  };
  watch(m_WakeFd[0]);
  bool any = false;
  // watch comes before || so that every link is prepared; with any first, short-circuiting would
  // skip Prepare for the rest.
  for (size_t i = 0; i < count; ++i) any = watch(links[i]->Prepare()) || any;
  const int ms = any ? busyMs : idleMs;
  // For example, ms = 1500 gives 1 s and 500000 µs.
  timeval timeout{ms / 1000, (ms % 1000) * 1000};
  const int ready = tp_selectfd(maxFd + 1, &readSet, nullptr, nullptr, &timeout);
  if (ready < 0) {
    // An interrupted wait is reported as a timeout, so the caller simply waits again.
    if (errno == EINTR) return Wait::kTimeout;
    puts("tp_select eeror");
    return Wait::kError;
  }
  if (ready == 0) return Wait::kTimeout;
  // Drained fully so that a single wake-up does not make later waits return at once.
  if (m_WakeFd[0] >= 0 && FD_ISSET(m_WakeFd[0], &readSet)) {
    char drain[64];
    while (read(m_WakeFd[0], drain, sizeof(drain)) > 0) {
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const int fd = links[i]->m_SeenFd;
    // Readiness is taken for m_SeenFd, the descriptor the set was built from, not m_Fd, which a
    // sender may have changed during the wait.
    links[i]->m_Readable = fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &readSet);
  }
  return Wait::kReady;
}
