// Which handler of the manager receives each message id.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

enum class LocalSdkHandler {
  Common,       // generic response handler (cbCommon)
  LiveData,     // 1014: live media, handed to the live stream sink
  RecordList,   // recorded-file search results (200-byte records)
  RecordCount,  // small fixed records answered by a separate handler
  Serial,       // serial ports and GPS: reads, writes, notifications
  Upgrade,      // system upgrade results and progress
  SnapDone,     // snapshot taken
  Voice,        // voice session results and voice data
  Notify2506,   // device data notification 2506
  PreRecord,    // pre-record start result and pre-record data
};

// The full table, sorted by id, one entry per registered message id (209).
const std::vector<std::pair<uint16_t, LocalSdkHandler>>& LocalSdkDispatchTable();
