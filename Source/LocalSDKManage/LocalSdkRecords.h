// Caller-side descriptors of the list responses.
#pragma once

#include <cstdint>

// Record lists (file search 200-byte records, WLAN 140-byte records, alarm
// outputs): count = min(records in the answer, capacity).
struct LOCALSDK_LIST {
  void* pList;
  int capacity;
  int count;
};

struct LOCALSDK_ALARMOUT_CFG {
  uint8_t data[8];
};

struct LOCALSDK_ALARMOUT_CFG_ALL {
  LOCALSDK_ALARMOUT_CFG* pCfg;
  int maxChannelNum;  // capacity in entries
  int count;
};

// Time-sync list: 4-byte entries; the clamped count is written back over num.
struct LOCALSDK_TIMESYN_LIST {
  void* pList;
  int num;
};

constexpr int LOCALSDK_FILE_RECORD_LEN = 200;
constexpr int LOCALSDK_WLAN_RECORD_LEN = 140;
constexpr int LOCALSDK_ALARMOUT_ENTRIES = 32;
constexpr int LOCALSDK_CHANNEL_INFO_LEN = 33;
constexpr int LOCALSDK_CHANNEL_INFO_V2_LEN = 65;
