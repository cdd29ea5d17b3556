#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/IPlayBackNotify.h"
#include "platform/PlatformMsg.h"
#include "platform/SessionTiming.h"
#include "platform/ShutdownThenDelete.h"
#include "platform/TcpClient.h"
#include "platform/WorkThread.h"

// Recorded intervals per key (the adapter decides what key and numbers mean).
typedef std::map<std::string, std::vector<std::pair<int32_t, int32_t>>> RecordMap;

// One playback of recorded video for a platform viewer: its own connection to
// the camera's transfer server, registered as "bak<id>", answering record
// queries and obeying start, stop, pause, resume, seek and speed commands.
//
// Threads: the worker owns the connection and runs RecvData, which calls the
// adapter's Seek, QueryRecord, Resume, Pause, SpeedUp and SlowDown (never
// Stop) and notify's OnPlayBackClose; the adapter's reading thread calls
// OnPlayBackFrame; the server session's thread calls StartPlayBack,
// IsPlaying, Stop, Shutdown and destroys the session.
//
// Destruction: owners hold the session in a PlayBackSessionPtr, which calls
// Shutdown() before delete, so that no worker runs while the adapter's part of
// the object is being destroyed.
// What the live status report shows of one playback session.
struct PlayBackStatus {
  uint32_t id = 0;
  int channel = 0;
  std::string file;  // the recording being read; empty when the adapter does not say
  uint64_t framesSent = 0;
  double speed = 1.0;
  bool paused = false;
};

class PlayBackLogic {
 public:
  PlayBackLogic(int channelIndex, IPlayBackNotify* notify, const SessionTiming& timing = SessionTiming());
  virtual ~PlayBackLogic();

  PlayBackLogic(const PlayBackLogic&) = delete;
  PlayBackLogic& operator=(const PlayBackLogic&) = delete;

  // Device-facing operations supplied by the adapter.
  virtual void Stop() = 0;
  virtual void Seek(std::string posTime) = 0;
  // Nonzero for success; fills result, or errorMsg on failure.
  virtual int QueryRecord(std::string startTime, std::string stopTime, RecordMap& result,
                          std::string& errorMsg) = 0;
  virtual void Resume() = 0;
  virtual void Pause() = 0;
  virtual void SpeedUp() = 0;
  virtual void SlowDown() = 0;

  // Connects to the transfer server, starts the worker and queues the
  // registration. True when the registration was queued. Once.
  bool StartPlayBack(uint32_t id, const std::string& transIp, const std::string& transPort);
  // Stops and joins the worker and closes the connection. Idempotent.
  void Shutdown();

  bool IsPlaying() const { return m_Playing.load(); }
  // Any thread.
  PlayBackStatus GetStatus();
  // The recording being read, for the status report; the adapter knows it.
  virtual std::string CurrentFile() { return std::string(); }

  // One recorded frame; year is the full year. 0 when refused or not queued.
  int OnPlayBackFrame(int width, int height, const uint8_t* data, int len, bool isKeyFrame, int frameRate,
                      int year, int month, int day, int hour, int minute, int second, uint32_t keyTimestamp);

  uint32_t GetPlayBackId() const { return m_PlayBackId.load(); }
  int GetChannelIndex() const { return m_ChannelIndex; }
  double GetSpeed() const { return m_Speed.load(); }
  void SetSpeed(double speed) { m_Speed.store(speed); }

  // The answer texts of a record query: data is every key followed by ";",
  // time every key's "begin-end|" pairs followed by ";".
  static void FormatRecords(const RecordMap& records, std::string& data, std::string& time);

 protected:
  const SessionTiming& Timing() const { return m_Timing; }

 private:
  static int PlayBackThreadProc(void* arg);
  static void RecvDataCb(const char* payload, int32_t length, void* context);

  void WorkerLoop();
  void RecvData(const char* payload, int length);
  void HandleMessage(const PlatformMsg& msg);
  int SendRegister();
  void Send(const PlatformMsg& msg);
  void SendSpeed(int msgType);

  void OnStart(const PlatformMsg& msg);
  void OnEnd(const PlatformMsg& msg);
  void OnQuery(const PlatformMsg& msg);
  void OnFaster(const PlatformMsg& msg);
  void OnSlower(const PlatformMsg& msg);
  void OnSeek(const PlatformMsg& msg);
  void OnPauseResume(const PlatformMsg& msg);

  const int m_ChannelIndex;
  IPlayBackNotify* const m_Notify;
  const SessionTiming m_Timing;

  std::atomic<uint32_t> m_PlayBackId{0};
  std::atomic<double> m_Speed{1.0};
  std::atomic<bool> m_Playing{false};
  std::atomic<uint32_t> m_LastRecv{0};
  std::atomic<bool> m_Paused{false};  // as the viewer last asked
  std::atomic<uint64_t> m_FramesSent{0};

  std::mutex m_FrameLock;  // guards the recorded packet state
  uint32_t m_Timestamp = 0;
  int m_FrameNo = 0;

  std::mutex m_WakeLock;  // guards m_Stop
  std::condition_variable m_WakeCv;
  bool m_Stop = false;
  std::atomic<bool> m_StopFlag{false};

  CTcpClient m_Tcp;
  CWorkThread m_Worker;  // last: stopped before the members above go
};

// The owning handle of a playback session.
using PlayBackSessionPtr = ShutdownThenDeletePtr<PlayBackLogic>;
