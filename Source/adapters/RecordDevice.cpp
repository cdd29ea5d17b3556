/*
 * Gives the product its IRecordDevice: each of the four operations forwards its arguments
 * unchanged to the matching LocalSDK function and returns that result. LocalSdkRecordDevice hands
 * every caller the same function-local static instance, which holds no state.
 */
#include "adapters/RecordDevice.h"

#include "LocalSDKManage/LocalSDKManage.h"
#include "PlayBackManage/PlayBackApi.h"

namespace {

class LocalSdkDevice : public IRecordDevice {
 public:
  int FindFile(const void* query, LOCALSDK_LIST* list, int waitSeconds) override {
    return LOCALSDK_FindFile(query, list, waitSeconds);
  }
  int GetFileByName(void* record, RealPlayDataCallback frameCb, void* user, PlayBackEndCallback endCb,
                    void* endUser, void** handle, int streamType) override {
    return LOCALSDK_GetFileByNameV2(record, frameCb, user, endCb, endUser, handle, streamType);
  }
  int SetSeekPlayBack(void* record) override { return LOCALSDK_SetSeekPlayBack(record); }
  int StopPlayBack(void* handle) override { return LOCALSDK_StopPlayBack(handle); }
};

}  // namespace

IRecordDevice* LocalSdkRecordDevice() {
  static LocalSdkDevice device;
  return &device;
}
