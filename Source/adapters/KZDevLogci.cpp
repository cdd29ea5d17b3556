/*
 * Server session for a real device, plus the program's two seam functions. StartDeviceAccess sets
 * both managers' device directory and then runs the once-per-process LocalSDK start. LoginDev
 * reads the device info and network record into the shared global info. The factories create
 * KZCameraLogic and KZPlayBackLogic with this server's timing. The channel queries copy device
 * records into the caller's containers.
 */
#include "adapters/KZDevLogci.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSDKManage/LocalSDKManage.h"
#include "LocalSDKManage/PreRecordFrameParser.h"
#include "PlayBackManage/PlayBackApi.h"
#include "PlayBackManage/PlayBackManager.h"
#include "RealPlayManage/RealPlayManager.h"
#include "adapters/DeviceAccess.h"
#include "adapters/KZCameraLogic.h"
#include "adapters/KZPlayBackLogic.h"
#include "adapters/RecordWords.h"
#include "platform/GlobalInfo.h"
#include "platform/MasterThread.h"

namespace {

// Makes StartLocalSdk run its body once; concurrent callers block until the first run returns.
std::once_flag g_StartOnce;

}  // namespace

KZDevLogci::KZDevLogci(const SessionTiming& timing) : CServerLogic(timing) {}

KZDevLogci::~KZDevLogci() = default;

void KZDevLogci::StartLocalSdk() {
  // Each manager and the parser is bound before LOCALSDK_Start, so they are attached before the
  // client runs.
  std::call_once(g_StartOnce, [] {
    CRealPlayManager::BindToLocalSdk();
    CPlayBackManager::BindToLocalSdk();
    PreRecordFrameParser::BindToLocalSdk();
    LOCALSDK_Start();
  });
}

void KZDevLogci::StopLocalSdk() {
  LOCALSDK_Stop();
}

bool KZDevLogci::LoginDev() {
  puts("start Get DevInfo   ");
  LOCALSDK_DEVICE_INFO_V2 info;
  memset(&info, 0, sizeof(info));
  // A failed read returns false before any global field is touched.
  if (LOCALSDK_GetDevInfo(&info) != 0) {
    puts("LOCALSDK_GetDevInfo FALSE");
    return false;
  }
  // Out-of-range counts are refused there; the login goes on regardless.
  LOCALSDK_SetPlayBackChannelCount(info.PlayBackChnNum);

  // A failed read leaves the zeroed record: the address reads 0:0:0:0.
  uint8_t net[kNetworkSettingsLen] = {};
  LOCALSDK_GetNetworkSetting(net);
  char ip[32];
  // Each of the four address bytes is printed in decimal with colons, e.g. bytes 192,168,1,10 give
  // "192:168:1:10"; the longest form has 15 characters, well inside ip.
  snprintf(ip, sizeof(ip), "%d:%d:%d:%d", net[kNetworkAddressOffset], net[kNetworkAddressOffset + 1],
           net[kNetworkAddressOffset + 2], net[kNetworkAddressOffset + 3]);

  CGlobalInfo& global = GetGlobalInfo();
  // ChannelCount is written before the lock is taken; devId and DevIp are written under
  // global.lock.
  global.ChannelCount = info.VideoChnNum;
  std::lock_guard<std::mutex> lock(global.lock);
  global.devId = LocalSdkDeviceId(info);
  global.DevIp = ip;
  return true;
}

void KZDevLogci::LogoutDev() {}

CameraSessionPtr KZDevLogci::CreateCamera(ICameraNotify* notify, int channelIndex) {
  return CameraSessionPtr(new KZCameraLogic(notify, channelIndex, Timing()));
}

PlayBackSessionPtr KZDevLogci::CreatePlayBack(int channelIndex, IPlayBackNotify* notify) {
  // A null device makes the playback session use the LocalSDK record device.
  return PlayBackSessionPtr(new KZPlayBackLogic(channelIndex, notify, nullptr, Timing()));
}

bool KZDevLogci::QueryChannelKinds(std::vector<uint8_t>& kinds) {
  uint8_t rec[LOCALSDK_CHANNEL_INFO_LEN] = {};
  if (LOCALSDK_GetChannelInfo(rec) != 0) return false;
  // Byte 0 is the count, one kind byte per channel follows.
  size_t n = std::min<size_t>(rec[0], LOCALSDK_CHANNEL_INFO_LEN - 1);
  kinds.assign(rec + 1, rec + 1 + n);
  return true;
}

bool KZDevLogci::QueryDigChannelState(int channel, int32_t (&state)[kStateWords]) {
  uint8_t rec[kStateWords * 4] = {};
  if (LOCALSDK_GetDigChannelState(channel, rec) != 0) return false;
  // Word i comes from bytes 4i to 4i+3, e.g. word 2 from bytes 8-11; on a failed read state is
  // left untouched.
  for (int i = 0; i < kStateWords; ++i) state[i] = GetLe32(rec, static_cast<size_t>(i) * 4);
  return true;
}

// ---- the program's seam ----

void StartDeviceAccess(const char* deviceDir) {
  // Both connections to the device application live in the same directory.
  CLocalSDKManager::instance()->SetDeviceDir(deviceDir);
  CPlayBackManager::instance()->SetDeviceDir(deviceDir);
  // The directories are set on every call, but the start itself runs only once per process.
  KZDevLogci::StartLocalSdk();
}

CServerLogic* CreateDeviceSession() {
  return new KZDevLogci();
}
