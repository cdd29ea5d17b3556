/*
 * Runs the simulated device on one background thread. Start loads both clips, makes a socket
 * directory, and listens on a control socket, a playback socket and one live socket per channel.
 * Run then polls a wake eventfd, the listeners and every connection, routes each decoded message
 * by socket kind, and flushes buffered output as sockets accept it. All state sits behind one
 * mutex that Run releases only while polling. Public methods take that mutex; for changes the loop
 * must act on, they set a flag and write the eventfd so poll returns early. Each request is
 * logged, and waiting callers watch the log through the condition variable.
 */
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Catalogue.h"
#include "DeviceRecords.h"
#include "DeviceSimImpl.h"

#ifndef DEVSIM_DEFAULT_CLIP_DIR
#define DEVSIM_DEFAULT_CLIP_DIR "tests/data"
#endif

namespace devsim {
namespace {

// Quotes and backslashes are escaped, while control characters below 0x20 are dropped rather than
// escaped. This keeps each log entry on one line; bytes of 0x80 and above pass through unchanged.
void AppendJsonString(std::string* out, const std::string& s) {
  out->push_back('"');
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out->push_back('\\');
    if (static_cast<unsigned char>(ch) < 0x20) continue;
    out->push_back(ch);
  }
  out->push_back('"');
}

const char* SocketName(SocketKind k) {
  switch (k) {
    case SocketKind::kControl:
      return "control";
    case SocketKind::kLive:
      return "live";
    case SocketKind::kPlayback:
      return "playback";
  }
  return "?";
}

}  // namespace

// Every channel starts with digital state 4 and the default encoder record.
DeviceSim::Impl::Impl(Options o)
    : opts(std::move(o)),
      identity(opts.identity),
      format(opts.format),
      channelKinds(kMaxChannels, 0),
      digitalState(kMaxChannels, 4),
      encoders(kMaxChannels, DefaultEncoderRecord()),
      rng(opts.seed) {
  if (opts.mainClip.empty()) opts.mainClip = std::string(DEVSIM_DEFAULT_CLIP_DIR) + "/clip_1920x1080.h264";
  if (opts.subClip.empty()) opts.subClip = std::string(DEVSIM_DEFAULT_CLIP_DIR) + "/clip_640x360.h264";
  // Chunk bounds are normalised so that 1 <= minChunk <= maxChunk <= kMaxPayload. For example, min
  // 0 and max 0 become 1 and 1.
  if (opts.minChunk == 0) opts.minChunk = 1;
  opts.maxChunk = std::min<size_t>(std::max(opts.maxChunk, opts.minChunk), kMaxPayload);
  opts.minChunk = std::min(opts.minChunk, opts.maxChunk);
  if (opts.paceFps <= 0) opts.paceFps = 25;
  // Default recordings are built from the channel count at construction only; a later SetIdentity
  // does not rebuild them.
  if (opts.defaultRecordings) recordingList = DefaultRecordings(identity.channelCount);
}

std::string DeviceSim::Impl::PathFor(SocketKind kind, int channel) const {
  switch (kind) {
    case SocketKind::kControl:
      return opts.dir + "/.localsdk";
    case SocketKind::kPlayback:
      return opts.dir + "/.localsdkplayback";
    case SocketKind::kLive:
      break;
  }
  // Live sockets are named by 1-based channel, so channel 0 is ".localsdk1" and channel 10 is
  // ".localsdk11". Channel 9 alone gets its own name.
  if (channel == 9) return opts.dir + "/.localsdkten";
  return opts.dir + "/.localsdk" + std::to_string(channel + 1);
}

static int ListenOn(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  // sun_path must also hold the terminating zero byte.
  if (path.size() >= sizeof addr.sun_path) {
    if (error) *error = "socket path too long: " + path;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // A leftover file at the path would make bind fail, so it is removed first.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    if (error) *error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Listeners are added in a fixed order: control, playback, then live 0 up to the channel count. On
// failure it returns false, leaving the ones already opened in the list for the caller's CloseAll.
bool DeviceSim::Impl::OpenListeners(std::string* error) {
  auto add = [&](SocketKind kind, int channel) {
    Listener l;
    l.kind = kind;
    l.channel = channel;
    l.path = PathFor(kind, channel);
    l.fd = ListenOn(l.path, error);
    if (l.fd < 0) return false;
    listeners.push_back(l);
    return true;
  };
  if (!add(SocketKind::kControl, 0) || !add(SocketKind::kPlayback, 0)) return false;
  // The channel count is clamped to 0..kMaxChannels.
  const int channels = std::min(std::max(identity.channelCount, 0), kMaxChannels);
  for (int ch = 0; ch < channels; ++ch)
    if (!add(SocketKind::kLive, ch)) return false;
  return true;
}

// Brings live listeners in line with the current channel count after SetIdentity. It closes and
// unlinks those above the count and opens any missing ones. A socket that fails to open is simply
// left out.
void DeviceSim::Impl::SyncChannelListeners() {
  const int channels = std::min(std::max(identity.channelCount, 0), kMaxChannels);
  for (auto it = listeners.begin(); it != listeners.end();) {
    if (it->kind == SocketKind::kLive && it->channel >= channels) {
      close(it->fd);
      unlink(it->path.c_str());
      it = listeners.erase(it);
    } else {
      ++it;
    }
  }
  for (int ch = 0; ch < channels; ++ch) {
    const bool have = std::any_of(listeners.begin(), listeners.end(), [&](const Listener& l) {
      return l.kind == SocketKind::kLive && l.channel == ch;
    });
    if (have) continue;
    Listener l;
    l.kind = SocketKind::kLive;
    l.channel = ch;
    l.path = PathFor(SocketKind::kLive, ch);
    l.fd = ListenOn(l.path, nullptr);
    if (l.fd >= 0) listeners.push_back(l);
  }
}

// Closes listeners and connections, and drops queued answers and live stream state. The wake
// eventfd and the request log file stay open.
void DeviceSim::Impl::CloseAll() {
  // Files first: a peer that sees its connection end finds the paths already gone.
  for (const Listener& l : listeners) {
    close(l.fd);
    unlink(l.path.c_str());
  }
  listeners.clear();
  for (auto& c : conns) close(c->fd);
  conns.clear();
  scheduled.clear();
  for (auto& row : live) {
    for (LiveStream& s : row) {
      s.active = false;
      s.pending.clear();
      s.pendingPos = 0;
      s.stats.active = false;
    }
  }
}

// Returns true at once when already running. A caller-given directory is used as is. An empty one,
// or one made by an earlier Start and removed by Stop, is replaced by a fresh mkdtemp directory.
bool DeviceSim::Impl::Start(std::string* error) {
  std::lock_guard<std::mutex> lock(mu);
  if (running) return true;
  if (!mainClip.Load(opts.mainClip, error) || !subClip.Load(opts.subClip, error)) return false;
  if (opts.dir.empty() || ownsDir) {
    char tmpl[] = "/tmp/devsim-XXXXXX";
    if (!mkdtemp(tmpl)) {
      if (error) *error = std::string("mkdtemp: ") + std::strerror(errno);
      return false;
    }
    opts.dir = tmpl;
    ownsDir = true;
  }
  if (!opts.requestLogPath.empty()) {
    logFile = std::fopen(opts.requestLogPath.c_str(), "a");
    if (!logFile) {
      if (error) *error = "cannot open request log " + opts.requestLogPath;
      return false;
    }
  }
  // The eventfd lets other threads interrupt Run's poll.
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0 || !OpenListeners(error)) {
    CloseAll();
    if (wakeFd >= 0) close(wakeFd);
    wakeFd = -1;
    return false;
  }
  // startedAt is the zero point for the "ms" field in logged requests.
  startedAt = Clock::now();
  stopping = false;
  running = true;
  thread = std::thread([this] { Run(); });
  return true;
}

// The flag is set and the loop woken under the lock, but join happens unlocked because Run needs
// the mutex to notice and exit. Teardown follows the join. An owned directory is removed after its
// snapshot file; the sockets were already unlinked by CloseAll.
void DeviceSim::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!running) return;
    stopping = true;
    Wake();
  }
  thread.join();
  std::lock_guard<std::mutex> lock(mu);
  CloseAll();
  close(wakeFd);
  wakeFd = -1;
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
  if (ownsDir) {
    unlink((opts.dir + "/tmp.jpg").c_str());
    rmdir(opts.dir.c_str());
  }
  running = false;
  // Wakes waiters so they recheck their conditions and time out normally.
  cv.notify_all();
}

// Adds 1 to the eventfd counter; Run drains it after poll. A failed write is ignored.
void DeviceSim::Impl::Wake() {
  if (wakeFd < 0) return;
  const uint64_t one = 1;
  ssize_t n = write(wakeFd, &one, sizeof one);
  (void)n;
}

size_t DeviceSim::Impl::RandomChunk() {
  // Both bounds are inclusive. The seeded engine makes chunk sizes repeat for the same seed.
  std::uniform_int_distribution<size_t> d(opts.minChunk, opts.maxChunk);
  return d(rng);
}

// Connections marked dead are not found, so queued answers and after-steps for them are skipped.
Conn* DeviceSim::Impl::FindConn(uint64_t id) {
  for (auto& c : conns)
    if (c->id == id && !c->dead) return c.get();
  return nullptr;
}

// The listener is non-blocking, so accept loops until it fails, taking every pending connection.
// Connection ids only increase.
void DeviceSim::Impl::Accept(const Listener& l) {
  for (;;) {
    const int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<Conn>();
    c->id = nextConnId++;
    c->fd = fd;
    c->kind = l.kind;
    c->channel = l.channel;
    if (opts.printRequests) std::printf("devsim: %s connection %s\n", SocketName(l.kind), l.path.c_str());
    conns.push_back(std::move(c));
  }
}

void DeviceSim::Impl::Send(Conn& c, const std::vector<uint8_t>& bytes) {
  if (c.dead) return;
  // Output is appended and flushed at once. Whatever the socket cannot take waits for POLLOUT in
  // Run.
  c.out.insert(c.out.end(), bytes.begin(), bytes.end());
  FlushConn(c);
}

// Sends until the socket would block. A zero return or any other error marks the connection dead;
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A fully sent buffer is cleared, while a
// partly sent one is compacted only past 1 MiB to avoid erasing on every partial send.
void DeviceSim::Impl::FlushConn(Conn& c) {
  while (!c.dead && c.Backlog() > 0) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.Backlog(), MSG_NOSIGNAL);
    if (n > 0) {
      c.outPos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    c.dead = true;
  }
  if (c.outPos == c.out.size()) {
    c.out.clear();
    c.outPos = 0;
  } else if (c.outPos > (1u << 20)) {
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outPos));
    c.outPos = 0;
  }
}

void DeviceSim::Impl::ReadConn(Conn& c) {
  uint8_t buf[65536];
  // One read of up to 64 KiB per readiness event. End of stream or an error other than
  // EAGAIN/EINTR marks the connection dead. Every complete message is then handled, stopping if
  // handling killed the connection.
  const ssize_t n = read(c.fd, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    c.dead = true;
    return;
  }
  if (n < 0) return;
  c.reader.Feed(buf, static_cast<size_t>(n));
  MessageReader::Message m;
  while (!c.dead && c.reader.Next(&m)) {
    switch (c.kind) {
      case SocketKind::kControl:
        HandleControl(c, m.header, m.payload);
        break;
      case SocketKind::kPlayback:
        HandlePlayback(c, m.header, m.payload);
        break;
      case SocketKind::kLive:
        // The agent never writes here; keep a record of anything that arrives anyway.
        LogRequest(c, m.header, m.payload);
        break;
    }
  }
}

// Each message is appended to the log with its position as index, so ClearRequests restarts
// numbering at 0. Live sockets are labelled with their channel, for example "live3". Only the
// first 32 payload bytes are written as hex. The notify wakes WaitForRequest callers.
void DeviceSim::Impl::LogRequest(const Conn& c, const MsgHeader& h, const std::vector<uint8_t>& payload) {
  Request r;
  r.index = log.size();
  r.socket = c.kind == SocketKind::kLive ? "live" + std::to_string(c.channel) : SocketName(c.kind);
  r.id = h.id;
  r.channel = h.channel;
  r.stream = h.stream;
  r.sequence = h.sequence;
  r.payload = payload;
  if (logFile || opts.printRequests) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < payload.size() && i < 32; ++i) {
      hex.push_back(kHex[payload[i] >> 4]);
      hex.push_back(kHex[payload[i] & 15]);
    }
    const CatalogueEntry* e = FindCatalogueEntry(h.id);
    const char* name = e ? e->name : "";
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedAt).count();
    if (logFile) {
      std::string line =
          "{\"i\":" + std::to_string(r.index) + ",\"ms\":" + std::to_string(ms) + ",\"socket\":";
      AppendJsonString(&line, r.socket);
      line += ",\"id\":" + std::to_string(h.id) + ",\"name\":";
      AppendJsonString(&line, name);
      line += ",\"channel\":" + std::to_string(h.channel) + ",\"stream\":" + std::to_string(h.stream) +
              ",\"seq\":" + std::to_string(h.sequence) + ",\"len\":" + std::to_string(payload.size()) +
              ",\"hex\":\"" + hex + "\"}\n";
      std::fputs(line.c_str(), logFile);
      std::fflush(logFile);
    }
    if (opts.printRequests) {
      std::printf("devsim: %s id=%u %s ch=%u stream=%u len=%zu %s\n", r.socket.c_str(), h.id, name, h.channel,
                  h.stream, payload.size(), hex.c_str());
      std::fflush(stdout);
    }
  }
  log.push_back(std::move(r));
  cv.notify_all();
}

// Waits at most one second, and less if a queued answer, an active live stream's next frame or the
// listener reopen time comes sooner. An overdue time gives 0.
int DeviceSim::Impl::NextTimeoutMs(Clock::time_point now) const {
  Clock::time_point next = now + std::chrono::seconds(1);
  for (const Scheduled& s : scheduled) next = std::min(next, s.due);
  for (const auto& row : live)
    for (const LiveStream& s : row)
      if (s.active) next = std::min(next, s.nextDue);
  if (listenersDown) next = std::min(next, reopenAt);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<long long>(0, ms));
}

void DeviceSim::Impl::RunScheduled(Clock::time_point now) {
  // Take the due entries out first: an effect may schedule more.
  std::vector<Scheduled> due;
  for (auto it = scheduled.begin(); it != scheduled.end();) {
    if (it->due <= now) {
      due.push_back(std::move(*it));
      it = scheduled.erase(it);
    } else {
      ++it;
    }
  }
  // An answer whose connection has gone is skipped with its effect and after-step.
  for (Scheduled& s : due) {
    Conn* c = FindConn(s.connId);
    if (!c) continue;
    if (s.effect) s.effect();
    Send(*c, s.bytes);
    if (s.after) s.after();
  }
}

// Each pass applies pending restart and drop flags and reopens listeners when due. It syncs
// channel listeners, reaps dead connections and builds the poll set. It then polls with the mutex
// released, handles events, and finally runs queued answers and live ticks.
void DeviceSim::Impl::Run() {
  std::unique_lock<std::mutex> lock(mu);
  std::vector<pollfd> fds;
  while (!stopping) {
    if (restartPending) {
      restartPending = false;
      CloseAll();
      // Listeners stay down until reopenAt, set by Restart.
      listenersDown = true;
    }
    if (dropPending) {
      dropPending = false;
      // Dropped connections are only marked here; the reap below closes them.
      for (auto& c : conns) c->dead = true;
    }
    Clock::time_point now = Clock::now();
    if (listenersDown && now >= reopenAt) {
      listenersDown = !OpenListeners(nullptr);
      if (listenersDown) {
        CloseAll();
        // A failed reopen closes the partial set and retries 100 ms later.
        reopenAt = now + std::chrono::milliseconds(100);
      }
    }
    if (listenersDirty && !listenersDown) {
      listenersDirty = false;
      SyncChannelListeners();
    }
    // Dead connections are closed and removed before the poll set is built, so no closed
    // descriptor is polled.
    conns.erase(std::remove_if(conns.begin(), conns.end(),
                               [](const std::unique_ptr<Conn>& c) {
                                 if (c->dead) close(c->fd);
                                 return c->dead;
                               }),
                conns.end());

    fds.clear();
    // Poll set layout: index 0 is the wake fd, then the listeners, then the connections in conns
    // order. The event handling below depends on this layout.
    fds.push_back({wakeFd, POLLIN, 0});
    for (const Listener& l : listeners) fds.push_back({l.fd, POLLIN, 0});
    for (const auto& c : conns)
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->Backlog() > 0 ? POLLOUT : 0)), 0});
    const size_t listenerCount = listeners.size();
    const int timeout = NextTimeoutMs(now);

    lock.unlock();
    const int ready = poll(fds.data(), fds.size(), timeout);
    lock.lock();
    if (stopping) break;
    // A poll error other than EINTR ends the loop, but running stays true until Stop.
    if (ready < 0 && errno != EINTR) break;

    // Draining the counter keeps the eventfd from reporting ready on every poll.
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t n = read(wakeFd, &v, sizeof v);
      (void)n;
    }
    // The descriptor lists may have changed while unlocked only through flags that
    // the top of the loop handles, so indexes still match here.
    if (!restartPending) {
      // Accept can append connections, but those lie past the polled entries, so both bounds stop
      // before them.
      for (size_t i = 0; i < listenerCount && i < listeners.size(); ++i)
        if (fds[1 + i].revents & POLLIN) Accept(listeners[i]);
      const size_t connBase = 1 + listenerCount;
      for (size_t i = 0; connBase + i < fds.size() && i < conns.size(); ++i) {
        Conn& c = *conns[i];
        const short rev = fds[connBase + i].revents;
        if (rev & POLLOUT) FlushConn(c);
        if (rev & (POLLIN | POLLHUP | POLLERR)) ReadConn(c);
      }
    }
    // Queued answers and live ticks run on every pass, including when poll timed out.
    now = Clock::now();
    RunScheduled(now);
    TickLive(now);
  }
}

// ---------------------------------------------------------------------------------
// Public API

DeviceSim::DeviceSim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Destruction stops a running simulator and joins its thread.
DeviceSim::~DeviceSim() {
  Stop();
}

bool DeviceSim::Start(std::string* error) {
  return impl_->Start(error);
}
void DeviceSim::Stop() {
  impl_->Stop();
}
// Each accessor below takes the loop's mutex, so it sees state only between loop passes.
bool DeviceSim::running() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->running;
}

std::string DeviceSim::dir() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->opts.dir;
}

std::string DeviceSim::ControlPath() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->PathFor(SocketKind::kControl, 0);
}

std::string DeviceSim::ChannelPath(int channel) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->PathFor(SocketKind::kLive, channel);
}

std::string DeviceSim::PlaybackPath() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->PathFor(SocketKind::kPlayback, 0);
}

std::string DeviceSim::SnapshotPath() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->opts.dir + "/tmp.jpg";
}

void DeviceSim::SetIdentity(const Identity& identity) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->identity = identity;
  // Channel listeners are adjusted by the loop, which the flag and wake trigger.
  impl_->listenersDirty = true;
  impl_->Wake();
}

Identity DeviceSim::identity() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->identity;
}

void DeviceSim::SetLayout(InfoLayout layout) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Layout and generation are read when answers are composed, so no wake is needed.
  impl_->identity.layout = layout;
}

void DeviceSim::SetGeneration(int generation) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->identity.generation = generation;
}

void DeviceSim::SetFrameFormat(FrameFormat format) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->format = format;
}

void DeviceSim::SetChannelKind(int channel, uint8_t kind) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A channel outside 0..kMaxChannels-1 is ignored.
  if (channel >= 0 && channel < Impl::kMaxChannels) impl_->channelKinds[static_cast<size_t>(channel)] = kind;
}

void DeviceSim::SetDigitalChannelState(int channel, int32_t state) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (channel >= 0 && channel < Impl::kMaxChannels) impl_->digitalState[static_cast<size_t>(channel)] = state;
}

void DeviceSim::SetRecordings(std::vector<Recording> recordings) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->recordingList = std::move(recordings);
}

std::vector<Recording> DeviceSim::recordings() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->recordingList;
}

std::vector<uint8_t> DeviceSim::VideoEncoder(int channel) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (channel < 0 || channel >= Impl::kMaxChannels) return {};
  return impl_->encoders[static_cast<size_t>(channel)];
}

std::vector<Request> DeviceSim::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

std::vector<Request> DeviceSim::RequestsWithId(uint16_t id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<Request> out;
  for (const Request& r : impl_->log)
    if (r.id == id) out.push_back(r);
  return out;
}

size_t DeviceSim::CountRequests(uint16_t id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [id](const Request& r) { return r.id == id; }));
}

void DeviceSim::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

// Waits until at least `count` requests with this id are logged, then returns the most recent one.
// With a count of 0 it still needs one match. It returns false on timeout.
bool DeviceSim::WaitForRequest(uint16_t id, std::chrono::milliseconds timeout, Request* out, size_t count) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  const Request* found = nullptr;
  auto ready = [&] {
    size_t n = 0;
    found = nullptr;
    for (const Request& r : impl_->log) {
      if (r.id != id) continue;
      ++n;
      found = &r;
    }
    return n >= count && found != nullptr;
  };
  if (!impl_->cv.wait_for(lock, timeout, ready)) return false;
  if (out) *out = *found;
  return true;
}

void DeviceSim::SetFault(uint16_t id, Fault fault, int times) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A count of 0 or kNone removes the rule. A negative count is never counted down by Deliver.
  if (fault == Fault::kNone || times == 0)
    impl_->faults.erase(id);
  else
    impl_->faults[id] = FaultRule{fault, times};
}

void DeviceSim::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
  // slowDelay and errorResult keep their values.
  impl_->answerDelay = std::chrono::milliseconds(0);
}

void DeviceSim::SetErrorResult(int16_t result) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->errorResult = result;
}

void DeviceSim::SetSlowDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->slowDelay = delay;
}

void DeviceSim::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->answerDelay = delay;
}

// A negative channel sends to every control connection; otherwise the bytes go to live connections
// of that channel. A leading 0xFF is replaced by 0x5A. Faults and delays are not applied.
void DeviceSim::SendGarbage(int channel, size_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<uint8_t> junk(bytes);
  for (uint8_t& b : junk) b = static_cast<uint8_t>(impl_->rng() & 0xFF);
  if (!junk.empty() && junk[0] == 0xFF) junk[0] = 0x5A;
  for (auto& c : impl_->conns) {
    const bool match = channel < 0 ? c->kind == SocketKind::kControl
                                   : (c->kind == SocketKind::kLive && c->channel == channel);
    if (match) impl_->Send(*c, junk);
  }
  impl_->Wake();
}

void DeviceSim::SendCorruptLiveHeader(int channel) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  MsgHeader h;
  h.flag = 0x7F;
  h.id = 1014;
  h.channel = static_cast<uint8_t>(channel);
  const uint8_t payload[16] = {0};
  // A message with header flag 0x7F, id 1014 and 16 zero bytes, sent to each live connection of
  // the channel.
  const std::vector<uint8_t> bytes = EncodeMessage(h, payload, sizeof payload);
  for (auto& c : impl_->conns)
    if (c->kind == SocketKind::kLive && c->channel == channel) impl_->Send(*c, bytes);
  impl_->Wake();
}

void DeviceSim::DamageLiveFrames(int channel, int stream, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (channel < 0 || channel >= Impl::kMaxChannels || stream < 0 || stream >= Impl::kStreams) return;
  // Repeated calls add up.
  impl_->live[channel][stream].damagePending += count;
}

// The next loop pass closes everything and keeps listeners down until reopenAt. With zero downtime
// they reopen on that same pass.
void DeviceSim::Restart(std::chrono::milliseconds downtime) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->restartPending = true;
  impl_->reopenAt = Clock::now() + downtime;
  impl_->Wake();
}

void DeviceSim::DropConnections() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Connections are marked dead on the next pass and reaped; listeners stay open.
  impl_->dropPending = true;
  impl_->Wake();
}

// Sends an unsolicited message to every control connection, cut to kMaxPayload. Faults and delays
// are not applied.
void DeviceSim::Notify(uint16_t id, uint8_t channel, std::vector<uint8_t> payload, int16_t result) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  MsgHeader h;
  h.id = id;
  h.channel = channel;
  h.result = result;
  if (payload.size() > kMaxPayload) payload.resize(kMaxPayload);
  const std::vector<uint8_t> bytes = EncodeMessage(h, payload.data(), payload.size());
  for (auto& c : impl_->conns)
    if (c->kind == SocketKind::kControl) impl_->Send(*c, bytes);
  impl_->Wake();
}

LiveStats DeviceSim::Live(int channel, int stream) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (channel < 0 || channel >= Impl::kMaxChannels || stream < 0 || stream >= Impl::kStreams) return {};
  return impl_->live[channel][stream].stats;
}

bool DeviceSim::WaitForLiveFrames(int channel, int stream, uint64_t frames,
                                  std::chrono::milliseconds timeout) {
  // The range is checked before locking, so a bad index returns false without waiting.
  if (channel < 0 || channel >= Impl::kMaxChannels || stream < 0 || stream >= Impl::kStreams) return false;
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return impl_->live[channel][stream].stats.frames >= frames; });
}

PlaybackStats DeviceSim::Playback() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->playback;
}

PreRecordStats DeviceSim::PreRecord() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->preRecord;
}

std::vector<PreRecordFrame> DeviceSim::PreRecordFrames() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->preRecordFrames;
}

bool DeviceSim::WaitForPreRecord(uint64_t finished, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->preRecord.finished >= finished; });
}

size_t DeviceSim::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Connections marked dead but not yet reaped are not counted.
  return static_cast<size_t>(std::count_if(impl_->conns.begin(), impl_->conns.end(),
                                           [](const std::unique_ptr<Conn>& c) { return !c->dead; }));
}

}  // namespace devsim
