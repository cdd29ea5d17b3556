#include "platform/CameraLogic.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/SessionText.h"
#include "platform/TransferLimits.h"

namespace {

constexpr uint32_t kProxyBufSize = kTransferSendBufSize;
constexpr uint32_t kProxyBufCount = 5;
constexpr char kRegisterPwd[] = "407253";
// A non-key frame without a usable rate advances the clock as at 12 fps.
constexpr int kDefaultFrameRate = 12;
constexpr int kMsgIntervalMs = 100;

const char* Flag(bool on) {
  return on ? "1" : "0";
}

}  // namespace

CCameraLogic::CCameraLogic(ICameraNotify* notify, int channelIndex, const SessionTiming& timing)
    : m_ChannelIndex(channelIndex), m_Notify(notify), m_Timing(timing), m_LastFrameTime(timing.Now()) {
  m_ProxyTcp.Init(kProxyBufSize, kProxyBufCount, &CCameraLogic::OnProxyPacketCb, this);
  // Live frames go out on the thread that cut them; the worker only writes
  // what the socket could not take at once.
  m_ProxyTcp.SetDirectWrite(true);
  // Queued video is aged on the session's own clock.
  m_ProxyTcp.SetClock([this] { return m_Timing.Now(); });
  m_Worker.Start(&CCameraLogic::CameraThreadProc, this, true, 40);
  // The message worker blocks on its inbox, so it runs once and loops inside.
  m_MsgWorker.Start(&CCameraLogic::CameraMsgProc, this, true, 100);
}

CCameraLogic::~CCameraLogic() {
  Shutdown();
}

void CCameraLogic::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_WakeLock);
    m_Stop = true;
    m_WorkerWake = true;
  }
  m_StopFlag.store(true);
  m_WakeCv.notify_all();
  m_MsgCv.notify_all();
  m_ProxyTcp.Wake();
  m_Worker.Stop();
  m_MsgWorker.Stop();
  m_ProxyTcp.Close();
}

void CCameraLogic::WakeWorker() {
  {
    std::lock_guard<std::mutex> lock(m_WakeLock);
    m_WorkerWake = true;
  }
  m_WakeCv.notify_all();
  m_ProxyTcp.Wake();
}

void CCameraLogic::SetTransfer(const std::string& cameraId, const std::string& transIp,
                               const std::string& transPort) {
  PlatformMsg msg;
  msg.msgType = 1;
  msg.params["sxtId"] = cameraId;
  msg.params["transIp"] = transIp;
  msg.params["transPort"] = transPort;
  m_CtrlList.PostMsg(msg);
  WakeWorker();
}

std::string CCameraLogic::GetCameraId() {
  std::lock_guard<std::mutex> lock(m_InfoLock);
  return m_CameraId;
}

std::string CCameraLogic::GetTransIp() {
  std::lock_guard<std::mutex> lock(m_InfoLock);
  return m_TransIp;
}

std::string CCameraLogic::GetTransPort() {
  std::lock_guard<std::mutex> lock(m_InfoLock);
  return m_TransPort;
}

CameraStatus CCameraLogic::GetStatus() {
  CameraStatus st;
  {
    std::lock_guard<std::mutex> lock(m_InfoLock);
    st.cameraId = m_CameraId;
    if (!m_TransIp.empty()) st.transfer = m_TransIp + ":" + m_TransPort;
  }
  st.channel = m_ChannelIndex;
  st.qpLevel = m_QpLevel.load();
  st.viewer = m_Streaming.load();
  st.connected = m_ProxyTcp.IsConnect();
  st.framesSent = m_FramesSent.load(std::memory_order_relaxed);
  st.keyFramesSent = m_KeyFramesSent.load(std::memory_order_relaxed);
  st.framesDropped = m_FramesDropped.load(std::memory_order_relaxed);
  uint64_t connects = m_Connects.load(std::memory_order_relaxed);
  st.reconnects = connects > 0 ? connects - 1 : 0;
  st.bytesQueued = m_ProxyTcp.QueuedBytes();
  if (st.keyFramesSent > 0)
    st.keyFrameAgeMs =
        static_cast<uint32_t>(m_Timing.Now() - m_LastKeyFrameSent.load(std::memory_order_relaxed));
  return st;
}

void CCameraLogic::SetActive(bool flag) {
  bool was = m_Active.exchange(flag);
  if (was != flag) WakeWorker();
}

uint32_t CCameraLogic::GetFrameTime() {
  std::lock_guard<std::mutex> lock(m_FrameLock);
  return m_LastFrameTime;
}

void CCameraLogic::Restart() {
  StopStream();
  StartStream(true);
}

void CCameraLogic::SendReply(const PlatformMsg& msg) {
  if (m_ProxyTcp.IsConnect()) SendRegistered(BuildMessage(msg));
}

void CCameraLogic::RestartVideoNumbering() {
  std::lock_guard<std::mutex> lock(m_VideoLock);
  m_FrameNo = 0;
  m_NeedKeyFrame.store(true);
}

// ---- worker: the transfer connection ----

int CCameraLogic::CameraThreadProc(void* arg) {
  static_cast<CCameraLogic*>(arg)->WorkerLoop();
  return 0;
}

bool CCameraLogic::ApplyCtrlMessages() {
  bool changed = false;
  PlatformMsg msg;
  while (m_CtrlList.PeekMsg(msg)) {
    if (msg.msgType != 1) continue;
    if (m_ProxyTcp.IsConnect()) m_ProxyTcp.Close();
    std::lock_guard<std::mutex> lock(m_InfoLock);
    m_CameraId = msg.params["sxtId"];
    m_TransIp = msg.params["transIp"];
    m_TransPort = msg.params["transPort"];
    changed = true;
  }
  return changed;
}

void CCameraLogic::ReportActive(const std::string& cameraId, bool active) {
  if (m_Notify == nullptr) return;
  PlatformMsg msg;
  msg.msgType = 2;
  msg.params["cameraId"] = cameraId;
  msg.params["active"] = Flag(active);
  m_Notify->OnCameraNotify(msg);
}

void CCameraLogic::CloseMediaGate() {
  m_Registered.store(false);
  // A send that passed the gate before finishes before the connection is made.
  { std::lock_guard<std::mutex> lock(m_VideoLock); }
  { std::lock_guard<std::mutex> lock(m_AudioLock); }
}

void CCameraLogic::OpenMediaGate() {
  {
    std::lock_guard<std::mutex> lock(m_VideoLock);
    // The new server has seen no picture yet: inter frames would be
    // undecodable there, however well the last connection went.
    m_NeedKeyFrame.store(true);
    m_Registered.store(true);
  }
  // A watching viewer need not wait for the device's next key frame. The
  // request may block on the device, so the message worker makes it.
  if (m_Streaming.load()) {
    {
      std::lock_guard<std::mutex> lock(m_WakeLock);
      m_KeyFramePending = true;
    }
    m_MsgCv.notify_all();
  }
}

int CCameraLogic::SendRegistered(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_VideoLock);
  if (!m_Registered.load()) return 0;
  return m_ProxyTcp.SendString(text);
}

void CCameraLogic::WorkerLoop() {
  bool reported = false;
  uint32_t lastHeartbeat = 0;
  while (!m_StopFlag.load()) {
    {
      std::lock_guard<std::mutex> lock(m_WakeLock);
      m_WorkerWake = false;
    }
    ApplyCtrlMessages();

    if (!m_Active.load()) {
      if (m_ProxyTcp.IsConnect()) m_ProxyTcp.Close();
    } else if (!m_ProxyTcp.IsConnect()) {
      std::string cameraId = GetCameraId();
      std::string transIp = GetTransIp();
      int port = ParsePort(GetTransPort());
      bool named = !cameraId.empty() && !transIp.empty() && port > 0;
      if (named) CloseMediaGate();
      if (named &&
          m_ProxyTcp.Connect(transIp.c_str(), static_cast<uint16_t>(port), m_Timing.connectTimeoutSec)) {
        uint32_t t = m_Timing.Now();
        m_LastRecv.store(t);
        lastHeartbeat = t;
        m_Connects.fetch_add(1, std::memory_order_relaxed);
        if (SendRegister() == 0) {
          m_ProxyTcp.Close();
        } else {
          OpenMediaGate();
          reported = true;
          ReportActive(cameraId, true);
        }
      }
    }

    if (!m_ProxyTcp.IsConnect()) {
      std::string cameraId = GetCameraId();
      if (!cameraId.empty() && reported) {
        reported = false;
        ReportActive(cameraId, false);
      }
      std::unique_lock<std::mutex> lock(m_WakeLock);
      m_WakeCv.wait_for(lock, std::chrono::milliseconds(m_Timing.reconnectPauseMs),
                        [this] { return m_Stop || m_WorkerWake; });
      continue;
    }

    m_ProxyTcp.ProcessWrite(0);
    m_ProxyTcp.ProcessRead(0);
    if (!m_ProxyTcp.IsConnect()) continue;
    uint32_t t = m_Timing.Now();
    if (t - m_LastRecv.load() > m_Timing.silenceMs) {
      printf("chao shi m_ProxyTcp close ");
      m_ProxyTcp.Close();
      continue;
    }
    if (t - lastHeartbeat > m_Timing.heartbeatMs) {
      lastHeartbeat = t;
      SendHeartbeat();
    }
    {
      std::lock_guard<std::mutex> lock(m_WakeLock);
      if (m_WorkerWake) continue;
    }
    uint32_t silenceAt = m_LastRecv.load() + m_Timing.silenceMs + 1;
    uint32_t heartbeatAt = lastHeartbeat + m_Timing.heartbeatMs + 1;
    int waitMs = std::min(m_Timing.WaitMs(silenceAt), m_Timing.WaitMs(heartbeatAt));
    m_ProxyTcp.WaitReady(waitMs);
  }
}

void CCameraLogic::OnProxyPacketCb(const char* payload, int length, void* context) {
  if (context != nullptr) static_cast<CCameraLogic*>(context)->OnProxyPacket(payload, length);
}

void CCameraLogic::OnProxyPacket(const char* payload, int length) {
  // Packets of any type count as traffic.
  m_LastRecv.store(m_Timing.Now());
  if (length < 1 || payload[0] != '0') return;
  PlatformMsg msg = ParseMessage(payload + 1, static_cast<size_t>(length - 1));
  if (msg.msgType == -1) return;
  m_Inbox.PostMsg(msg);
  {
    std::lock_guard<std::mutex> lock(m_WakeLock);
    m_InboxPending = true;
  }
  m_MsgCv.notify_all();
}

int CCameraLogic::SendRegister() {
  if (!m_ProxyTcp.IsConnect()) return 0;
  PlatformMsg msg;
  msg.msgType = 1;
  msg.params["PWD"] = kRegisterPwd;
  msg.params["SxtId"] = GetCameraId();
  return m_ProxyTcp.SendString(BuildMessage(msg));
}

void CCameraLogic::SendHeartbeat() {
  PlatformMsg msg;
  msg.msgType = 0;
  m_ProxyTcp.SendString(BuildMessage(msg));
}

// ---- message worker: viewer commands ----

int CCameraLogic::CameraMsgProc(void* arg) {
  static_cast<CCameraLogic*>(arg)->MsgLoop();
  return 0;
}

// One command per 100 ms at most, as the platform expects: a burst of
// commands would otherwise outrun the connection's few send buffers. The
// worker sleeps while the inbox is empty, so a lone command is handled at once.
void CCameraLogic::MsgLoop() {
  while (true) {
    bool keyFrame = false;
    {
      std::unique_lock<std::mutex> lock(m_WakeLock);
      m_MsgCv.wait(lock, [this] { return m_Stop || m_InboxPending || m_KeyFramePending; });
      if (m_Stop) return;
      m_InboxPending = false;
      keyFrame = m_KeyFramePending;
      m_KeyFramePending = false;
    }
    if (keyFrame && m_Streaming.load()) ForceIFrame();
    PlatformMsg msg;
    while (m_Inbox.PeekMsg(msg)) {
      HandleViewerMessage(msg);
      std::unique_lock<std::mutex> lock(m_WakeLock);
      if (m_MsgCv.wait_for(lock, std::chrono::milliseconds(kMsgIntervalMs), [this] { return m_Stop; }))
        return;
    }
  }
}

void CCameraLogic::HandleViewerMessage(const PlatformMsg& msg) {
  struct Handler {
    int msgType;
    void (CCameraLogic::*fn)(const PlatformMsg&);
  };
  static const Handler kHandlers[] = {
      {2, &CCameraLogic::OnViewerStart}, {3, &CCameraLogic::OnViewerStop},  {9, &CCameraLogic::OnPtz},
      {10, &CCameraLogic::OnAnswerOnly}, {12, &CCameraLogic::OnAnswerOnly}, {16, &CCameraLogic::OnQuality},
      {17, &CCameraLogic::OnCapability}, {18, &CCameraLogic::OnSetTime},    {21, &CCameraLogic::OnPlayBack},
  };
  for (const Handler& h : kHandlers) {
    if (h.msgType == msg.msgType) {
      (this->*h.fn)(msg);
      return;
    }
  }
}

namespace {
std::string Param(const PlatformMsg& msg, const char* name) {
  auto it = msg.params.find(name);
  return it == msg.params.end() ? std::string() : it->second;
}
}  // namespace

void CCameraLogic::OnViewerStart(const PlatformMsg&) {
  m_Streaming.store(true);
  ForceIFrame();
}

void CCameraLogic::OnViewerStop(const PlatformMsg&) {
  m_Streaming.store(false);
}

void CCameraLogic::OnPtz(const PlatformMsg& msg) {
  PTZControl(atoi(Param(msg, "PTZCommand").c_str()));
}

void CCameraLogic::OnAnswerOnly(const PlatformMsg& msg) {
  SendAnswer(msg.msgType);
}

void CCameraLogic::OnQuality(const PlatformMsg& msg) {
  SetVideoQP(Param(msg, "ViedoQP"));
}

void CCameraLogic::OnCapability(const PlatformMsg&) {
  SendCapability();
}

void CCameraLogic::OnSetTime(const PlatformMsg& msg) {
  SetTime(Param(msg, "Time"));
}

void CCameraLogic::OnPlayBack(const PlatformMsg& msg) {
  if (m_Notify != nullptr) m_Notify->OnPlayBackRequest(Param(msg, "cameraId"), msg, 1);
}

void CCameraLogic::SendAnswer(int msgType) {
  if (!m_ProxyTcp.IsConnect()) return;
  PlatformMsg answer;
  answer.msgType = msgType;
  answer.params["status"] = "1";
  SendRegistered(BuildMessage(answer));
}

void CCameraLogic::SetVideoQP(const std::string& value) {
  StopStream();
  static const char* const kLevels[] = {"1", "2", "3", "4", "5"};
  for (int i = 0; i < 5; ++i) {
    if (value == kLevels[i]) {
      m_QpLevel.store(i + 1);
      StartStream(true);
      break;
    }
  }
  if (!m_ProxyTcp.IsConnect()) return;
  PlatformMsg answer;
  answer.msgType = 16;
  answer.params["ViedoQP"] = std::to_string(m_QpLevel.load());
  SendRegistered(BuildMessage(answer));
}

void CCameraLogic::SendCapability() {
  if (!m_ProxyTcp.IsConnect()) return;
  PlatformMsg answer;
  answer.msgType = 17;
  answer.params["Audio"] = Flag(m_Audio.load());
  answer.params["EnableQP"] = Flag(m_EnableQP.load());
  answer.params["PTZ"] = Flag(m_PTZ.load());
  answer.params["SetTime"] = Flag(m_SetTime.load());
  answer.params["Speak"] = Flag(m_Speak.load());
  answer.params["ViedoQP"] = std::to_string(m_QpLevel.load());
  answer.params["status"] = "1";
  SendRegistered(BuildMessage(answer));
}

// ---- media from the device ----

int CCameraLogic::OnVideoFrame(int width, int height, const uint8_t* data, int len, bool isKeyFrame,
                               int frameRate, int spare) {
  (void)spare;
  if (width == 0 || height == 0) return 0;
  uint32_t t = m_Timing.Now();
  {
    std::lock_guard<std::mutex> lock(m_FrameLock);
    m_LastFrameTime = t;
  }
  if (!m_Active.exchange(true)) WakeWorker();
  if (!m_Streaming.load()) return 0;
  if (data == nullptr || len < 0) return 0;

  std::lock_guard<std::mutex> lock(m_VideoLock);
  // Nothing before the registration, then nothing before a key frame.
  if (!m_Registered.load() || (m_NeedKeyFrame.load() && !isKeyFrame)) {
    m_FramesDropped.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  // A link slower than the stream: rather than let the viewer fall ever
  // further behind, give up the rest of this group of pictures and resume at
  // the first key frame that finds the video back within the bound (a key
  // frame behind a full queue would only add to the lag). The frame gets no
  // number, so the numbers on the wire stay gapless.
  if (m_Timing.liveLatencyMs > 0 && m_ProxyTcp.LiveVideoLate(m_Timing.liveLatencyMs)) {
    m_NeedKeyFrame.store(true);
    m_FramesDropped.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  ++m_FrameNo;
  if (isKeyFrame) {
    m_VideoTimestamp = t;
  } else {
    if (frameRate <= 0) frameRate = kDefaultFrameRate;
    m_VideoTimestamp += 1000 / frameRate;
  }
  int ok =
      m_ProxyTcp.SendVideoFrame(width, height, m_FrameNo, frameRate, isKeyFrame, data, len, m_VideoTimestamp);
  m_NeedKeyFrame.store(ok == 0);
  if (ok == 0) {
    m_FramesDropped.fetch_add(1, std::memory_order_relaxed);
  } else {
    m_FramesSent.fetch_add(1, std::memory_order_relaxed);
    if (isKeyFrame) {
      m_KeyFramesSent.fetch_add(1, std::memory_order_relaxed);
      m_LastKeyFrameSent.store(t, std::memory_order_relaxed);
    }
  }
  return 1;
}

void CCameraLogic::OnAudioFrame(const uint8_t* data, int len, uint32_t timestamp) {
  m_Audio.store(true);
  std::lock_guard<std::mutex> lock(m_AudioLock);
  if (!m_AudioBuf) m_AudioBuf.reset(new uint8_t[kAudioBufSize]);
  // Discarded as while not connected when the connection is not registered.
  if (!m_Streaming.load() || !m_Registered.load() || data == nullptr || len <= 0) return;

  // A chunk that does not fit behind what is collected: send the collection
  // first, so the buffer is never overrun and no audio is lost.
  if (m_AudioLen > 0 && m_AudioLen + len > kAudioBufSize) {
    m_ProxyTcp.SendAudioFrame(m_AudioCodec, m_AudioBuf.get(), m_AudioLen, 8000, 16, 1, m_AudioTimestamp);
    m_AudioLen = 0;
  }
  if (len > kAudioBufSize) {
    // Larger than any batch: it goes out on its own.
    m_ProxyTcp.SendAudioFrame(m_AudioCodec, data, len, 8000, 16, 1, timestamp);
    return;
  }
  memcpy(m_AudioBuf.get() + m_AudioLen, data, static_cast<size_t>(len));
  m_AudioLen += len;
  m_AudioTimestamp = timestamp;
  if (m_AudioLen > kAudioSendAbove) {
    m_ProxyTcp.SendAudioFrame(m_AudioCodec, m_AudioBuf.get(), m_AudioLen, 8000, 16, 1, timestamp);
    m_AudioLen = 0;
  }
}
