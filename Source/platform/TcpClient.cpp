#include "platform/TcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/PlatformPacket.h"

namespace pp = platform_packet;

namespace {

constexpr int kSendBufferBytes = 262144;

bool ResolveHost(const char* host, in_addr* out) {
  if (host == nullptr) return false;
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0) {
    std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
    return false;
  }
  bool ok = false;
  if (list != nullptr && list->ai_family == AF_INET && list->ai_addr != nullptr) {
    *out = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
    ok = true;
  }
  freeaddrinfo(list);
  return ok;
}

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Waits for events on fd for at most timeoutUs microseconds (negative: 0).
// Returns poll's result with the events in *revents.
int WaitFd(int fd, short events, int timeoutUs, short* revents) {
  if (timeoutUs < 0) timeoutUs = 0;
  pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  timespec ts;
  ts.tv_sec = timeoutUs / 1000000;
  ts.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
  const int rc = ppoll(&p, 1, &ts, nullptr);
  *revents = p.revents;
  return rc;
}

uint32_t Cut(int value) {
  return static_cast<uint32_t>(value);
}

pp::VideoHeader VideoFields(int width, int height, uint32_t frameNo, int frameRate, bool isKeyFrame, int len,
                            uint32_t timestamp) {
  pp::VideoHeader h;
  h.timestamp = timestamp;
  h.mediaLen = static_cast<uint32_t>(len);
  h.frameNo = frameNo;
  h.keyFrame = isKeyFrame;
  h.width = Cut(width);
  h.height = Cut(height);
  h.frameRate = Cut(frameRate);
  return h;
}

// What sets the media kinds apart on CTcpClient::QueueMedia, one type each:
// the header's size, whether a sender short of send buffers waits for one,
// whether its age counts as live latency, and the header's encoder over the
// kind's fields.
struct LiveVideoHeader {
  static constexpr size_t kSize = pp::kVideoHeaderSize;
  static constexpr bool kWaitsForBuffer = true;  // up to CTcpClient::kVideoBufferWait
  static constexpr bool kLive = true;
  pp::VideoHeader video;
  void Encode(uint8_t* out) const { pp::EncodeLiveVideoHeader(out, video); }
};

struct RecordedVideoHeader {
  static constexpr size_t kSize = pp::kVideoHeaderSize;
  static constexpr bool kWaitsForBuffer = false;
  static constexpr bool kLive = false;  // playback has its own back-pressure
  pp::VideoHeader video;
  pp::RecordTime time;
  void Encode(uint8_t* out) const { pp::EncodeRecordedVideoHeader(out, video, time); }
};

struct AudioFrameHeader {
  static constexpr size_t kSize = pp::kAudioHeaderSize;
  static constexpr bool kWaitsForBuffer = false;
  static constexpr bool kLive = false;
  pp::AudioHeader audio;
  void Encode(uint8_t* out) const { pp::EncodeAudioHeader(out, audio); }
};

}  // namespace

CTcpClient::CTcpClient() : m_RecvBuf(new uint8_t[pp::kRecvBufSize]) {
  m_WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CTcpClient::~CTcpClient() {
  Close();
  if (m_WakeFd >= 0) close(m_WakeFd);
}

void CTcpClient::Init(uint32_t bufSize, uint32_t bufCount, RecvCallback callback, void* context) {
  m_BufSize = bufSize;
  m_BufCount = bufCount;
  m_Callback = callback;
  m_Context = context;
  m_CurSend = nullptr;
  m_Storage.clear();
  m_Buffers.assign(bufCount, TcpBuffer());
  m_FreeBufList.Reset(bufCount);
  m_SendBufList.Reset(bufCount);
  for (uint32_t i = 0; i < bufCount; ++i) {
    // Left uninitialised: pages are only touched once a packet needs them.
    m_Storage.emplace_back(new uint8_t[bufSize]);
    m_Buffers[i].data = m_Storage.back().get();
    m_FreeBufList.Push(&m_Buffers[i]);
  }
}

bool CTcpClient::Connect(const char* host, int port, int timeoutSec) {
  // A connection still open would otherwise leak its descriptor.
  if (m_Fd.load() >= 0) Close();
  m_IsConnect = false;
  if (port < 1 || port > 65535) return false;
  in_addr addr;
  if (!ResolveHost(host, &addr)) return false;

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Fd = fd;
  }

  sockaddr_in peer;
  std::memset(&peer, 0, sizeof(peer));
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  peer.sin_addr = addr;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
    if (timeoutSec < 0) timeoutSec = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    int rc;
    short revents = 0;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      rc = WaitFd(fd, POLLOUT, left.count() > 0 ? static_cast<int>(left.count()) : 0, &revents);
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    if (rc <= 0) {
      Close();
      return false;
    }
    if (send(fd, "", 0, MSG_NOSIGNAL) < 0) {
      Close();
      return false;
    }
    int err = 0;
    socklen_t errLen = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
      Close();
      return false;
    }
  }
  const int sndBuf = kSendBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndBuf, sizeof(sndBuf));
  m_RecvLen = 0;
  m_IsConnect = true;
  return true;
}

void CTcpClient::Close() {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_IsConnect = false;
    const int fd = m_Fd.exchange(-1);
    if (fd >= 0) {
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
    if (m_CurSend != nullptr) {
      m_BytesDone += static_cast<uint64_t>(m_CurSend->len - m_CurSendOff);
      m_CurSend->len = 0;
      FreeBuffer(m_CurSend);
      m_CurSend = nullptr;
    }
    m_CurSendOff = 0;
  }
  // Bump first: a sender that filled a buffer for this connection and pushes
  // after the drain below sees the new generation and gives the buffer back.
  ++m_Generation;
  while (TcpBuffer* buf = m_SendBufList.Take()) {
    m_BytesDone += static_cast<uint64_t>(buf->len);
    buf->len = 0;
    FreeBuffer(buf);
  }
  m_VideoBacklog.Clear();
  m_LiveVideoLate = false;
  m_RecvLen = 0;
  m_VideoStalled = false;
  // A sender waiting for a buffer gives up at once.
  { std::lock_guard<std::mutex> lock(m_FreeWaitLock); }
  m_FreeCv.notify_all();
}

int CTcpClient::ProcessRead(int timeoutUs) {
  return ProcessSocket(POLLIN | POLLPRI, POLLIN, &CTcpClient::RecvSocket, timeoutUs);
}

int CTcpClient::ProcessWrite(int timeoutUs) {
  return ProcessSocket(POLLOUT, POLLOUT, &CTcpClient::SendSocket, timeoutUs);
}

int CTcpClient::ProcessSocket(short events, short ready, void (CTcpClient::*serve)(), int timeoutUs) {
  if (!m_IsConnect) return 0;
  short revents = 0;
  const int rc = WaitFd(m_Fd.load(), events, timeoutUs, &revents);
  if (rc < 0) {
    if (errno == EINTR) return 1;
    Close();
    return 0;
  }
  if (rc == 0) return 1;
  if (revents & (ready | POLLERR | POLLHUP)) {
    // An error or hang-up is left to the read or write, which closes when it
    // fails (or, reading, gets nothing).
    (this->*serve)();
    return m_IsConnect ? 1 : 0;
  }
  Close();  // exceptional condition only, or an invalid descriptor
  return 0;
}

int CTcpClient::WaitReady(int timeoutMs) {
  pollfd fds[2];
  nfds_t n = 0;
  int sockIndex = -1;
  int wakeIndex = -1;
  const int fd = m_Fd.load();
  if (m_IsConnect && fd >= 0) {
    sockIndex = static_cast<int>(n);
    fds[n].fd = fd;
    fds[n].events = POLLIN | POLLPRI;
    if (HasPendingSend()) fds[n].events |= POLLOUT;
    fds[n].revents = 0;
    ++n;
  }
  if (m_WakeFd >= 0) {
    wakeIndex = static_cast<int>(n);
    fds[n].fd = m_WakeFd;
    fds[n].events = POLLIN;
    fds[n].revents = 0;
    ++n;
  }
  const int rc = poll(fds, n, timeoutMs < 0 ? -1 : timeoutMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  int ready = 0;
  if (sockIndex >= 0) {
    const short re = fds[sockIndex].revents;
    if (re & (POLLIN | POLLPRI | POLLERR | POLLHUP | POLLNVAL)) ready |= kReadable;
    if (re & POLLOUT) ready |= kWritable;
  }
  if (wakeIndex >= 0 && (fds[wakeIndex].revents & POLLIN)) {
    // Drain first, then clear the flag. A Wake between the two finds the
    // flag still set and writes nothing, but its packet was queued before it
    // and the caller's next pass sends it. Clearing first would let such a
    // Wake's write be drained here while the flag stays set: every later
    // Wake would then be skipped and the owner would sleep with packets
    // queued until its time-out.
    uint64_t count = 0;
    if (read(m_WakeFd, &count, sizeof(count)) < 0) {
      // Already drained; nothing to do.
    }
    m_WakePending = false;
    ready |= kWoken;
  }
  return ready;
}

void CTcpClient::Wake() {
  if (m_WakeFd < 0) return;
  if (m_WakePending.exchange(true)) return;
  const uint64_t one = 1;
  if (write(m_WakeFd, &one, sizeof(one)) < 0) {
    // The counter cannot overflow with one pending write; nothing to do.
  }
}

bool CTcpClient::HasPendingSend() {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_CurSend != nullptr) return true;
  }
  return m_SendBufList.Size() > 0;
}

void CTcpClient::RecvSocket() {
  if (!m_IsConnect) return;
  const size_t room = pp::kRecvBufSize - static_cast<size_t>(m_RecvLen);
  if (room == 0) {  // cannot happen while the cut keeps L bounded
    Close();
    return;
  }
  const ssize_t got = recv(m_Fd.load(), m_RecvBuf.get() + m_RecvLen, room, MSG_DONTWAIT);
  if (got < 0 && WouldBlock(errno)) return;  // spurious readiness is no error
  if (got <= 0) {
    Close();
    return;
  }
  m_RecvLen += static_cast<int32_t>(got);
  ParsePacket();
}

bool CTcpClient::OnPacket(const uint8_t* payload, uint32_t len, void* self) {
  CTcpClient* client = static_cast<CTcpClient*>(self);
  const uint32_t generation = client->m_Generation.load();
  if (client->m_Callback != nullptr) {
    client->m_Callback(reinterpret_cast<const char*>(payload), static_cast<int32_t>(len), client->m_Context);
  }
  // A Close in the callback emptied the receive buffer: stop cutting.
  return client->m_Generation.load() == generation;
}

void CTcpClient::ParsePacket() {
  const pp::CutResult cut = pp::CutPackets(m_RecvBuf.get(), static_cast<size_t>(m_RecvLen), &OnPacket, this);
  if (cut.stopped) return;
  if (cut.oversize) {
    Close();  // no way to find the next packet boundary
    return;
  }
  if (cut.consumed == 0) return;
  // One move per read rather than one per packet.
  const size_t rest = static_cast<size_t>(m_RecvLen) - cut.consumed;
  std::memmove(m_RecvBuf.get(), m_RecvBuf.get() + cut.consumed, rest);
  m_RecvLen = static_cast<int32_t>(rest);
}

void CTcpClient::SendSocket() {
  WriteResult result;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    result = WriteQueuedLocked();
  }
  if (result == WriteResult::kClosed) std::printf("SendSocket m_IsConnect == false ");
  if (result == WriteResult::kFailed) Close();
}

CTcpClient::WriteResult CTcpClient::WriteQueuedLocked() {
  for (;;) {
    if (!m_IsConnect) return WriteResult::kClosed;
    if (m_CurSend == nullptr) {
      m_CurSend = m_SendBufList.Take();
      m_CurSendOff = 0;
      if (m_CurSend == nullptr) return WriteResult::kDrained;
    }
    const size_t offered = static_cast<size_t>(m_CurSend->len - m_CurSendOff);
    const ssize_t sent =
        send(m_Fd.load(), m_CurSend->data + m_CurSendOff, offered, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      // A full kernel buffer is no reason to drop the connection.
      return WouldBlock(errno) ? WriteResult::kBlocked : WriteResult::kFailed;
    }
    m_CurSendOff += static_cast<int32_t>(sent);
    m_BytesDone += static_cast<uint64_t>(sent);
    if (m_CurSendOff == m_CurSend->len) {
      m_CurSend->len = 0;
      FreeBuffer(m_CurSend);
      m_CurSend = nullptr;
      m_CurSendOff = 0;
    }
    if (static_cast<size_t>(sent) != offered) return WriteResult::kBlocked;  // wait for writability
  }
}

TcpBuffer* CTcpClient::GetWriteBuffer(size_t size) {
  // Read the generation before the connected flag: a Close in between then
  // shows either as "not connected" here or as a stale generation on queueing.
  const uint32_t generation = m_Generation.load();
  TcpBuffer* buf = nullptr;
  // The length word of a packet never exceeds what the peer can receive.
  if (m_IsConnect && size <= m_BufSize && size <= pp::kRecvBufSize) buf = m_FreeBufList.TakeNewest();
  if (buf == nullptr) {
    std::printf(
        "GetWriteBuffer is null  mean no packet! now size %d ! need size %d  m_FreeBufListsize = %d \n",
        static_cast<int>(m_BufSize), static_cast<int>(size), static_cast<int>(m_FreeBufList.Size()));
    return nullptr;
  }
  buf->len = 0;
  buf->generation = generation;
  return buf;
}

int CTcpClient::QueueWriteBuffer(TcpBuffer* buf) {
  return QueueBuffer(buf, false);
}

int CTcpClient::QueueBuffer(TcpBuffer* buf, bool liveVideo) {
  if (buf == nullptr) return 0;
  if (buf->len <= 0 || static_cast<uint32_t>(buf->len) > m_BufSize) {
    ReleaseWriteBuffer(buf);
    return 0;
  }
  // Taken while the buffer is still ours: once on the list, any writer may
  // send it and give it back for reuse.
  uint64_t end = 0;
  const uint32_t generation = buf->generation;
  const bool queued = m_SendBufList.PushIf(buf, [this, buf, generation, &end] {
    if (!m_IsConnect.load() || generation != m_Generation.load()) return false;
    end = m_BytesAccepted += static_cast<uint64_t>(buf->len);
    return true;
  });
  if (!queued) {
    ReleaseWriteBuffer(buf);
    return 0;
  }
  if (liveVideo) m_VideoBacklog.Add(end, generation, ClockMs());
  // Never wait for the writer: if it is busy it will find this packet.
  if (m_DirectWrite.load() && m_Lock.try_lock()) {
    const WriteResult result = WriteQueuedLocked();
    m_Lock.unlock();
    if (result == WriteResult::kDrained) return 1;
  }
  Wake();
  return 1;
}

void CTcpClient::ReleaseWriteBuffer(TcpBuffer* buf) {
  if (buf == nullptr) return;
  buf->len = 0;
  FreeBuffer(buf);
}

void CTcpClient::FreeBuffer(TcpBuffer* buf) {
  m_FreeBufList.Push(buf);
  // Taking the lock orders this with a waiter between its check and its wait.
  { std::lock_guard<std::mutex> lock(m_FreeWaitLock); }
  m_FreeCv.notify_all();
}

TcpBuffer* CTcpClient::WaitForFreeBuffer(size_t size) {
  // The sender goes on as soon as the connection's writer gives a buffer back.
  const auto deadline = std::chrono::steady_clock::now() + kVideoBufferWait;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_FreeWaitLock);
      if (!m_FreeCv.wait_until(lock, deadline, [this] { return m_FreeBufList.Size() > 0 || !m_IsConnect; }))
        return nullptr;
    }
    if (!m_IsConnect) return nullptr;
    if (TcpBuffer* buf = GetWriteBuffer(size)) return buf;  // else another sender was quicker
  }
}

TcpBuffer* CTcpClient::GetVideoBuffer(size_t size) {
  TcpBuffer* buf = GetWriteBuffer(size);
  // Only a lack of free buffers is worth waiting for; a frame too large for
  // a buffer, or a closed connection, will not fit later either.
  // A peer that has not taken a buffer's worth since the last wait is not
  // waited for again: the caller is the one live thread of every channel.
  const bool canFit = size <= m_BufSize && size <= pp::kRecvBufSize;
  if (buf == nullptr && canFit && m_IsConnect && !m_VideoStalled) buf = WaitForFreeBuffer(size);
  if (buf == nullptr) {
    if (canFit) m_VideoStalled = true;
    return nullptr;
  }
  m_VideoStalled = false;
  return buf;
}

int CTcpClient::SendString(const char* text) {
  if (text == nullptr) return 0;
  return SendString(std::string(text));
}

int CTcpClient::SendString(const std::string& text) {
  if (!m_IsConnect) return 0;
  const size_t n = text.size();
  TcpBuffer* buf = GetWriteBuffer(n + pp::kTextOverhead);
  if (buf == nullptr) return 0;
  buf->len = static_cast<int32_t>(pp::EncodeTextPacket(buf->data, m_BufSize, text.data(), n));
  return QueueWriteBuffer(buf);
}

template <class Header>
int CTcpClient::QueueMedia(const Header& header, const void* data, int len) {
  if (!m_IsConnect) return 0;
  if (len < 0 || (data == nullptr && len > 0)) return 0;
  const size_t size = static_cast<size_t>(len) + Header::kSize;
  TcpBuffer* buf = Header::kWaitsForBuffer ? GetVideoBuffer(size) : GetWriteBuffer(size);
  if (buf == nullptr) return 0;
  header.Encode(buf->data);
  if (len > 0) std::memcpy(buf->data + Header::kSize, data, static_cast<size_t>(len));
  buf->len = static_cast<int32_t>(size);
  return QueueBuffer(buf, Header::kLive);
}

int CTcpClient::SendVideoFrame(int width, int height, uint32_t frameNo, int frameRate, bool isKeyFrame,
                               const void* data, int len, uint32_t timestamp) {
  const LiveVideoHeader header{VideoFields(width, height, frameNo, frameRate, isKeyFrame, len, timestamp)};
  return QueueMedia(header, data, len);
}

int CTcpClient::SendPlayFrame(int width, int height, uint32_t frameNo, int frameRate, bool isKeyFrame,
                              const void* data, int len, uint32_t timestamp, int yearSince2012, int month,
                              int day, int hour, int minute, int second) {
  RecordedVideoHeader header;
  header.video = VideoFields(width, height, frameNo, frameRate, isKeyFrame, len, timestamp);
  header.time.yearSince2012 = Cut(yearSince2012);
  header.time.month = Cut(month);
  header.time.day = Cut(day);
  header.time.hour = Cut(hour);
  header.time.minute = Cut(minute);
  header.time.second = Cut(second);
  return QueueMedia(header, data, len);
}

int CTcpClient::SendAudioFrame(int codec, const void* data, int len, int sampleRate, int bitsPerSample,
                               int channels, uint32_t timestamp) {
  AudioFrameHeader header;
  header.audio.timestamp = timestamp;
  header.audio.mediaLen = static_cast<uint32_t>(len);
  header.audio.sampleRate = Cut(sampleRate);
  header.audio.bitsPerSample = Cut(bitsPerSample);
  header.audio.channels = Cut(channels);
  header.audio.codec = Cut(codec);
  return QueueMedia(header, data, len);
}

uint32_t CTcpClient::ClockMs() const {
  if (m_Clock) return m_Clock();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t CTcpClient::KernelQueued(int fd) {
  int held = 0;
  if (fd < 0 || ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return 0;
  return static_cast<uint64_t>(held);
}

uint64_t CTcpClient::QueuedBytes() {
  std::lock_guard<std::mutex> lock(m_Lock);
  // Done first: bytes written after it then still count as held by us.
  const uint64_t done = m_BytesDone.load();
  const uint64_t accepted = m_BytesAccepted.load();
  const uint64_t ours = accepted > done ? accepted - done : 0;
  return ours + (m_IsConnect ? KernelQueued(m_Fd.load()) : 0);
}

bool CTcpClient::LiveVideoLate(uint32_t boundMs) {
  uint32_t queued = 0;
  const uint32_t now = ClockMs();
  // Video that has not waited a quarter of the bound cannot be late unless
  // the camera offers four times what the link carries; a flowing
  // connection thus asks the kernel about four times per bound.
  if (!m_VideoBacklog.Oldest(&queued) || now - queued <= boundMs / 4) return false;
  if (!m_Lock.try_lock()) return m_LiveVideoLate.load();
  // Under m_Lock nothing is written, so written minus what the kernel still
  // holds is exactly what the peer has taken.
  const uint64_t written = m_BytesDone.load();
  const uint64_t held = m_IsConnect ? KernelQueued(m_Fd.load()) : 0;
  const uint64_t accepted = m_BytesAccepted.load();
  const uint32_t generation = m_Generation.load();
  m_Lock.unlock();
  m_VideoBacklog.Update(written > held ? written - held : 0, accepted, generation, now);
  uint32_t waitMs = 0;
  const bool late = (m_VideoBacklog.Oldest(&queued) && now - queued > boundMs) ||
                    (m_VideoBacklog.Wait(now, &waitMs) && waitMs > boundMs);
  m_LiveVideoLate.store(late);
  return late;
}
