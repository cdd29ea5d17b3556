// Temporary bridge: the program entry passes the device directory, the device
// adapter's start helper still takes none. Points the LocalSDK client and the
// playback manager at the directory, then starts the adapter. Goes away once
// the adapter's helper takes the directory itself.
#include <string>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "PlayBackManage/PlayBackManager.h"
#include "platform/DeviceAccess.h"

void StartDeviceAccess();  // the adapter's helper

void StartDeviceAccess(const char* deviceDir) {
  const std::string dir = deviceDir != nullptr ? deviceDir : "";
  if (!dir.empty()) {
    CLocalSDKManager::instance()->SetDeviceDir(dir);
    CPlayBackManager::instance()->SetDeviceDir(dir);
  }
  StartDeviceAccess();
}
