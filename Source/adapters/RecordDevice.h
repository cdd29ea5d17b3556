#pragma once

#include "LocalSDKManage/LocalSdkRecords.h"
#include "PlayBackManage/PlayBackTypes.h"

// What the playback adapter needs from the device: file search and the
// recorded playback manager's open, seek and close. The product uses the
// LocalSDK function layer; tests put a scripted device in its place.
class IRecordDevice {
 public:
  virtual ~IRecordDevice() = default;
  // File search with the 72-byte query; 200-byte records into list.
  virtual int FindFile(const void* query, LOCALSDK_LIST* list, int waitSeconds) = 0;
  // Opens the file of a 200-byte record (word 0 receives the worker index).
  virtual int GetFileByName(void* record, RealPlayDataCallback frameCb, void* user, PlayBackEndCallback endCb,
                            void* endUser, void** handle, int streamType) = 0;
  virtual int SetSeekPlayBack(void* record) = 0;
  // Returns once no callback of the playback runs or can start any more
  // (at once when called from one of its own callbacks).
  virtual int StopPlayBack(void* handle) = 0;
};

// The device through the LocalSDK function layer.
IRecordDevice* LocalSdkRecordDevice();
