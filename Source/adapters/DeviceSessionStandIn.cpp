// Stand-in for the device adapter until it lands: no device access, and a
// server session with a fixed identity that opens no camera.
#include <mutex>

#include "platform/DeviceAccess.h"
#include "platform/GlobalInfo.h"
#include "platform/MasterThread.h"
#include "platform/ServerLogic.h"

namespace {

class StandInSession : public CServerLogic {
 public:
  bool LoginDev() override {
    CGlobalInfo& info = GetGlobalInfo();
    info.ChannelCount = 0;
    std::lock_guard<std::mutex> hold(info.lock);
    info.devId = "STANDIN";
    info.DevIp = "127:0:0:1";
    return true;
  }
  void LogoutDev() override {}
  CCameraLogic* CreateCamera(ICameraNotify*, int) override { return nullptr; }
};

}  // namespace

void StartDeviceAccess(const char*) {}

CServerLogic* CreateDeviceSession() {
  return new StandInSession();
}
