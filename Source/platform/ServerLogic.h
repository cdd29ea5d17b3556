#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CameraLogic.h"
#include "platform/ICameraNotify.h"
#include "platform/IPlayBackNotify.h"
#include "platform/PlatformMsg.h"
#include "platform/PlatformMsgList.h"
#include "platform/PlayBackLogic.h"
#include "platform/SessionTiming.h"
#include "platform/TcpClient.h"

// The session with the platform's logic server: logs the device in, keeps the
// link alive, creates one live camera session per listed channel, opens
// playback sessions on request and forwards the camera sessions' reports.
// The device adapter derives from it and supplies the device operations.
//
// Threads: Run and everything it calls run on the master thread. Camera and
// playback sessions reach this object from their own threads only through
// OnCameraNotify and OnPlayBackClose (which post to msgList and wake Run) and
// through OnPlayBackRequest with fromProxy 1 (a camera's message thread).
// m_MapLock guards both session maps, so that such a request never races the
// master thread's list handling, sweep or close.
//
// Lock order: m_MapLock, then a session's own locks. No session thread waits
// for the master thread while m_MapLock is held by it: sessions are taken out
// of the maps under the lock and shut down after it is released, except
// playback sessions, whose worker never takes m_MapLock.
//
// Ownership: the maps own the sessions through handles that shut a session
// down before deleting it; every other pointer to a session is a borrowed one
// used under m_MapLock or on the master thread, which alone removes cameras.
//
// Destruction: the owner calls ReleaseSessions() (or Logout) before delete.
class CServerLogic : public ICameraNotify, public IPlayBackNotify {
 public:
  // Internal messages of msgList (never sent as such).
  enum InternalType : int32_t { kCameraActive = 2, kPlayBackClosed = 3, kRelogin = 4 };
  // Device channels a camera list may name.
  static constexpr int kMaxChannelIndex = 63;
  // Channels with a stored digital-channel state.
  static constexpr int kStateChannels = 32;
  static constexpr int kStateWords = 9;
  // Digital-channel state after which the channel's stream is restarted.
  static constexpr int kChannelStateRestart = 4;
  static constexpr uint8_t kDigitalChannel = 2;

  explicit CServerLogic(const SessionTiming& timing = SessionTiming());
  ~CServerLogic() override;

  CServerLogic(const CServerLogic&) = delete;
  CServerLogic& operator=(const CServerLogic&) = delete;

  // ICameraNotify; any thread.
  void OnCameraNotify(PlatformMsg& msg) override;
  void OnPlayBackRequest(std::string cameraId, PlatformMsg request, int fromProxy) override;

  // Device operations supplied by the adapter.
  // Reads the device identity into GetGlobalInfo(); false when the device
  // does not answer.
  virtual bool LoginDev() = 0;
  virtual void LogoutDev() = 0;
  // A new camera session for the channel (null: none for this channel).
  virtual CameraSessionPtr CreateCamera(ICameraNotify* notify, int channelIndex) = 0;
  // A new playback session for the channel, or null: no playback support.
  virtual PlayBackSessionPtr CreatePlayBack(int channelIndex, IPlayBackNotify* notify);
  // The device's channel kinds (one byte per channel); false when the device
  // did not answer. The base has no device: false.
  virtual bool QueryChannelKinds(std::vector<uint8_t>& kinds);
  // The state record of a digital channel; false when the device did not
  // answer. The base has no device: false.
  virtual bool QueryDigChannelState(int channel, int32_t (&state)[kStateWords]);

  // IPlayBackNotify; any thread.
  void OnPlayBackClose(uint32_t playBackId) override;

  // The master thread's device login: LoginDev, with a diagnostic on failure.
  bool LoginDevice();

  // The session loop on the logic server at GetGlobalInfo()'s address.
  // Returns 1 after more than maxFailedConnects consecutive failed connects,
  // 0 when RequestStop was called.
  int Run();
  // Makes Run return at its next wake-up. Any thread.
  void RequestStop();
  // Stops and deletes every camera session, then logs out of the device.
  void Logout();
  // Stops and deletes every camera and playback session.
  void ReleaseSessions();

  // A received text (the payload after the type byte).
  void OnServerMessage(const char* text, int length);
  void OnCameraList(const PlatformMsg& msg);
  void ClosePlayBack(uint32_t id);
  void CheckChannels();
  void SweepPlayBacks();

  // The status report's lines of this session: one "logic" line, then one
  // "camera" line per camera session and one "playback" line per playback
  // session. Any thread; takes m_MapLock.
  void AppendStatus(std::string& out);
  // The lines of every server session alive now (the agent has one).
  static void AppendAllStatus(std::string& out);

  // For tests and the adapter: what the session holds.
  size_t CameraCount();
  size_t PlayBackCount();
  bool IsLoginAllowed() const { return m_LoginAllowed.load(); }
  bool IsConnected() const { return m_ServerTcp.IsConnect(); }

 protected:
  const SessionTiming& Timing() const { return m_Timing; }

 private:
  static void OnServerPacket(const char* payload, int32_t length, void* context);

  void PostInternal(const PlatformMsg& msg);
  void HandleInternal(const PlatformMsg& msg);
  void SendLogin();
  void SendHeartbeat();
  void SendCameraActive(const PlatformMsg& msg);
  void Answer(PlatformMsg& request, CCameraLogic* camera, int fromProxy);
  void IdleUntilStopped();
  void StopPlayBack(PlayBackSessionPtr pb);

  void OnLoginReply(const PlatformMsg& msg);
  void OnUserInfo(const PlatformMsg& msg);
  void OnCameraListMsg(const PlatformMsg& msg);
  void OnCameraCommand(const PlatformMsg& msg);

  const SessionTiming m_Timing;
  PlatformMsgList m_MsgList;
  CTcpClient m_ServerTcp;               // master thread
  std::atomic<uint32_t> m_LastRecv;     // written by the master thread
  std::atomic<uint64_t> m_Connects{0};  // logic connections made
  std::atomic<uint64_t> m_Logins{0};    // login texts sent
  std::mutex m_AddrLock;                // guards m_ServerAddr, a leaf
  std::string m_ServerAddr;             // "ip:port" last connected to, for the status report
  std::atomic<bool> m_LoginAllowed{true};
  uint32_t m_ReloginTime = 0;     // master thread
  bool m_ReloginWaiting = false;  // master thread: a "-2" login is to be sent again

  std::mutex m_MapLock;  // guards both maps
  std::map<int, CameraSessionPtr> m_CameraMap;
  std::map<uint32_t, PlayBackSessionPtr> m_PlayBackMap;

  int32_t m_ChannelState[kStateChannels][kStateWords];  // master thread

  std::mutex m_StopLock;  // guards m_Stop
  std::condition_variable m_StopCv;
  bool m_Stop = false;
};
