#pragma once

// Test doubles of the platform sessions: each records the device-facing calls
// the session makes, and a clock the test moves by hand.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CameraLogic.h"
#include "platform/ICameraNotify.h"
#include "platform/IPlayBackNotify.h"
#include "platform/PlayBackLogic.h"
#include "platform/ServerLogic.h"
#include "platform/SessionTiming.h"

// A millisecond clock that moves only when told to.
class FakeClock {
 public:
  explicit FakeClock(uint32_t start = 1000000) : m_Ms(start) {}
  uint32_t Now() const { return m_Ms.load(); }
  void Advance(uint32_t ms) { m_Ms.fetch_add(ms); }
  void Set(uint32_t ms) { m_Ms.store(ms); }
  // Session timing on this clock, with short real waits so that the workers
  // notice a jump of the clock within a few tens of milliseconds.
  SessionTiming Timing() const;

 private:
  std::atomic<uint32_t> m_Ms;
};

// A thread-safe list of recorded calls ("StartStream(1)", "PTZ(7)", ...).
class CallLog {
 public:
  void Add(const std::string& call);
  std::vector<std::string> Calls();
  int Count(const std::string& call);
  bool Wait(const std::string& call, int n = 1, int timeoutMs = 5000);
  void Clear();

 private:
  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::vector<std::string> m_Calls;
};

// teardown, when given, outlives the session and records "StopStream(<channel>)"
// and "~Camera(<channel>)": what the owner did as the session went.
class FakeCameraLogic : public CCameraLogic {
 public:
  FakeCameraLogic(ICameraNotify* notify, int channelIndex, const SessionTiming& timing,
                  CallLog* teardown = nullptr)
      : CCameraLogic(notify, channelIndex, timing), m_Teardown(teardown) {}
  ~FakeCameraLogic() override;

  void StartStream(bool applyEncode) override { log.Add(applyEncode ? "StartStream(1)" : "StartStream(0)"); }
  void StopStream() override;
  void ForceIFrame() override { log.Add("ForceIFrame"); }
  void SetTime(std::string time) override { log.Add("SetTime(" + time + ")"); }
  void PTZControl(int command) override { log.Add("PTZ(" + std::to_string(command) + ")"); }

  CallLog log;

 private:
  CallLog* m_Teardown;
};

// teardown, when given, records "Stop(<id>)" and "~PlayBack(<id>)".

class FakePlayBackLogic : public PlayBackLogic {
 public:
  FakePlayBackLogic(int channelIndex, IPlayBackNotify* notify, const SessionTiming& timing,
                    std::atomic<int>* destroyed = nullptr, CallLog* teardown = nullptr)
      : PlayBackLogic(channelIndex, notify, timing), m_Destroyed(destroyed), m_Teardown(teardown) {}
  ~FakePlayBackLogic() override;

  void Stop() override;
  void Seek(std::string posTime) override { log.Add("Seek(" + posTime + ")"); }
  int QueryRecord(std::string startTime, std::string stopTime, RecordMap& result,
                  std::string& errorMsg) override;
  void Resume() override { log.Add("Resume"); }
  void Pause() override { log.Add("Pause"); }
  void SpeedUp() override {
    log.Add("SpeedUp");
    SetSpeed(GetSpeed() / 2);
  }
  void SlowDown() override {
    log.Add("SlowDown");
    SetSpeed(GetSpeed() * 2);
  }

  CallLog log;
  // What QueryRecord answers; set before the query arrives.
  int queryResult = 1;
  RecordMap records;
  std::string queryError;

 private:
  std::atomic<int>* m_Destroyed;
  CallLog* m_Teardown;
};

// Records the reports of a camera or playback session.
class RecordingNotify : public ICameraNotify, public IPlayBackNotify {
 public:
  void OnCameraNotify(PlatformMsg& msg) override;
  void OnPlayBackRequest(std::string cameraId, PlatformMsg request, int fromProxy) override;
  void OnPlayBackClose(uint32_t playBackId) override;

  CallLog log;  // "active(<id>,<0|1>)", "request(<id>,<fromProxy>)", "close(<id>)"
};

class FakeServerLogic : public CServerLogic {
 public:
  explicit FakeServerLogic(const SessionTiming& timing) : CServerLogic(timing) {}
  ~FakeServerLogic() override;

  bool LoginDev() override { return loginResult; }
  void LogoutDev() override {
    log.Add("LogoutDev");
    teardown.Add("LogoutDev");
  }
  CameraSessionPtr CreateCamera(ICameraNotify* notify, int channelIndex) override;
  PlayBackSessionPtr CreatePlayBack(int channelIndex, IPlayBackNotify* notify) override;
  bool QueryChannelKinds(std::vector<uint8_t>& kinds) override;
  bool QueryDigChannelState(int channel, int32_t (&state)[kStateWords]) override;

  // The camera session made for channelIndex (null if none was made).
  FakeCameraLogic* Camera(int channelIndex);

  CallLog log;  // "CreateCamera(<index>)", "CreatePlayBack(<index>)", "LogoutDev"
  // The end of every session made here (see the fakes), and "LogoutDev".
  CallLog teardown;
  bool loginResult = true;
  std::atomic<bool> playBackSupported{true};
  std::atomic<int> playBacksDestroyed{0};

  std::mutex deviceLock;  // guards the two device answers below
  bool channelInfoOk = false;
  std::vector<uint8_t> channelKinds;
  std::vector<int32_t> digState;  // word 0 of every digital channel's record

 private:
  std::mutex m_CamerasLock;
  std::vector<FakeCameraLogic*> m_Cameras;
};
