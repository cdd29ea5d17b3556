/*
 * One playback session: it connects to a transfer server and registers, and then a worker thread
 * owns the connection, sends heartbeats, closes it after a silence and reports its end once to the
 * notify object. Received text packets are parsed and dispatched by message type to handlers that
 * start, end, query, change speed, seek or pause. Recorded frames arrive through OnPlayBackFrame
 * and are sent directly on the calling thread, with the frame number and timestamp kept under
 * m_FrameLock. Shutdown raises both stop signals and wakes the worker before stopping it and
 * closing the connection.
 */
#include "platform/PlayBackLogic.h"

#include <algorithm>
#include <cstdio>

#include "platform/SessionText.h"

namespace {

constexpr uint32_t kPlayBufSize = 307200;
constexpr uint32_t kPlayBufCount = 5;
constexpr char kRegisterPwd[] = "407253";
// A non-key frame without a usable rate advances the clock as at 12 fps, as
// the live session does.
constexpr int kDefaultFrameRate = 12;

std::string Param(const PlatformMsg& msg, const char* name) {
  auto it = msg.params.find(name);
  return it == msg.params.end() ? std::string() : it->second;
}

}  // namespace

PlayBackLogic::PlayBackLogic(int channelIndex, IPlayBackNotify* notify, const SessionTiming& timing)
    : m_ChannelIndex(channelIndex), m_Notify(notify), m_Timing(timing) {}

PlayBackLogic::~PlayBackLogic() {
  Shutdown();
}

void PlayBackLogic::Shutdown() {
  {
    // m_Stop is set under m_WakeLock so a worker about to wait on m_WakeCv either sees it or
    // receives the notify; the atomic flag ends the worker's main loop.
    std::lock_guard<std::mutex> lock(m_WakeLock);
    m_Stop = true;
  }
  m_StopFlag.store(true);
  m_WakeCv.notify_all();
  m_Tcp.Wake();
  m_Worker.Stop();
  // The connection is closed only after the worker has been stopped, so the two never touch it at
  // the same time.
  m_Tcp.Close();
}

bool PlayBackLogic::StartPlayBack(uint32_t id, const std::string& transIp, const std::string& transPort) {
  m_PlayBackId.store(id);
  m_Tcp.Init(kPlayBufSize, kPlayBufCount, &PlayBackLogic::RecvDataCb, this);
  // Recorded frames go out on the pacing thread that produced them.
  m_Tcp.SetDirectWrite(true);
  // If the port does not parse as positive, no connection is made; SendRegister then queues
  // nothing and false is returned, but the worker still starts and reports the close.
  int port = ParsePort(transPort);
  if (port > 0) m_Tcp.Connect(transIp.c_str(), port, m_Timing.connectTimeoutSec);
  // Silence is measured from the start, so a server that never answers is dropped after silenceMs.
  m_LastRecv.store(m_Timing.Now());
  // The registration is queued before the worker starts, so the owner thread
  // never touches the connection once the worker owns it.
  int queued = SendRegister();
  m_Worker.Start(&PlayBackLogic::PlayBackThreadProc, this, true, 40);
  return queued != 0;
}

int PlayBackLogic::SendRegister() {
  if (!m_Tcp.IsConnect()) return 0;
  PlatformMsg msg;
  msg.msgType = 1;
  msg.params["PWD"] = kRegisterPwd;
  // The registration id is "bak" followed by the playback id, for example "bak7" for id 7.
  msg.params["SxtId"] = "bak" + std::to_string(m_PlayBackId.load());
  return m_Tcp.SendString(BuildMessage(msg));
}

void PlayBackLogic::Send(const PlatformMsg& msg) {
  m_Tcp.SendString(BuildMessage(msg));
}

int PlayBackLogic::PlayBackThreadProc(void* arg) {
  static_cast<PlayBackLogic*>(arg)->WorkerLoop();
  return 0;
}

void PlayBackLogic::WorkerLoop() {
  bool notified = false;
  bool heartbeatSent = false;
  uint32_t lastHeartbeat = 0;
  while (!m_StopFlag.load()) {
    if (!m_Tcp.IsConnect()) {
      // The end is reported once; the owner then stops and deletes us.
      if (m_Notify != nullptr && !notified) {
        notified = true;
        m_Notify->OnPlayBackClose(m_PlayBackId.load());
      }
      std::unique_lock<std::mutex> lock(m_WakeLock);
      // After a close the worker waits here until Shutdown instead of spinning; m_Stop is read
      // under m_WakeLock.
      m_WakeCv.wait(lock, [this] { return m_Stop; });
      continue;
    }
    m_Tcp.ProcessWrite(0);
    m_Tcp.ProcessRead(0);
    // Processing a read or write may have closed the connection; the next pass then reports the
    // end.
    if (!m_Tcp.IsConnect()) continue;
    uint32_t t = m_Timing.Now();
    // RecvData refreshes m_LastRecv on every payload, media or text, and the unsigned difference
    // survives clock wrap.
    if (t - m_LastRecv.load() > m_Timing.silenceMs) {
      m_Tcp.Close();
      continue;
    }
    // The first heartbeat goes out on the first connected pass; after that, one goes out once more
    // than heartbeatMs has passed.
    if (!heartbeatSent || t - lastHeartbeat > m_Timing.heartbeatMs) {
      heartbeatSent = true;
      lastHeartbeat = t;
      PlatformMsg heartbeat;
      heartbeat.msgType = 0;
      Send(heartbeat);
    }
    // Both checks use a strict greater-than, so each deadline is one ms past its threshold: a last
    // receive at 1000 with silenceMs 30000 gives 31001. The wait ends at the earlier deadline or
    // on socket activity.
    uint32_t silenceAt = m_LastRecv.load() + m_Timing.silenceMs + 1;
    uint32_t heartbeatAt = lastHeartbeat + m_Timing.heartbeatMs + 1;
    m_Tcp.WaitReady(std::min(m_Timing.WaitMs(silenceAt), m_Timing.WaitMs(heartbeatAt)));
  }
}

void PlayBackLogic::RecvDataCb(const char* payload, int32_t length, void* context) {
  if (context != nullptr) static_cast<PlayBackLogic*>(context)->RecvData(payload, length);
}

void PlayBackLogic::RecvData(const char* payload, int length) {
  m_LastRecv.store(m_Timing.Now());
  // Only text packets are parsed; other payloads still count as activity above.
  if (length < 1 || payload[0] != '0') return;
  // Bounded: a payload without its final 0x00 is not read past its end.
  printf("PlayBackLogic::RecvData %.*s \n", length, payload);
  HandleMessage(ParseMessage(payload + 1, static_cast<size_t>(length - 1)));
}

void PlayBackLogic::HandleMessage(const PlatformMsg& msg) {
  struct Handler {
    int msgType;
    void (PlayBackLogic::*fn)(const PlatformMsg&);
  };
  // Types not in this table, including -1 from an unreadable text, are ignored without a reply.
  static const Handler kHandlers[] = {
      {2, &PlayBackLogic::OnStart},       {3, &PlayBackLogic::OnEnd},    {4, &PlayBackLogic::OnQuery},
      {5, &PlayBackLogic::OnFaster},      {6, &PlayBackLogic::OnSlower}, {7, &PlayBackLogic::OnSeek},
      {8, &PlayBackLogic::OnPauseResume},
  };
  for (const Handler& h : kHandlers) {
    if (h.msgType == msg.msgType) {
      (this->*h.fn)(msg);
      return;
    }
  }
}

void PlayBackLogic::OnStart(const PlatformMsg&) {
  m_Playing.store(true);
}

void PlayBackLogic::OnEnd(const PlatformMsg&) {
  if (m_Notify != nullptr) m_Notify->OnPlayBackClose(m_PlayBackId.load());
  m_Playing.store(false);
}

// data gets each key followed by ';', and time gets that key's ranges as "a-b|" followed by ';'. A
// key f1 with ranges (1,2) and (3,4) gives data "f1;" and time "1-2|3-4|;".
void PlayBackLogic::FormatRecords(const RecordMap& records, std::string& data, std::string& time) {
  data.clear();
  time.clear();
  for (const auto& entry : records) {
    data += entry.first;
    data += ';';
    for (const auto& range : entry.second) {
      time += std::to_string(range.first);
      time += '-';
      time += std::to_string(range.second);
      time += '|';
    }
    time += ';';
  }
}

void PlayBackLogic::OnQuery(const PlatformMsg& msg) {
  RecordMap result;
  std::string errorMsg;
  PlatformMsg answer;
  answer.msgType = 4;
  // A QueryRecord result of 0 means failure and is answered with status "0" and the error text;
  // any other result sends the records with status "1".
  if (QueryRecord(Param(msg, "startTime"), Param(msg, "stopTime"), result, errorMsg) == 0) {
    answer.params["errorMsg"] = errorMsg;
    answer.params["status"] = "0";
  } else {
    FormatRecords(result, answer.params["data"], answer.params["time"]);
    answer.params["status"] = "1";
  }
  Send(answer);
}

void PlayBackLogic::SendSpeed(int msgType) {
  char text[64];
  // %f writes six decimals, so a speed of 1.5 is sent as "1.500000".
  snprintf(text, sizeof(text), "%f", m_Speed.load());
  PlatformMsg answer;
  answer.msgType = msgType;
  answer.params["speed"] = text;
  answer.params["status"] = "1";
  Send(answer);
}

void PlayBackLogic::OnFaster(const PlatformMsg&) {
  SpeedUp();
  SendSpeed(5);
}

void PlayBackLogic::OnSlower(const PlatformMsg&) {
  SlowDown();
  SendSpeed(6);
}

void PlayBackLogic::OnSeek(const PlatformMsg& msg) {
  std::string posTime = Param(msg, "posTime");
  if (!posTime.empty()) Seek(posTime);
}

void PlayBackLogic::OnPauseResume(const PlatformMsg& msg) {
  std::string type = Param(msg, "type");
  // Only "0" and "1" act; any other type value is ignored without a reply.
  if (type == "0") {
    m_Paused.store(true);
    Pause();
  } else if (type == "1") {
    m_Paused.store(false);
    Resume();
  }
}

int PlayBackLogic::OnPlayBackFrame(int width, int height, const uint8_t* data, int len, bool isKeyFrame,
                                   int frameRate, int year, int month, int day, int hour, int minute,
                                   int second, uint32_t keyTimestamp) {
  // Frames are dropped, returning 0, until a start message sets m_Playing, and whenever either
  // dimension is 0.
  if (width == 0 || height == 0 || !m_Playing.load()) return 0;
  if (data == nullptr || len < 0) return 0;
  // The lock keeps frame number and timestamp updates consistent when frames come from more than
  // one thread.
  std::lock_guard<std::mutex> lock(m_FrameLock);
  ++m_FrameNo;
  if (isKeyFrame) {
    m_Timestamp = keyTimestamp;
  } else {
    // A non-key frame advances the timestamp by integer 1000 / rate ms: 40 at 25 fps, or 83 when
    // the rate is 0 or negative.
    m_Timestamp += 1000 / (frameRate > 0 ? frameRate : kDefaultFrameRate);
  }
  // The year goes out as an offset from 2012 to fit its 6-bit slot; 2020 is sent as 8.
  int queued = m_Tcp.SendPlayFrame(width, height, static_cast<uint32_t>(m_FrameNo), frameRate, isKeyFrame,
                                   data, len, m_Timestamp, year - 2012, month, day, hour, minute, second);
  // The counter is only a statistic, so relaxed ordering is enough.
  if (queued) m_FramesSent.fetch_add(1, std::memory_order_relaxed);
  return queued;
}

// Each field is read on its own, so the status is not one consistent snapshot.
PlayBackStatus PlayBackLogic::GetStatus() {
  PlayBackStatus st;
  st.id = m_PlayBackId.load();
  st.channel = m_ChannelIndex;
  st.file = CurrentFile();
  st.framesSent = m_FramesSent.load(std::memory_order_relaxed);
  st.speed = m_Speed.load();
  st.paused = m_Paused.load();
  return st;
}
