// camlink: the device-side agent of the video platform. No arguments, no
// configuration: the master endpoints and the device directory are compiled in.
// The one place where the device adapters are wired into the platform side.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "adapters/DeviceAccess.h"
#include "camlink_config.h"
#include "platform/LanSearch.h"
#include "platform/MasterThread.h"
#include "platform/WorkThread.h"

// The system tests build a second agent whose device directory is their own.
#ifndef CAMLINK_AGENT_DEVICE_DIR
#define CAMLINK_AGENT_DEVICE_DIR CAMLINK_DEVICE_DIR
#endif

namespace {
void IgnoreSignal(int) {}
}  // namespace

int main() {
  // Writing to a closed socket must come back as an error, not end the process.
  signal(SIGPIPE, IgnoreSignal);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Waits, without limit, until the device application answers.
  StartDeviceAccess(CAMLINK_AGENT_DEVICE_DIR);

  static MasterConfig masterConfig;  // the product's endpoints and timing
  masterConfig.createSession = CreateDeviceSession;

  CWorkThread master;
  CWorkThread discovery;
  master.Start(MasterThreadProc, &masterConfig, true, 40);
  discovery.Start(LanSearchProc, nullptr, true, 40);
  for (;;) {
    sleep(1);
    if (!master.IsRunning()) master.Start(MasterThreadProc, &masterConfig, true, 40);
    if (!discovery.IsRunning()) discovery.Start(LanSearchProc, nullptr, true, 40);
  }
}
