// The program entry names the device directory; the adapter's start helper
// uses whatever directory the LocalSDK client and the playback manager hold.
// Both are told here before the client starts.
#include "LocalSDKManage/CLocalSDKManager.h"
#include "PlayBackManage/PlayBackManager.h"
#include "platform/DeviceAccess.h"

void StartDeviceAccess();  // the device adapter's start helper

void StartDeviceAccess(const char* deviceDir) {
  CLocalSDKManager::instance()->SetDeviceDir(deviceDir);
  CPlayBackManager::instance()->SetDeviceDir(deviceDir);
  StartDeviceAccess();
}
