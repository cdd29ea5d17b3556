#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "LocalSDKManage/MediaSinks.h"
#include "platform/CameraLogic.h"

struct H264_FRAME_INFO;

// The device side of a live camera session: opens the channel's device
// stream at the session's quality level (encoder settings and main or sub
// stream), reads the picture size from the stream's own sequence headers and
// hands every video frame to the session. Also asks the device for key
// frames and drives pan-tilt-zoom.
//
// Threads: OnLiveFrame runs on whichever thread delivers live data (the
// LocalSDK receive thread or "RealPlay", never both at once) with the live
// stream manager's locks held (DESIGN.md); m_w and m_h belong to the
// delivery. StartStream, StopStream, ForceIFrame and PTZControl run on the
// session's threads and on the server session's thread (Restart, Logout);
// m_StreamLock serialises the stream's start and stop. Once StopRealPlay has
// returned, the manager calls OnLiveFrame no more, so the destructor detaches
// a stream left open and a stop restarts the session's packet numbers only
// after the detach (taking the session's video lock inside m_StreamLock).
class KZCameraLogic : public CCameraLogic {
 public:
  KZCameraLogic(ICameraNotify* notify, int channelIndex, const SessionTiming& timing = SessionTiming());
  ~KZCameraLogic() override;

  void StartStream(bool applyEncode) override;
  void StopStream() override;
  void ForceIFrame() override;
  void SetTime(std::string time) override;
  void PTZControl(int command) override;

  // The live stream manager's frame callback; user is the session.
  static int OnLiveFrame(RealPlayHandle handle, H264_FRAME_INFO* frame, void* user);

  // 0 with the size when data holds a parsable sequence header, else -1.
  static int DetectPictureSize(const char* data, int len, int* width, int* height);

  RealPlayHandle GetStreamHandle() const { return m_Handle.load(); }

  // Pauses of the device conversation (the device's own pace).
  static constexpr int kStopSettleMs = 2000;  // after a stream stop
  static constexpr int kPtzMoveMs = 300;      // one pan-tilt-zoom press

 private:
  void HandleLiveFrame(H264_FRAME_INFO* frame);
  void SendForceIFrame();
  // Caller holds m_StreamLock.
  void DetachLocked();

  // The delivering thread only (deliveries never overlap).
  int m_w = 0;
  int m_h = 0;

  std::mutex m_StreamLock;  // serialises StartStream/StopStream
  std::atomic<RealPlayHandle> m_Handle{REALPLAY_NO_HANDLE};
};
