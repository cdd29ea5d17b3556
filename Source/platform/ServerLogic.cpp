/*
 * Runs the device's session with the platform's logic server on one master thread. Run connects,
 * logs in, sends heartbeats, reads server texts that OnServerMessage dispatches by type, and
 * handles one internal message per pass from the list that other threads fill through
 * PostInternal. Camera sessions are created or updated from camera lists, keyed by channel.
 * Playback sessions are opened on request, keyed by an id taken from the clock, capped at
 * kMaxPlayBacks, and removed by close notices or the idle sweep. Sessions leave the maps under
 * m_MapLock and are stopped after it is released, and a file-wide list of live objects feeds the
 * status report.
 */
#include "platform/ServerLogic.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/GlobalInfo.h"
#include "platform/SessionText.h"
#include "platform/StatusLine.h"

namespace {

// Buffer size and buffer count given to the logic connection's Init in the constructor.
constexpr uint32_t kServerBufSize = 30720;
constexpr uint32_t kServerBufCount = 3;
// OnPlayBackRequest refuses a new playback with kErrTooMany once the map already holds this many.
constexpr size_t kMaxPlayBacks = 2;

// Error texts of playback answers, in the platform's GBK encoding.
// "The channel cannot be found."
constexpr char kErrNoChannel[] = "\xb2\xe9\xd5\xd2\xb2\xbb\xb5\xbd\xcd\xa8\xb5\xc0";
// "At most two channels can play back at the same time."
constexpr char kErrTooMany[] =
    "\xd7\xee\xb6\xe0\xd6\xbb\xd6\xa7\xb3\xd6\xc1\xbd\xb8\xf6\xcd\xa8\xb5\xc0\xcd\xac\xca\xb1\xbb\xd8\xb7"
    "\xc5";
// "The device does not support it."
constexpr char kErrNoSupport[] = "\xc9\xe8\xb1\xb8\xb2\xbb\xd6\xa7\xb3\xd6";
// "The front end failed to connect to the streaming server."
constexpr char kErrConnect[] = "\xc7\xb0\xb6\xcb\xc1\xac\xbd\xd3\xc1\xf7\xc3\xbd\xcc\xe5\xca\xa7\xb0\xdc";

// A missing parameter reads as an empty string, so callers cannot tell absent from empty; atoi of
// it gives 0.
std::string Param(const PlatformMsg& msg, const char* name) {
  auto it = msg.params.find(name);
  return it == msg.params.end() ? std::string() : it->second;
}

// The server sessions alive, for the status report. The report holds the
// lock while it walks a session, so a session is never destroyed under it.
std::mutex g_LiveSessionsLock;
std::vector<CServerLogic*> g_LiveSessions;

}  // namespace

// m_LastRecv starts at construction, so Run's silence check has a base before any text arrives.
// Zeroed channel states mean CheckChannels treats the first restart state it reads as new.
CServerLogic::CServerLogic(const SessionTiming& timing) : m_Timing(timing), m_LastRecv(timing.Now()) {
  memset(m_ChannelState, 0, sizeof(m_ChannelState));
  m_ServerTcp.Init(kServerBufSize, kServerBufCount, &CServerLogic::OnServerPacket, this);
  std::lock_guard<std::mutex> lock(g_LiveSessionsLock);
  g_LiveSessions.push_back(this);
}

// Leaves the live list first, under its lock, so AppendAllStatus cannot walk this object while its
// members are being destroyed.
CServerLogic::~CServerLogic() {
  {
    std::lock_guard<std::mutex> lock(g_LiveSessionsLock);
    g_LiveSessions.erase(std::remove(g_LiveSessions.begin(), g_LiveSessions.end(), this),
                         g_LiveSessions.end());
  }
  RequestStop();
  ReleaseSessions();
  m_ServerTcp.Close();
}

// The base has no playback support, so OnPlayBackRequest answers every request with kErrNoSupport.
PlayBackSessionPtr CServerLogic::CreatePlayBack(int channelIndex, IPlayBackNotify* notify) {
  (void)channelIndex;
  (void)notify;
  return nullptr;
}

bool CServerLogic::QueryChannelKinds(std::vector<uint8_t>& kinds) {
  (void)kinds;
  // With false, CheckChannels stops after the stale-frame check.
  return false;
}

bool CServerLogic::QueryDigChannelState(int channel, int32_t (&state)[kStateWords]) {
  (void)channel;
  (void)state;
  // With false, CheckChannels skips the channel and keeps that channel's stored state unchanged.
  return false;
}

// ---- hand-over from other threads ----

void CServerLogic::PostInternal(const PlatformMsg& msg) {
  // The wake makes Run's WaitReady return, so the message is handled without waiting out the
  // current timeout.
  m_MsgList.PostMsg(msg);
  m_ServerTcp.Wake();
}

void CServerLogic::OnCameraNotify(PlatformMsg& msg) {
  PostInternal(msg);
}

void CServerLogic::OnPlayBackClose(uint32_t playBackId) {
  printf("ClosePlayBack \n");
  PlatformMsg msg;
  msg.msgType = kPlayBackClosed;
  // The id travels as signed decimal and HandleInternal casts atoi's result back: 3000000000
  // becomes "-1294967296" and then 3000000000 again.
  msg.params["playBackId"] = std::to_string(static_cast<int32_t>(playBackId));
  PostInternal(msg);
}

// The flag is set under m_StopLock so IdleUntilStopped cannot miss it. The notify wakes that wait
// and Wake ends WaitReady, and Run returns at the top of its next pass.
void CServerLogic::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(m_StopLock);
    m_Stop = true;
  }
  m_StopCv.notify_all();
  m_ServerTcp.Wake();
}

bool CServerLogic::LoginDevice() {
  if (LoginDev()) return true;
  printf("CServerLogic Login Dev false");
  return false;
}

// ---- the loop ----

int CServerLogic::Run() {
  // failCount counts consecutive failed connects and is reset by any success. If maxFailedConnects
  // were 3, the fourth failure in a row would return 1.
  int failCount = 0;
  bool connectedOnce = false;
  uint32_t lastConnect = 0;
  bool heartbeatSent = false;
  uint32_t lastHeartbeat = 0;
  uint32_t lastCheck = m_Timing.Now();
  while (true) {
    {
      std::lock_guard<std::mutex> lock(m_StopLock);
      if (m_Stop) return 0;
    }
    // A refused login stops reconnecting, and the session then idles until it is stopped.
    if (!m_ServerTcp.IsConnect() && m_LoginAllowed.load()) {
      // A server that accepts and closes at once would otherwise be
      // reconnected to in a tight loop: connections that were made are
      // at least reconnectPauseMs apart.
      if (connectedOnce && m_Timing.Now() - lastConnect < m_Timing.reconnectPauseMs) {
        // The wait lasts only the rest of the pause and can be woken early by RequestStop or a
        // post.
        m_ServerTcp.WaitReady(m_Timing.WaitMs(lastConnect + m_Timing.reconnectPauseMs));
        continue;
      }
      CGlobalInfo& info = GetGlobalInfo();
      {
        std::lock_guard<std::mutex> lock(m_AddrLock);
        // The address is recorded before the attempt, so the status report shows it even when the
        // connect fails.
        m_ServerAddr = info.LogicServerIp + ":" + std::to_string(info.LogicServerPort);
      }
      if (m_ServerTcp.Connect(info.LogicServerIp.c_str(), info.LogicServerPort, m_Timing.connectTimeoutSec)) {
        m_Connects.fetch_add(1, std::memory_order_relaxed);
        failCount = 0;
        connectedOnce = true;
        lastConnect = m_Timing.Now();
        SendLogin();
      } else {
        ++failCount;
      }
      if (failCount > m_Timing.maxFailedConnects) return 1;
      // Silence is measured from the latest connect attempt, not from before the outage, so a
      // fresh link is not closed at once.
      m_LastRecv = m_Timing.Now();
    }
    if (!m_ServerTcp.IsConnect()) {
      // Refused for good: only a login reply could allow a login again, and
      // none can come without a connection.
      if (!m_LoginAllowed.load()) IdleUntilStopped();
      continue;  // a failed connect is retried at once
    }

    // Zero waits keep the pass non-blocking. Reading may dispatch OnServerMessage, which can close
    // the link on a "-1" login reply.
    m_ServerTcp.ProcessWrite(0);
    m_ServerTcp.ProcessRead(0);
    if (!m_ServerTcp.IsConnect()) continue;
    uint32_t t = m_Timing.Now();
    // Unsigned subtraction stays right across clock wrap: if m_LastRecv is 0xFFFFFFFB and t is 5,
    // the difference is 10.
    if (t - m_LastRecv > m_Timing.silenceMs) {
      m_ServerTcp.Close();
      continue;
    }
    // heartbeatSent is never cleared, so only the first connected pass sends at once. Later
    // heartbeats, including those after a reconnect, come heartbeatMs after the previous one.
    if (!heartbeatSent || t - lastHeartbeat > m_Timing.heartbeatMs) {
      heartbeatSent = true;
      lastHeartbeat = t;
      SendHeartbeat();
    }
    // At most one internal message per pass, so that the answers it causes
    // are written before the next one needs a send buffer.
    bool more = false;
    PlatformMsg msg;
    if (m_MsgList.PeekMsg(msg)) {
      more = true;
      HandleInternal(msg);
    }
    // The login is resent once reloginMs has passed since the "-2" reply that set m_ReloginTime.
    if (m_ReloginWaiting && m_Timing.Now() - m_ReloginTime >= m_Timing.reloginMs) {
      m_ReloginWaiting = false;
      SendLogin();
    }
    if (m_Timing.Now() - lastCheck > m_Timing.checkMs) {
      CheckChannels();
      SweepPlayBacks();
      lastCheck = m_Timing.Now();
    }

    // The earliest deadline wins. The +1 makes the strict > comparisons true on waking, so the
    // loop does not wake a millisecond early and wait again. The relogin test uses >=, so its
    // deadline needs no +1.
    int waitMs = m_Timing.WaitMs(m_LastRecv + m_Timing.silenceMs + 1);
    waitMs = std::min(waitMs, m_Timing.WaitMs(lastHeartbeat + m_Timing.heartbeatMs + 1));
    waitMs = std::min(waitMs, m_Timing.WaitMs(lastCheck + m_Timing.checkMs + 1));
    if (m_ReloginWaiting) waitMs = std::min(waitMs, m_Timing.WaitMs(m_ReloginTime + m_Timing.reloginMs));
    if (more) waitMs = 0;  // the list may hold more
    m_ServerTcp.WaitReady(waitMs);
  }
}

void CServerLogic::AppendAllStatus(std::string& out) {
  // Holding the list lock across every session keeps each one alive while it is walked, because
  // the destructor takes this lock first.
  std::lock_guard<std::mutex> lock(g_LiveSessionsLock);
  for (CServerLogic* session : g_LiveSessions) session->AppendStatus(out);
}

void CServerLogic::AppendStatus(std::string& out) {
  std::string server;
  {
    std::lock_guard<std::mutex> lock(m_AddrLock);
    server = m_ServerAddr;
  }
  const bool connected = m_ServerTcp.IsConnect();
  const uint64_t connects = m_Connects.load(std::memory_order_relaxed);
  StatusLine logic("logic");
  logic.Add("server", server)
      .Add("state", connected ? "connected" : (m_LoginAllowed.load() ? "disconnected" : "refused"))
      .Add("last_message_s",
           connected ? static_cast<int64_t>((m_Timing.Now() - m_LastRecv.load()) / 1000) : -1)
      .Add("logins", m_Logins.load(std::memory_order_relaxed))
      .Add("reconnects", connects > 0 ? connects - 1 : 0);
  out += logic.Text();

  // The map lock is held while each session's GetStatus takes that session's own locks, which
  // matches the lock order m_MapLock first.
  std::lock_guard<std::mutex> lock(m_MapLock);
  for (auto& entry : m_CameraMap) {
    CameraStatus st = entry.second->GetStatus();
    StatusLine line("camera");
    line.Add("id", st.cameraId)
        .Add("channel", st.channel)
        .Add("quality", st.qpLevel)
        .Add("viewer", st.viewer ? "on" : "off")
        .Add("transfer", st.transfer)
        .Add("connected", st.connected ? "yes" : "no")
        .Add("frames", st.framesSent)
        .Add("key_frames", st.keyFramesSent)
        .Add("dropped", st.framesDropped)
        .Add("reconnects", st.reconnects)
        .Add("key_frame_age_ms", st.keyFrameAgeMs)
        .Add("queued_bytes", st.bytesQueued);
    out += line.Text();
  }
  for (auto& entry : m_PlayBackMap) {
    PlayBackStatus st = entry.second->GetStatus();
    StatusLine line("playback");
    line.Add("id", static_cast<uint64_t>(st.id))
        .Add("channel", st.channel)
        .Add("file", st.file)
        .Add("frames", st.framesSent)
        .Add("speed", st.speed)
        .Add("paused", st.paused ? "yes" : "no");
    out += line.Text();
  }
}

// Blocks the master thread until RequestStop. Run uses this when the login was refused and no
// connection exists.
void CServerLogic::IdleUntilStopped() {
  std::unique_lock<std::mutex> lock(m_StopLock);
  m_StopCv.wait(lock, [this] { return m_Stop; });
}

void CServerLogic::HandleInternal(const PlatformMsg& msg) {
  switch (msg.msgType) {
    case kCameraActive:
      SendCameraActive(msg);
      break;
    case kPlayBackClosed:
      // A missing or unparsable id gives 0, which normally matches no session, so nothing is
      // closed.
      ClosePlayBack(static_cast<uint32_t>(atoi(Param(msg, "playBackId").c_str())));
      break;
    case kRelogin:
      // Held here rather than posted back again and again: the loop waits
      // for its time instead of spinning over it.
      m_ReloginWaiting = true;
      break;
    default:
      break;  // dropped
  }
}

void CServerLogic::SendLogin() {
  // Nothing is sent or counted without a connection. devId is read under the global info lock.
  if (!m_ServerTcp.IsConnect()) return;
  m_Logins.fetch_add(1, std::memory_order_relaxed);
  PlatformMsg msg;
  msg.msgType = 1;
  {
    CGlobalInfo& info = GetGlobalInfo();
    std::lock_guard<std::mutex> lock(info.lock);
    msg.params["devId"] = info.devId;
  }
  msg.params["devIndexs"] = "1";
  msg.params["devType"] = "8";
  m_ServerTcp.SendString(BuildMessage(msg));
}

void CServerLogic::SendHeartbeat() {
  PlatformMsg msg;
  msg.msgType = 0;
  m_ServerTcp.SendString(BuildMessage(msg));
}

void CServerLogic::SendCameraActive(const PlatformMsg& msg) {
  if (!m_ServerTcp.IsConnect()) return;
  PlatformMsg report;
  report.msgType = 4;
  report.params["cameraId"] = Param(msg, "cameraId");
  report.params["active"] = Param(msg, "active");
  m_ServerTcp.SendString(BuildMessage(report));
}

// ---- messages from the logic server ----

void CServerLogic::OnServerPacket(const char* payload, int32_t length, void* context) {
  // The first byte is a type byte and is skipped. Packets with no bytes are dropped.
  if (context == nullptr || length < 1) return;
  static_cast<CServerLogic*>(context)->OnServerMessage(payload + 1, length - 1);
}

// Texts of any type, including unknown ones, refresh m_LastRecv, so every received text counts as
// life for the silence check.
void CServerLogic::OnServerMessage(const char* text, int length) {
  if (length < 0) length = 0;
  printf("%.*s\n", length, text);
  PlatformMsg msg = ParseMessage(text, static_cast<size_t>(length));
  struct Handler {
    int msgType;
    void (CServerLogic::*fn)(const PlatformMsg&);
  };
  static const Handler kHandlers[] = {
      {1, &CServerLogic::OnLoginReply},
      {2, &CServerLogic::OnUserInfo},
      {3, &CServerLogic::OnCameraListMsg},
      {16, &CServerLogic::OnCameraCommand},
  };
  for (const Handler& h : kHandlers) {
    if (h.msgType == msg.msgType) {
      (this->*h.fn)(msg);
      break;
    }
  }
  m_LastRecv = m_Timing.Now();
}

// "1" stores the server's info and allows login. "-1" refuses login and closes, so Run idles until
// stopped. "-2" schedules a second login after reloginMs. Any other status is ignored.
void CServerLogic::OnLoginReply(const PlatformMsg& msg) {
  std::string status = Param(msg, "status");
  if (status == "1") {
    CGlobalInfo& info = GetGlobalInfo();
    info.Version = Param(msg, "Version");
    info.sysTime = Param(msg, "sysTime");
    info.updateUrl = Param(msg, "updateUrl");
    info.uploadUrl = Param(msg, "uploadUrl");
    m_LoginAllowed.store(true);
  } else if (status == "-1") {
    m_LoginAllowed.store(false);
    m_ServerTcp.Close();
  } else if (status == "-2") {
    m_LoginAllowed.store(true);
    // The time is set before the post, so the relogin wait counts from this reply rather than from
    // when the message is handled.
    m_ReloginTime = m_Timing.Now();
    PlatformMsg relogin;
    relogin.msgType = kRelogin;
    m_MsgList.PostMsg(relogin);
  }
}

void CServerLogic::OnUserInfo(const PlatformMsg& msg) {
  CGlobalInfo& info = GetGlobalInfo();
  info.userId = Param(msg, "userId");
  info.nodeId = Param(msg, "nodeId");
}

void CServerLogic::OnCameraListMsg(const PlatformMsg& msg) {
  OnCameraList(msg);
}

void CServerLogic::OnCameraCommand(const PlatformMsg& msg) {
  std::string cameraId = Param(msg, "cameraId");
  // Only "Playback" commands are handled. fromProxy 0 routes the answer to the logic server.
  if (!cameraId.empty() && Param(msg, "msgType") == "Playback") OnPlayBackRequest(cameraId, msg, 0);
}

void CServerLogic::OnCameraList(const PlatformMsg& msg) {
  // The four lists must have equal counts or the whole message is ignored; for example, 3 ids with
  // 2 ports changes nothing.
  std::vector<std::string> ids = SplitString(Param(msg, "cameraIdList"), ';');
  std::vector<std::string> indexes = SplitString(Param(msg, "cameraIndexList"), ';');
  std::vector<std::string> ips = SplitString(Param(msg, "transIpList"), ';');
  std::vector<std::string> ports = SplitString(Param(msg, "transPortList"), ';');
  if (ids.size() != indexes.size() || ids.size() != ips.size() || ids.size() != ports.size()) return;

  std::lock_guard<std::mutex> lock(m_MapLock);
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i].empty()) continue;
    // A device has channels 0 to 63; anything else names no channel.
    int index = ParseBoundedNumber(indexes[i], 0, kMaxChannelIndex);
    if (index < 0) continue;
    auto it = m_CameraMap.find(index);
    // A null result from CreateCamera is stored as well, so that channel is never asked for again
    // and gets no transfer settings.
    if (it == m_CameraMap.end()) it = m_CameraMap.emplace(index, CreateCamera(this, index)).first;
    if (it->second != nullptr) it->second->SetTransfer(ids[i], ips[i], ports[i]);
  }
}

// ---- playback sessions ----

void CServerLogic::Answer(PlatformMsg& request, CCameraLogic* camera, int fromProxy) {
  // Replies go over the logic connection unless the request came through a camera (fromProxy
  // nonzero) and that camera is known. In that case the camera carries the reply.
  if (fromProxy == 0 || camera == nullptr) {
    m_ServerTcp.SendString(BuildMessage(request));
  } else {
    camera->SendReply(request);
  }
}

void CServerLogic::OnPlayBackRequest(std::string cameraId, PlatformMsg request, int fromProxy) {
  // Everything runs under m_MapLock, including StartPlayBack and the teardown of a failed session.
  // The checks run in this order: unknown camera, too many playbacks, no support, connect failure.
  std::lock_guard<std::mutex> lock(m_MapLock);
  CCameraLogic* camera = nullptr;
  int index = -1;
  // The loop does not stop at a match, so if two channels share a camera id, the one with the
  // highest channel index is used.
  for (const auto& entry : m_CameraMap) {
    if (entry.second != nullptr && entry.second->GetCameraId() == cameraId) {
      camera = entry.second.get();
      index = entry.first;
    }
  }
  if (camera == nullptr) {
    request.params["status"] = "0";
    request.params["errorMsg"] = kErrNoChannel;
    Answer(request, nullptr, 0);
    return;
  }
  if (m_PlayBackMap.size() >= kMaxPlayBacks) {
    request.params["status"] = "0";
    request.params["errorMsg"] = kErrTooMany;
    Answer(request, camera, fromProxy);
    return;
  }
  PlayBackSessionPtr pb = CreatePlayBack(index, this);
  if (pb == nullptr) {
    request.params["status"] = "0";
    request.params["errorMsg"] = kErrNoSupport;
    Answer(request, camera, fromProxy);
    return;
  }
  // The id is the clock at opening; two openings within one millisecond
  // must not share it.
  uint32_t id = m_Timing.Now();
  while (m_PlayBackMap.count(id) != 0) ++id;
  char name[50];
  // %u prints the unsigned id, so id 1002 is named "bak1002".
  snprintf(name, sizeof(name), "bak%u", id);
  if (pb->StartPlayBack(id, camera->GetTransIp(), camera->GetTransPort())) {
    request.params["status"] = "1";
    request.params["playBackId"] = name;
    Answer(request, camera, fromProxy);
    // The key is also the opening time, which SweepPlayBacks compares with playBackIdleMs.
    m_PlayBackMap[id] = std::move(pb);
  } else {
    request.params["status"] = "0";
    request.params["errorMsg"] = kErrConnect;
    Answer(request, camera, fromProxy);
    pb.reset();  // its worker was started: stopped and joined here, still under the lock
  }
}

// The adapter's Stop runs first. Resetting the handle then runs Shutdown, which joins the worker,
// before delete.
void CServerLogic::StopPlayBack(PlayBackSessionPtr pb) {
  pb->Stop();
  pb.reset();
}

void CServerLogic::ClosePlayBack(uint32_t id) {
  PlayBackSessionPtr pb;
  {
    std::lock_guard<std::mutex> lock(m_MapLock);
    auto it = m_PlayBackMap.find(id);
    if (it == m_PlayBackMap.end()) return;
    // The session is taken out under the lock but stopped after the lock is released, so joining
    // its worker never holds m_MapLock.
    pb = std::move(it->second);
    m_PlayBackMap.erase(it);
  }
  if (pb != nullptr) StopPlayBack(std::move(pb));
}

void CServerLogic::SweepPlayBacks() {
  PlayBackSessionPtr pb;
  {
    std::lock_guard<std::mutex> lock(m_MapLock);
    uint32_t t = m_Timing.Now();
    for (auto it = m_PlayBackMap.begin(); it != m_PlayBackMap.end(); ++it) {
      // If playBackIdleMs were 30000, a session opened at 1000 that is not playing would be
      // removed once Now() passed 31000.
      if (it->second != nullptr && !it->second->IsPlaying() && t - it->first > m_Timing.playBackIdleMs) {
        pb = std::move(it->second);
        m_PlayBackMap.erase(it);
        break;  // at most one per sweep
      }
    }
  }
  if (pb != nullptr) StopPlayBack(std::move(pb));
}

// ---- channel check ----

void CServerLogic::CheckChannels() {
  int count = GetGlobalInfo().ChannelCount;
  {
    std::lock_guard<std::mutex> lock(m_MapLock);
    uint32_t t = m_Timing.Now();
    for (int index = 0; index < count; ++index) {
      auto it = m_CameraMap.find(index);
      if (it == m_CameraMap.end() || it->second == nullptr) continue;
      // Absolute: a last frame far in the future (clock set back) is as stale.
      int64_t age = static_cast<int32_t>(t - it->second->GetFrameTime());
      if (age < 0) age = -age;
      if (age > m_Timing.frameStaleMs) it->second->SetActive(false);
    }
  }

  std::vector<uint8_t> kinds;
  if (!QueryChannelKinds(kinds)) return;
  // States are stored for at most kStateChannels channels, however many kinds the device reports.
  size_t n = std::min(kinds.size(), static_cast<size_t>(kStateChannels));
  for (size_t i = 0; i < n; ++i) {
    if (kinds[i] != kDigitalChannel) continue;
    int channel = static_cast<int>(i);
    int32_t state[kStateWords] = {};
    if (!QueryDigChannelState(channel, state)) continue;
    printf("pInfo.chnstate = %d channelnum = %d\n", state[0], channel);
    // Only the change into the restart state triggers a restart, so a channel that stays in that
    // state is restarted once.
    if (state[0] == kChannelStateRestart && m_ChannelState[i][0] != kChannelStateRestart) {
      CCameraLogic* camera = nullptr;
      {
        std::lock_guard<std::mutex> lock(m_MapLock);
        auto it = m_CameraMap.find(channel);
        if (it != m_CameraMap.end()) camera = it->second.get();
      }
      // Cameras are removed only on this thread, so it stays valid unlocked.
      if (camera != nullptr) camera->Restart();
    }
    // The state is stored only after a successful query, and it is what the next check compares
    // against.
    memcpy(m_ChannelState[i], state, sizeof(state));
  }
}

// ---- teardown ----

void CServerLogic::Logout() {
  printf("Logout Dev ");
  std::map<int, CameraSessionPtr> cameras;
  {
    std::lock_guard<std::mutex> lock(m_MapLock);
    // Swapping empties the map at once, so requests arriving meanwhile find no camera and are
    // refused.
    cameras.swap(m_CameraMap);
  }
  // Outside the lock: a camera's message thread may be waiting for it. One
  // camera at a time, in channel order, and all gone before the device
  // logout.
  for (auto& entry : cameras) {
    if (entry.second == nullptr) continue;
    entry.second->StopStream();
    entry.second.reset();
  }
  LogoutDev();
}

void CServerLogic::ReleaseSessions() {
  // After the swap both maps are empty. Playbacks go through StopPlayBack, so the adapter's Stop
  // runs before each session's shutdown.
  std::map<int, CameraSessionPtr> cameras;
  std::map<uint32_t, PlayBackSessionPtr> playBacks;
  {
    std::lock_guard<std::mutex> lock(m_MapLock);
    cameras.swap(m_CameraMap);
    playBacks.swap(m_PlayBackMap);
  }
  // In key order, cameras before playbacks (a map's clear() has no order).
  for (auto& entry : cameras) entry.second.reset();
  for (auto& entry : playBacks) {
    if (entry.second != nullptr) StopPlayBack(std::move(entry.second));
  }
}

size_t CServerLogic::CameraCount() {
  std::lock_guard<std::mutex> lock(m_MapLock);
  return m_CameraMap.size();
}

size_t CServerLogic::PlayBackCount() {
  std::lock_guard<std::mutex> lock(m_MapLock);
  return m_PlayBackMap.size();
}
