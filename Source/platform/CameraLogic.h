#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ICameraNotify.h"
#include "platform/PlatformMsg.h"
#include "platform/PlatformMsgList.h"
#include "platform/SessionTiming.h"
#include "platform/ShutdownThenDelete.h"
#include "platform/TcpClient.h"
#include "platform/WorkThread.h"

// One device channel seen as a platform camera. While the device delivers
// video and the server session has named a transfer server, the session keeps
// a connection there, registers the camera id, obeys the viewer's commands and
// sends the channel's frames while a viewer wants them.
//
// Threads: the worker owns m_ProxyTcp (connect, read, write, close) and runs
// the receive callback; the message worker runs the viewer commands and the
// adapter's operations they call; the device stream thread calls OnVideoFrame
// and OnAudioFrame; the server session's thread calls SetTransfer, SetActive,
// GetFrameTime, Restart, SendReply and the getters. Sends from any thread are
// safe: CTcpClient's send path takes only its own locks (TcpClient.h).
//
// Every transfer connection begins with the registration and then a key
// frame: the worker closes the media gate (m_Registered) before it connects
// and opens it, wanting a key frame, once the registration is queued. Senders
// on other threads check the gate under m_VideoLock (texts, video) or
// m_AudioLock (audio), and the worker takes both locks when it closes the
// gate, so no packet filled for an earlier connection's gate can slip onto a
// new connection ahead of its registration.
//
// Locks: m_VideoLock or m_AudioLock is held across a send on m_ProxyTcp (the
// order across modules is in DESIGN.md); m_FrameLock, m_InfoLock and
// m_WakeLock are leaves.
//
// Destruction: owners hold the session in a CameraSessionPtr, which calls
// Shutdown() before delete, so that no worker runs while the adapter's part of
// the object is being destroyed.
// What the live status report shows of one camera session.
struct CameraStatus {
  std::string cameraId;
  std::string transfer;  // "ip:port" of the transfer server, empty when none is named
  int channel = 0;
  int qpLevel = 0;
  bool viewer = false;     // a viewer wants the stream
  bool connected = false;  // the transfer connection is up
  uint64_t framesSent = 0;
  uint64_t keyFramesSent = 0;
  // Frames a watched stream did not send: before the registration, while
  // waiting for a key frame, refused by the connection, or given up because
  // the queued video was older than the live latency bound.
  uint64_t framesDropped = 0;
  uint64_t reconnects = 0;     // transfer connections made after the first
  int64_t keyFrameAgeMs = -1;  // since the last key frame sent; -1: none yet
  uint64_t bytesQueued = 0;    // accepted by the connection, not yet taken by the peer
};

class CCameraLogic {
 public:
  CCameraLogic(ICameraNotify* notify, int channelIndex, const SessionTiming& timing = SessionTiming());
  virtual ~CCameraLogic();

  CCameraLogic(const CCameraLogic&) = delete;
  CCameraLogic& operator=(const CCameraLogic&) = delete;

  // Device-facing operations supplied by the adapter.
  // (Re)start the channel's device stream at the current quality level,
  // first applying that level's encoder settings when applyEncode is true.
  virtual void StartStream(bool applyEncode) = 0;
  virtual void StopStream() = 0;
  virtual void ForceIFrame() = 0;
  virtual void SetTime(std::string time) { (void)time; }
  virtual void PTZControl(int command) = 0;

  // Stops and joins both workers and closes the connection. Idempotent.
  void Shutdown();

  // A camera list named this channel's camera id and transfer server. Every
  // call drops the connection; the worker reconnects to the given address.
  void SetTransfer(const std::string& cameraId, const std::string& transIp, const std::string& transPort);

  // One encoded frame from the device. 0: refused (no size, or no viewer);
  // 1: taken (sent, or dropped while the connection is not registered yet or
  // while waiting for a key frame).
  int OnVideoFrame(int width, int height, const uint8_t* data, int len, bool isKeyFrame, int frameRate,
                   int spare);
  // One audio chunk from the device; batched into packets of just over 3000 bytes.
  void OnAudioFrame(const uint8_t* data, int len, uint32_t timestamp);

  void SetActive(bool flag);
  bool IsActive() const { return m_Active.load(); }
  uint32_t GetFrameTime();
  void Restart();
  // Sends msg on the transfer connection if it is up.
  void SendReply(const PlatformMsg& msg);

  // Picture quality "1".."5": restarts the stream at that level and reports
  // the level. Any other value leaves the stream stopped at the old level.
  void SetVideoQP(const std::string& value);
  void SendCapability();

  int GetChannelIndex() const { return m_ChannelIndex; }
  int GetQpLevel() const { return m_QpLevel.load(); }
  bool IsStreaming() const { return m_Streaming.load(); }
  bool IsConnected() { return m_ProxyTcp.IsConnect(); }
  std::string GetCameraId();
  std::string GetTransIp();
  std::string GetTransPort();
  // Any thread; takes only m_InfoLock and the connection's own lock.
  CameraStatus GetStatus();

 protected:
  const SessionTiming& Timing() const { return m_Timing; }
  // The adapter's device stream has ended: the next stream's packets are
  // numbered from 1 again and begin with a key frame.
  void RestartVideoNumbering();

 private:
  static int CameraThreadProc(void* arg);
  static int CameraMsgProc(void* arg);
  static void OnProxyPacketCb(const char* payload, int length, void* context);

  void WorkerLoop();
  void MsgLoop();
  void OnProxyPacket(const char* payload, int length);
  void HandleViewerMessage(const PlatformMsg& msg);
  bool ApplyCtrlMessages();
  void ReportActive(const std::string& cameraId, bool active);
  int SendRegister();
  void SendHeartbeat();
  void SendAnswer(int msgType);
  // Sends a text from a thread other than the worker, only on a connection
  // that carries the registration. 1 if queued.
  int SendRegistered(const std::string& text);
  void CloseMediaGate();
  void OpenMediaGate();
  void WakeWorker();

  void OnViewerStart(const PlatformMsg& msg);
  void OnViewerStop(const PlatformMsg& msg);
  void OnPtz(const PlatformMsg& msg);
  void OnAnswerOnly(const PlatformMsg& msg);
  void OnQuality(const PlatformMsg& msg);
  void OnCapability(const PlatformMsg& msg);
  void OnSetTime(const PlatformMsg& msg);
  void OnPlayBack(const PlatformMsg& msg);

  const int m_ChannelIndex;
  ICameraNotify* const m_Notify;
  const SessionTiming m_Timing;

  std::mutex m_InfoLock;  // guards the three texts below
  std::string m_CameraId;
  std::string m_TransIp;
  std::string m_TransPort;

  CTcpClient m_ProxyTcp;
  PlatformMsgList m_Inbox;     // viewer commands, for the message worker
  PlatformMsgList m_CtrlList;  // transfer changes, for the worker

  std::mutex m_WakeLock;             // guards the three fields below
  std::condition_variable m_WakeCv;  // worker: something to re-evaluate
  std::condition_variable m_MsgCv;   // message worker: inbox not empty
  bool m_Stop = false;
  bool m_InboxPending = false;
  bool m_WorkerWake = false;
  bool m_KeyFramePending = false;  // a new connection wants a key frame of the device
  std::atomic<bool> m_StopFlag{false};

  std::atomic<bool> m_Streaming{false};
  std::atomic<bool> m_Active{false};
  std::atomic<bool> m_NeedKeyFrame{true};
  std::atomic<int> m_QpLevel{4};
  std::atomic<bool> m_EnableQP{true};
  std::atomic<bool> m_PTZ{true};
  std::atomic<bool> m_Audio{false};
  std::atomic<bool> m_SetTime{true};
  std::atomic<bool> m_Speak{false};
  std::atomic<uint32_t> m_LastRecv{0};  // worker thread (callback runs there too)

  std::mutex m_FrameLock;  // guards m_LastFrameTime
  uint32_t m_LastFrameTime;

  std::mutex m_VideoLock;                 // guards the video packet state; see the media gate above
  std::atomic<bool> m_Registered{false};  // the media gate (worker only writes it)
  int m_FrameNo = 0;
  uint32_t m_VideoTimestamp = 0;
  // Counters for the status report: written under m_VideoLock (connects: by
  // the worker), read from any thread.
  std::atomic<uint64_t> m_FramesSent{0};
  std::atomic<uint64_t> m_KeyFramesSent{0};
  std::atomic<uint64_t> m_FramesDropped{0};
  std::atomic<uint64_t> m_Connects{0};
  std::atomic<uint32_t> m_LastKeyFrameSent{0};

  static constexpr int kAudioBufSize = 4096;
  static constexpr int kAudioSendAbove = 3000;
  std::mutex m_AudioLock;  // guards the audio batch
  int m_AudioCodec = 3;
  std::unique_ptr<uint8_t[]> m_AudioBuf;  // made on the first chunk
  int m_AudioLen = 0;
  uint32_t m_AudioTimestamp = 0;

  // Last members: started by the constructor once everything above exists.
  CWorkThread m_Worker;
  CWorkThread m_MsgWorker;
};

// The owning handle of a camera session.
using CameraSessionPtr = ShutdownThenDeletePtr<CCameraLogic>;
