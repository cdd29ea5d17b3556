/*
 * Builds the operator's status block: a head line of process figures read from /proc, the device
 * manager's counters and the live-stream drop count, then the lines CServerLogic appends for each
 * platform session, then a closing line. WriteStatusReport prints the finished block while holding
 * the stdout lock.
 */
#include "adapters/StatusReport.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "RealPlayManage/RealPlayManager.h"
#include "platform/ServerLogic.h"
#include "platform/StatusLine.h"

namespace {

// Resident memory in KiB from /proc/self/statm; -1 when unreadable.
int64_t ResidentKib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  unsigned long size = 0, resident = 0;
  int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return -1;
  // statm counts pages; with 4096-byte pages each page is 4 KiB, so 1000 resident pages report
  // 4000.
  return static_cast<int64_t>(resident) * (sysconf(_SC_PAGESIZE) / 1024);
}

// The "Threads:" line of /proc/self/status; -1 when unreadable.
int64_t ThreadCount() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int64_t threads = -1;
  while (std::fgets(line, sizeof(line), f)) {
    long n = 0;
    // Stops at the first line that matches; threads stays -1 when none does.
    if (std::sscanf(line, "Threads: %ld", &n) == 1) {
      threads = n;
      break;
    }
  }
  std::fclose(f);
  return threads;
}

}  // namespace

std::string BuildStatusReport(uint64_t uptimeSeconds) {
  StatusLine head("camlink status");
  // One copy of the counters, so every device figure in the line comes from the same moment.
  const CLocalSDKManager::Stats device = CLocalSDKManager::instance()->GetStats();
  head.Add("uptime_s", uptimeSeconds)
      .Add("rss_kib", ResidentKib())
      .Add("threads", ThreadCount())
      .Add("localsdk", device.control)
      .Add("requests", device.requests)
      .Add("timeouts", device.timeouts)
      .Add("device_restarts", device.controlLosses)
      .Add("live_drops", CRealPlayManager::instance()->GetDroppedMessages());
  std::string block = head.Text();
  CServerLogic::AppendAllStatus(block);
  block += "camlink status end\n";
  return block;
}

void WriteStatusReport(const std::string& block) {
  flockfile(stdout);
  std::fwrite(block.data(), 1, block.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}
