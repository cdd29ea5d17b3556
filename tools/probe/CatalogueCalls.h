// The catalogue's read-only rows as calls of the LocalSDK API layer. Built
// from LocalSdkOps.def with its access column: a row marked CHANGES_DEVICE
// gets no call at all, so the probe cannot send one by mistake.
#pragma once

#include <cstddef>

#include "LocalSDKManage/LocalSdkOps.h"

struct ProbeRecord;

// Calls the row's API function with channel and a caller record prepared for
// the row (ProbeRecord). Returns the API's result.
using ProbeRowCall = int (*)(int channel, ProbeRecord& record);

// The call of a read-only row, or null: rows that change the device, and
// hand-written rows (their calls are ProbeManualCall's).
ProbeRowCall ProbeCallOf(LocalSdkOpIndex index);

// Hand-written read-only rows the probe knows how to call (GetCamName,
// FindFile, FindFileV2, GetFrameIndexsByName); -1004 for any other row.
int ProbeManualCall(LocalSdkOpIndex index, int channel, ProbeRecord& record, int waitSeconds);

// The caller's side of one row: a zeroed record (or a list descriptor where
// the answer is a list) large enough for every row.
struct ProbeRecord {
  static constexpr size_t kBytes = 64 * 1024;
  alignas(8) unsigned char bytes[kBytes];
  alignas(8) unsigned char list[kBytes];
  void Prepare(const SdkOp& op);
  void* data() { return bytes; }
};
