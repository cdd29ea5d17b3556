/*
 * Simulates the transfer servers that cameras and playback agents connect to. A connection
 * registers with a type 1 text message carrying SxtId; after that its media packets feed a per-id
 * StreamChecker and an optional frame log, and its text messages are logged. Test code on other
 * threads sends commands by id, changes a session's behaviour and waits on conditions. These calls
 * lock the loop mutex, and those that queue output or change polling call Wake. A session outlives
 * its connection: connId is zeroed on close, and a new registration with the same id reuses the
 * checker.
 */
#include "platsim/TransferServer.h"

#include "platsim/Wire.h"

namespace platsim {

namespace {

bool IsPlaybackId(const std::string& id) {
  // Zero only when the first three characters are "bak"; shorter ids fail.
  return id.compare(0, 3, "bak") == 0;
}

// File names from ids the agent chose: keep them inside the output folder.
std::string FileNameFor(const std::string& id) {
  // Every character outside letters, digits, '-' and '_' becomes '_', so "../x" becomes "___x" and
  // no slash or dot reaches the path.
  std::string name;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += ok ? c : '_';
  }
  return (name.empty() ? std::string("unnamed") : name) + ".h264";
}

}  // namespace

TransferServer::TransferServer(SimLoop& loop) : loop_(loop) {}

TransferServer::~TransferServer() = default;

void TransferServer::SetOutputDir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  outDir_ = dir;
}

void TransferServer::SetEchoHeartbeat(bool echo) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  echoHeartbeat_ = echo;
}

void TransferServer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  silent_ = silent;
}

void TransferServer::SetMediaHook(MediaHook hook) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  mediaHook_ = std::move(hook);
}

void TransferServer::SetFrameLog(size_t limit) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  frameLogLimit_ = limit;
  // Existing logs shrink to the new limit; a limit of 0 empties them and turns logging off.
  for (auto& [id, s] : sessions_)
    while (s.frames.size() > limit) s.frames.pop_front();
}

const TransferServer::Session* TransferServer::FindLocked(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// The caller must hold the loop mutex. Fails for an unknown id, a session never connected (connId
// 0) or a closed connection.
bool TransferServer::SendLocked(const std::string& id, const std::string& bytes) {
  const Session* s = FindLocked(id);
  if (!s || s->connId == 0 || !loop_.IsOpen(s->connId)) return false;
  loop_.Send(s->connId, bytes);
  // Wake makes poll rebuild with POLLOUT so the queued bytes get written.
  loop_.Wake();
  return true;
}

bool TransferServer::Command(const std::string& id, int type, Params params) {
  Message m;
  m.type = type;
  m.params = std::move(params);
  return SendCommand(id, m);
}

bool TransferServer::SendCommand(const std::string& id, const Message& msg) {
  return SendText(id, BuildEnvelope(msg));
}

bool TransferServer::SendText(const std::string& id, const std::string& text) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return SendLocked(id, EncodeTextPacket(text));
}

bool TransferServer::SendRaw(const std::string& id, const std::string& bytes) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return SendLocked(id, bytes);
}

bool TransferServer::StartStream(const std::string& id) {
  return Command(id, 2, {});
}
bool TransferServer::StopStream(const std::string& id) {
  return Command(id, 3, {});
}
bool TransferServer::Ptz(const std::string& id, const std::string& command) {
  return Command(id, 9, {{"PTZCommand", command}});
}
bool TransferServer::SetQuality(const std::string& id, const std::string& level) {
  return Command(id, 16, {{"ViedoQP", level}});
}
bool TransferServer::QueryCapability(const std::string& id) {
  return Command(id, 17, {});
}
bool TransferServer::SetTime(const std::string& id, const std::string& time) {
  return Command(id, 18, {{"Time", time}});
}
bool TransferServer::RequestPlayback(const std::string& id, const std::string& cameraId) {
  return Command(id, 21, {{"cameraId", cameraId}});
}

// Types 2 and 3 are also used by StartStream and StopStream; the session id decides which agent
// receives them.
bool TransferServer::PlaybackStart(const std::string& id) {
  return Command(id, 2, {});
}
bool TransferServer::PlaybackStop(const std::string& id) {
  return Command(id, 3, {});
}
bool TransferServer::QueryRecords(const std::string& id, const std::string& startTime,
                                  const std::string& stopTime) {
  return Command(id, 4, {{"startTime", startTime}, {"stopTime", stopTime}});
}
bool TransferServer::SpeedUp(const std::string& id) {
  return Command(id, 5, {});
}
bool TransferServer::SlowDown(const std::string& id) {
  return Command(id, 6, {});
}
bool TransferServer::Seek(const std::string& id, const std::string& posTime) {
  return Command(id, 7, {{"posTime", posTime}});
}
bool TransferServer::Pause(const std::string& id) {
  // Pause and Resume share type 8 and differ only in the "type" parameter, "0" or "1".
  return Command(id, 8, {{"type", "0"}});
}
bool TransferServer::Resume(const std::string& id) {
  return Command(id, 8, {{"type", "1"}});
}

void TransferServer::SetStalled(const std::string& id, bool stalled) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  // operator[] creates the session if it is unknown, so a stall set before registration is applied
  // by Register.
  Session& s = sessions_[id];
  s.stalled = stalled;
  // Pausing reads leaves data in the kernel buffer, so the agent's sends eventually block.
  if (s.connId) loop_.SetReadPaused(s.connId, stalled);
  loop_.Wake();
}

bool TransferServer::CloseMidFrame(const std::string& id) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  const Session* s = FindLocked(id);
  if (!s || s->connId == 0 || !loop_.IsOpen(s->connId)) return false;
  loop_.CloseMidPacket(s->connId);
  loop_.Wake();
  return true;
}

bool TransferServer::CloseSession(const std::string& id) {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  const Session* s = FindLocked(id);
  if (!s || s->connId == 0 || !loop_.IsOpen(s->connId)) return false;
  loop_.Close(s->connId);
  loop_.Wake();
  return true;
}

std::vector<Registration> TransferServer::Registrations() const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return registrations_;
}

std::vector<std::string> TransferServer::Sessions() const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  std::vector<std::string> ids;
  // Sessions created only by SetStalled have no checker and are left out.
  for (const auto& [id, s] : sessions_)
    if (s.checker) ids.push_back(id);
  return ids;
}

bool TransferServer::IsConnected(const std::string& id) const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  const Session* s = FindLocked(id);
  return s && s->connId != 0 && loop_.IsOpen(s->connId);
}

StreamStats TransferServer::Stats(const std::string& id) const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  const Session* s = FindLocked(id);
  if (!s || !s->checker) return StreamStats();
  // The output file is flushed so that a caller reading it sees everything written so far.
  s->checker->Flush();
  return s->checker->Stats();
}

std::vector<FrameRecord> TransferServer::FrameLog(const std::string& id) const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  const Session* s = FindLocked(id);
  if (!s) return {};
  return std::vector<FrameRecord>(s->frames.begin(), s->frames.end());
}

std::vector<StreamStats> TransferServer::AllStats() const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  std::vector<StreamStats> all;
  for (const auto& [id, s] : sessions_) {
    if (!s.checker) continue;
    s.checker->Flush();
    all.push_back(s.checker->Stats());
  }
  return all;
}

std::vector<Received> TransferServer::Messages() const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return log_.All();
}

uint64_t TransferServer::UnregisteredPackets() const {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  return unregistered_;
}

void TransferServer::Flush() {
  std::lock_guard<std::mutex> lk(loop_.Mutex());
  for (auto& [id, s] : sessions_)
    if (s.checker) s.checker->Flush();
}

bool TransferServer::WaitForRegistration(const std::string& id, std::chrono::milliseconds timeout,
                                         size_t nth) {
  return loop_.WaitFor(
      [&] {
        size_t n = 0;
        // nth counts registrations of this id, so nth 2 waits for a re-registration after a
        // reconnect.
        for (const Registration& r : registrations_) n += r.sxtId == id ? 1 : 0;
        return n >= nth;
      },
      timeout);
}

bool TransferServer::WaitForPlaybackRegistration(std::chrono::milliseconds timeout, std::string* id,
                                                 size_t nth) {
  return loop_.WaitFor(
      [&] {
        size_t n = 0;
        for (const Registration& r : registrations_) {
          // Takes the nth playback registration of any id in arrival order and reports that one's
          // id.
          if (r.playback && ++n == nth) {
            if (id) *id = r.sxtId;
            return true;
          }
        }
        return false;
      },
      timeout);
}

bool TransferServer::WaitForFrames(const std::string& id, uint64_t frames,
                                   std::chrono::milliseconds timeout) {
  return loop_.WaitFor(
      [&] {
        const Session* s = FindLocked(id);
        return s && s->checker && s->checker->Stats().videoFrames >= frames;
      },
      timeout);
}

bool TransferServer::WaitForKeyFrames(const std::string& id, uint64_t keyFrames,
                                      std::chrono::milliseconds timeout) {
  return loop_.WaitFor(
      [&] {
        const Session* s = FindLocked(id);
        return s && s->checker && s->checker->Stats().keyFrames >= keyFrames;
      },
      timeout);
}

bool TransferServer::WaitFor(const ReceivedPredicate& pred, std::chrono::milliseconds timeout, Received* out,
                             size_t nth) {
  return loop_.WaitFor(
      [&] {
        // nth is 1-based as in MessageLog::Find; out receives a copy of the match.
        const Received* found = log_.Find(pred, nth);
        if (found && out) *out = *found;
        return found != nullptr;
      },
      timeout);
}

bool TransferServer::WaitForMessage(const std::string& id, int type, std::chrono::milliseconds timeout,
                                    Received* out, size_t nth) {
  return WaitFor(OfSession(id, type), timeout, out, nth);
}

bool TransferServer::WaitForDisconnect(const std::string& id, std::chrono::milliseconds timeout) {
  return loop_.WaitFor(
      [&] {
        const Session* s = FindLocked(id);
        // Also true for an id never seen.
        return !s || s->connId == 0 || !loop_.IsOpen(s->connId);
      },
      timeout);
}

void TransferServer::OnAccept(int connId) {
  // An empty name marks a connection that has not registered; its media packets count as
  // unregistered.
  connSession_[connId] = std::string();
  loop_.Logf("transfer: connection %d from %s", connId, loop_.PeerName(connId).c_str());
}

void TransferServer::Register(int connId, const Received& r) {
  auto sxt = r.msg.params.find("SxtId");
  auto pwd = r.msg.params.find("PWD");
  Registration reg;
  reg.connId = connId;
  // A missing parameter becomes an empty string.
  reg.sxtId = sxt == r.msg.params.end() ? std::string() : sxt->second;
  reg.pwd = pwd == r.msg.params.end() ? std::string() : pwd->second;
  reg.playback = IsPlaybackId(reg.sxtId);
  reg.atMs = r.atMs;
  // Every registration is recorded, including repeats and ones with an empty id.
  registrations_.push_back(reg);
  loop_.Logf("transfer: connection %d registered %s \"%s\" (PWD \"%s\")", connId,
             reg.playback ? "playback" : "camera", reg.sxtId.c_str(), reg.pwd.c_str());
  // An empty id creates no session, and the connection stays unregistered.
  if (reg.sxtId.empty()) return;
  connSession_[connId] = reg.sxtId;
  Session& s = sessions_[reg.sxtId];
  // The checker is created once per id, so stats and the output file keep accumulating across
  // reconnects.
  if (!s.checker) {
    s.checker = std::make_unique<StreamChecker>(reg.sxtId, reg.playback);
    if (!outDir_.empty() && !s.checker->SetOutput(outDir_ + "/" + FileNameFor(reg.sxtId)))
      loop_.Logf("transfer: cannot write %s/%s", outDir_.c_str(), FileNameFor(reg.sxtId).c_str());
  }
  // The session moves to the newest connection; the old connection's close leaves it alone because
  // OnClose compares connId.
  s.connId = connId;
  // A stall set earlier also applies to the new connection.
  if (s.stalled) loop_.SetReadPaused(connId, true);
}

void TransferServer::OnPacket(int connId, const uint8_t* payload, size_t len) {
  // operator[] inserts an empty entry for an unknown connection; Register may later change the
  // string this refers to.
  const std::string& id = connSession_[connId];
  // The first payload byte separates media from text packets.
  if (len > 0 && payload[0] == uint8_t(kMediaType)) {
    auto it = sessions_.find(id);
    if (id.empty() || it == sessions_.end() || !it->second.checker) {
      ++unregistered_;
      return;
    }
    // The hook sees the raw payload before the checker does.
    if (mediaHook_) mediaHook_(id, payload, len);
    it->second.checker->OnMedia(payload, len, loop_.NowMs());
    if (frameLogLimit_ > 0) LogFrameLocked(it->second, connId, payload, len);
    return;
  }
  // Every non-media packet is logged, including ones that fail to decode.
  Received& r = log_.Add(payload, len, connId, loop_.NowMs());
  r.sxtId = id;
  if (r.msg.type == 1) {
    Register(connId, r);
    // Read again because Register may just have changed this connection's id.
    r.sxtId = connSession_[connId];
  }
  // Heartbeats (type 0) are logged only when they carry an error.
  if (r.msg.type != 0 || !r.error.empty())
    loop_.Logf("transfer: %s got type %d %s%s%s", r.sxtId.c_str(), r.msg.type, r.text.c_str(),
               r.error.empty() ? "" : " -- ", r.error.c_str());
  // Silent mode suppresses the echo even when echoing is on.
  if (!silent_ && echoHeartbeat_ && r.msg.type == 0) {
    Message hb;
    hb.type = 0;
    loop_.Send(connId, EncodeTextPacket(BuildEnvelope(hb)));
  }
}

void TransferServer::LogFrameLocked(Session& s, int connId, const uint8_t* payload, size_t len) {
  MediaHeader h;
  std::string error;
  // Packets with a bad header are the checker's business; audio has no number.
  if (!DecodeMediaPayload(payload, len, &h, &error) || h.kind == kKindAudio) return;
  FrameRecord f;
  f.connId = connId;
  f.frameNo = h.frameNo;
  f.key = h.key;
  f.width = h.width;
  f.height = h.height;
  f.atMs = loop_.NowMs();
  s.frames.push_back(f);
  while (s.frames.size() > frameLogLimit_) s.frames.pop_front();
}

void TransferServer::OnBadLength(int connId, uint32_t length) {
  // Counted with unregistered packets and, when the connection has a checked session, as a header
  // error; SimLoop drops the connection after this returns.
  ++unregistered_;
  auto it = connSession_.find(connId);
  if (it != connSession_.end()) {
    auto s = sessions_.find(it->second);
    if (s != sessions_.end() && s->second.checker)
      s->second.checker->AddError("length word " + std::to_string(length) + " above the limit");
  }
  loop_.Logf("transfer: connection %d sent length word %u, closing", connId, length);
}

void TransferServer::OnClose(int connId) {
  auto it = connSession_.find(connId);
  if (it == connSession_.end()) return;
  loop_.Logf("transfer: connection %d (%s) closed", connId, it->second.c_str());
  auto s = sessions_.find(it->second);
  // Cleared only if the session still points at this connection, not at a newer one.
  if (s != sessions_.end() && s->second.connId == connId) s->second.connId = 0;
  connSession_.erase(it);
}

}  // namespace platsim
