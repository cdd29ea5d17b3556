// camlink: the device-side agent of the video platform. No arguments, no
// configuration: the master endpoints and the device directory are compiled in.
// The one place where the device adapters are wired into the platform side.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>

#include "adapters/DeviceAccess.h"
#include "adapters/StatusReport.h"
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

// SIGUSR1 asks for the status report. The handler only wakes the main
// thread through this pipe; the main thread builds and writes the block.
int g_StatusPipe[2] = {-1, -1};

void OnStatusSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // Non-blocking: with reports already asked for, one more byte adds nothing.
  ssize_t n = write(g_StatusPipe[1], &byte, 1);
  (void)n;
  errno = saved;
}

bool OpenStatusPipe() {
  if (pipe(g_StatusPipe) != 0) return false;
  for (int fd : g_StatusPipe) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction action = {};
  action.sa_handler = OnStatusSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGUSR1, &action, nullptr) == 0;
}

std::chrono::steady_clock::time_point g_Start;

// Body of the status thread: blocks on the pipe (no time-out: it has nothing
// else to do) and answers every request, also while the device application
// has not answered yet, which is when an operator most wants to look.
int StatusThreadProc(void*) {
  for (;;) {
    struct pollfd p = {g_StatusPipe[0], POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    char drain[64];
    while (read(g_StatusPipe[0], drain, sizeof(drain)) > 0) {
    }
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_Start);
    WriteStatusReport(BuildStatusReport(static_cast<uint64_t>(uptime.count())));
  }
}
}  // namespace

int main() {
  // Writing to a closed socket must come back as an error, not end the process.
  signal(SIGPIPE, IgnoreSignal);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_Start = std::chrono::steady_clock::now();
  CWorkThread status;
  if (OpenStatusPipe()) {
    status.Start(StatusThreadProc, nullptr, true, 0);
  } else {
    printf("status report: cannot install the SIGUSR1 handler\n");
  }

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
