#include "adapters/KZCameraLogic.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "LocalSDKManage/LocalSDKManage.h"
#include "adapters/CameraControl.h"
#include "media/H264FrameInfo.h"
#include "media/PictureSize.h"

namespace {

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

KZCameraLogic::KZCameraLogic(ICameraNotify* notify, int channelIndex, const SessionTiming& timing)
    : CCameraLogic(notify, channelIndex, timing) {
  // The stream is open as soon as the session exists.
  KZCameraLogic::StartStream(true);
}

KZCameraLogic::~KZCameraLogic() {
  // No worker may call into this part of the object while it goes.
  Shutdown();
  std::lock_guard<std::mutex> lock(m_StreamLock);
  DetachLocked();
}

void KZCameraLogic::StartStream(bool applyEncode) {
  std::lock_guard<std::mutex> lock(m_StreamLock);
  int channel = GetChannelIndex();
  int level = GetQpLevel();
  uint8_t encode[kEncodeRecordLen] = {};
  LOCALSDK_GetVideoEncode(channel, encode);
  int stream = ApplyEncoderLevel(encode, level);
  // A stream still open would keep a second registration that the next
  // stop could not remove.
  DetachLocked();
  RealPlayHandle handle = REALPLAY_NO_HANDLE;
  LOCALSDK_StartRealPlay(channel, stream, &KZCameraLogic::OnLiveFrame, this, &handle);
  m_Handle = handle;
  if (applyEncode) LOCALSDK_SetVideoEncode(channel, encode);
  SendForceIFrame();
}

void KZCameraLogic::StopStream() {
  {
    std::lock_guard<std::mutex> lock(m_StreamLock);
    DetachLocked();
    // Once detached no frame of the old stream arrives any more, so none of
    // them can take the fresh numbers.
    RestartVideoNumbering();
  }
  SleepMs(kStopSettleMs);
}

void KZCameraLogic::DetachLocked() {
  RealPlayHandle handle = m_Handle.exchange(REALPLAY_NO_HANDLE);
  if (handle != REALPLAY_NO_HANDLE) LOCALSDK_StopRealPlay(handle, &KZCameraLogic::OnLiveFrame, this);
}

void KZCameraLogic::ForceIFrame() {
  SendForceIFrame();
}

void KZCameraLogic::SendForceIFrame() {
  uint8_t rec[kForceIFrameRecordLen];
  BuildForceIFrame(rec, GetChannelIndex(), GetQpLevel());
  LOCALSDK_ForceIFrame(GetChannelIndex(), rec);
}

void KZCameraLogic::SetTime(std::string time) {
  (void)time;
}

void KZCameraLogic::PTZControl(int command) {
  int code = PtzDeviceCode(command);
  if (code < 0) return;  // no device movement for this command
  uint8_t rec[kPtzRecordLen];
  BuildPtzRecord(rec, code, false);
  LOCALSDK_PTZControl(GetChannelIndex(), rec);
  SleepMs(kPtzMoveMs);
  BuildPtzRecord(rec, code, true);
  LOCALSDK_PTZControl(GetChannelIndex(), rec);
}

int KZCameraLogic::DetectPictureSize(const char* data, int len, int* width, int* height) {
  return ::DetectPictureSize(data, len, width, height);
}

int KZCameraLogic::OnLiveFrame(RealPlayHandle handle, H264_FRAME_INFO* frame, void* user) {
  (void)handle;
  if (user == nullptr || frame == nullptr) return 0;
  static_cast<KZCameraLogic*>(user)->HandleLiveFrame(frame);
  return 0;
}

void KZCameraLogic::HandleLiveFrame(H264_FRAME_INFO* frame) {
  if (frame->type != kFrameTypeVideo || frame->pcontent == nullptr || frame->framelen <= 0) return;
  const uint8_t* payload = reinterpret_cast<const uint8_t*>(frame->pcontent);
  int p = FindStartCode(payload, frame->framelen);
  if (p < 0) return;
  const char* data = frame->pcontent + p;
  int len = frame->framelen - p;
  bool key = frame->subtype == kVideoIFrame;
  if (key) {
    // Re-read at every key frame; inter frames reuse it.
    m_w = m_h = 0;
    ::DetectPictureSize(data, len, &m_w, &m_h);
  }
  if (m_w == 0) return;
  printf("sxtLogic->m_w = %d   sxtLogic->m_h = %d \n", m_w, m_h);
  OnVideoFrame(m_w, m_h, reinterpret_cast<const uint8_t*>(data), len, key, frame->framerate,
               frame->timestamp);
}
