/*
 * Runs a single poll thread that owns every socket: listeners accept connections, incoming bytes
 * are cut into length-prefixed packets for each listener's IConnHandler, and queued output is
 * written when a socket becomes writable. listeners_ and conns_ are guarded by mu_, and Run holds
 * it while dispatching, so handler callbacks may call the per-connection helpers directly. Other
 * threads lock the mutex before changing state, then call Wake so that poll rebuilds its set. Stop
 * ends the thread first and then closes everything, reporting OnClose for each connection.
 */
#include "platsim/SimLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platsim/Wire.h"

namespace platsim {

SimLoop::SimLoop() : start_(std::chrono::steady_clock::now()) {
  // The eventfd lets other threads interrupt poll; if it fails, Start reports it.
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

SimLoop::~SimLoop() {
  Stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

int64_t SimLoop::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
      .count();
}

uint16_t SimLoop::Listen(const std::string& address, uint16_t port, IConnHandler* handler,
                         std::string* error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    *error = "not an IPv4 address: " + address;
    return 0;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return 0;
  }
  int one = 1;
  // SO_REUSEADDR lets a rerun bind the same fixed port while earlier connections linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    *error = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return 0;
  }
  socklen_t sl = sizeof sa;
  // With port 0 the kernel picks the port, and getsockname reads it back for the caller.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.push_back({fd, handler});
  // A bound port is never 0, so 0 can safely mean failure to callers.
  return ntohs(sa.sin_port);
}

bool SimLoop::Start(std::string* error) {
  if (wakeFd_ < 0) {
    *error = "eventfd failed";
    return false;
  }
  // A second Start while the thread exists does nothing and succeeds.
  if (thread_.joinable()) return true;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void SimLoop::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // stopping_ is set under the mutex and followed by Wake, so a Run blocked in poll wakes and
    // sees it.
    stopping_ = true;
  }
  Wake();
  // The thread is joined before any fd is closed, so Run never polls or reads a closed descriptor.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lk(mu_);
  // A client whose connect completed may still wait in a listener's backlog,
  // never accepted; closing the listeners resets it, so that it too sees its
  // connection end instead of hanging until the loop is destroyed.
  for (Listener& l : listeners_) close(l.fd);
  listeners_.clear();
  while (!conns_.empty()) Drop(conns_.begin()->first);
  // Threads waiting on cv_ re-evaluate once everything is closed.
  cv_.notify_all();
}

void SimLoop::Logf(const char* fmt, ...) {
  // Prints only when verbose; vsnprintf truncates longer lines to fit 1024 bytes.
  if (!verbose_) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // Seconds since the loop was built; for example, NowMs 1234 prints "[  1.234]".
  std::printf("[%7.3f] %s\n", double(NowMs()) / 1000.0, line);
  std::fflush(stdout);
}

void SimLoop::Wake() {
  uint64_t one = 1;
  // Adding 1 to the eventfd counter makes it readable, which ends poll.
  ssize_t n = write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter already means "wake up"
}

// This helper and the ones below do not lock; the caller must hold mu_.
bool SimLoop::IsOpen(int connId) const {
  return conns_.count(connId) != 0;
}

void SimLoop::Send(int connId, const std::string& bytes) {
  auto it = conns_.find(connId);
  // Bytes are only queued; POLLOUT is requested on the next rebuild, so callers off the loop
  // thread must follow with Wake.
  if (it != conns_.end()) it->second.out += bytes;
}

void SimLoop::Close(int connId) {
  if (conns_.count(connId)) Drop(connId);
}

void SimLoop::CloseAfterFlush(int connId) {
  auto it = conns_.find(connId);
  if (it == conns_.end()) return;
  // With nothing pending the connection closes now; otherwise WriteTo drops it once out drains.
  if (it->second.out.empty())
    Drop(connId);
  else
    it->second.closeAfterFlush = true;
}

void SimLoop::SetReadPaused(int connId, bool paused) {
  auto it = conns_.find(connId);
  if (it != conns_.end()) it->second.readPaused = paused;
}

void SimLoop::CloseMidPacket(int connId) {
  auto it = conns_.find(connId);
  if (it != conns_.end()) it->second.closeMidPacket = true;
}

std::string SimLoop::PeerName(int connId) const {
  auto it = conns_.find(connId);
  return it == conns_.end() ? std::string() : it->second.peer;
}

void SimLoop::Drop(int connId) {
  auto it = conns_.find(connId);
  if (it == conns_.end()) return;
  // The handler is copied before the erase, and OnClose runs after it, so a handler that looks up
  // the id finds it already closed.
  IConnHandler* h = it->second.handler;
  close(it->second.fd);
  conns_.erase(it);
  h->OnClose(connId);
}

void SimLoop::Run() {
  std::vector<pollfd> fds;
  std::vector<int> ids;  // parallel to fds: 0 wake, <0 listener index, >0 connection
  for (;;) {
    fds.clear();
    ids.clear();
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Checked under the lock each round so that Stop is seen before poll is entered again.
      if (stopping_) return;
      fds.push_back({wakeFd_, POLLIN, 0});
      ids.push_back(0);
      for (size_t i = 0; i < listeners_.size(); ++i) {
        fds.push_back({listeners_[i].fd, POLLIN, 0});
        // Listener i is encoded as -(i+1): index 0 becomes -1 and index 2 becomes -3, leaving 0
        // for the wake fd.
        ids.push_back(-int(i) - 1);
      }
      for (auto& [id, c] : conns_) {
        short ev = 0;
        // A paused connection is not polled for input, so data stays in the kernel buffer and the
        // peer's sends eventually block.
        if (!c.readPaused) ev |= POLLIN;
        if (!c.out.empty()) ev |= POLLOUT;
        fds.push_back({c.fd, ev, 0});
        ids.push_back(id);
      }
    }
    // With no timeout, only socket activity or Wake ends the wait. On EINTR every revents stays
    // zero and the loop rebuilds.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;

    std::lock_guard<std::mutex> lk(mu_);
    // State may have changed while unlocked, so stopping_ is checked again before dispatch.
    if (stopping_) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      short re = fds[i].revents;
      if (re == 0) continue;
      int id = ids[i];
      if (id == 0) {
        uint64_t v;
        // Reading resets the eventfd counter so that the next poll blocks again.
        ssize_t n = read(wakeFd_, &v, sizeof v);
        (void)n;
      } else if (id < 0) {
        // The index still holds: listeners_ is only appended to while the thread runs, and is
        // cleared after the join.
        AcceptOn(listeners_[size_t(-id - 1)]);
      } else if (conns_.count(id)) {
        if (re & POLLOUT) WriteTo(id);
        // The pause is checked again here: it may have been set while poll waited.
        if (conns_.count(id) && (re & POLLIN) && !conns_.at(id).readPaused) ReadFrom(id);
        // A paused reader still has to notice a dead peer, or poll would
        // report the hang-up again at once and the loop would spin.
        if (conns_.count(id) && (re & (POLLERR | POLLHUP | POLLNVAL)) && !(re & POLLIN)) Drop(id);
      }
    }
    // Wakes waiters after each round so that their predicates see the new state.
    cv_.notify_all();
  }
}

void SimLoop::AcceptOn(const Listener& l) {
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_NONBLOCK | SOCK_CLOEXEC);
  // A failed accept, for example when the peer has already gone, is skipped; poll reports any
  // further pending connection.
  if (fd < 0) return;
  int id = nextId_++;
  Conn& c = conns_[id];
  c.fd = fd;
  c.handler = l.handler;
  char addr[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
  c.peer = std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port));
  // OnAccept runs after the entry is filled in, so the handler can call PeerName.
  l.handler->OnAccept(id);
}

void SimLoop::ReadFrom(int connId) {
  Conn& c = conns_.at(connId);
  size_t want = 65536;
  if (c.closeMidPacket) {
    // Read in measured steps so that the close lands inside a media packet.
    size_t have = c.in.size() - c.inOff;
    if (have < 5) {
      want = 5 - have;
    } else {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(c.in.data()) + c.inOff;
      uint32_t len = ReadLe32(p);
      // Example: a media packet with length word 1000 gives a target of 4 + 500 = 504 bytes, so
      // recv asks for just the rest and CutPackets sees half the packet. Other packets target
      // their full size and are delivered whole. Once the target is already buffered, one byte is
      // read at a time.
      size_t target = p[4] == uint8_t(kMediaType) && len > 1 ? 4 + len / 2 : 4 + size_t(len);
      want = target > have ? target - have : 1;
    }
  }
  char buf[65536];
  ssize_t n = recv(c.fd, buf, want < sizeof buf ? want : sizeof buf, MSG_DONTWAIT);
  // Zero means the peer shut down; EAGAIN, EWOULDBLOCK and EINTR are left for the next poll.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    Drop(connId);
    return;
  }
  if (n < 0) return;
  c.in.append(buf, size_t(n));
  CutPackets(connId);
}

void SimLoop::CutPackets(int connId) {
  for (;;) {
    auto it = conns_.find(connId);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    size_t have = c.in.size() - c.inOff;
    if (have < 4) break;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.in.data()) + c.inOff;
    uint32_t len = ReadLe32(p);
    // The limit is checked before waiting for the body, so a huge length word cannot make the
    // buffer grow without bound.
    if (len > kMaxPayload) {
      c.handler->OnBadLength(connId, len);
      Drop(connId);
      return;
    }
    if (c.closeMidPacket && have >= 5 && len > 1 && p[4] == uint8_t(kMediaType)) {
      // Once half the media body is buffered, the connection is dropped without delivering the
      // packet; until then it waits for more bytes.
      if (have >= 4 + size_t(len) / 2) {
        Drop(connId);
        return;
      }
      break;
    }
    // have is at least 4 here, so the subtraction cannot wrap.
    if (have - 4 < len) break;
    // The handler may close this connection or queue bytes on it; the
    // packet stays valid because the buffer is not touched until it returns.
    c.handler->OnPacket(connId, p + 4, len);
    // c may no longer exist if the handler closed the connection, so it is looked up again.
    it = conns_.find(connId);
    if (it == conns_.end()) return;
    // Advancing inOff instead of erasing per packet lets one erase below remove all consumed
    // bytes.
    it->second.inOff += 4 + size_t(len);
  }
  // Reached only by break, when the entry was present.
  Conn& c = conns_.at(connId);
  if (c.inOff > 0) {
    c.in.erase(0, c.inOff);
    c.inOff = 0;
  }
}

void SimLoop::WriteTo(int connId) {
  Conn& c = conns_.at(connId);
  while (!c.out.empty()) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE, which would end
    // the process.
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      Drop(connId);
      return;
    }
    // A partial send leaves the rest for the next POLLOUT.
    c.out.erase(0, size_t(n));
  }
  if (c.closeAfterFlush) Drop(connId);
}

}  // namespace platsim
