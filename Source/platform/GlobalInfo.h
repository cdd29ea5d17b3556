#pragma once

#include <atomic>
#include <mutex>
#include <string>

// Process-wide settings: where the logic server is, what the platform told us,
// and who this device is. The two server-address fields belong to the master
// thread (written by its receive callback, read by the server session it runs);
// devId and DevIp are read by the discovery thread and so live under `lock`.
struct CGlobalInfo {
  std::string LogicServerIp;
  int LogicServerPort = 0;
  std::string Version;
  std::string sysTime;
  std::string updateUrl;
  std::string uploadUrl;
  std::string userId;
  std::string nodeId;
  std::atomic<int> ChannelCount{0};  // written by the master thread, read by discovery
  std::mutex lock;
  std::string devId;
  std::string DevIp;
};

CGlobalInfo& GetGlobalInfo();
