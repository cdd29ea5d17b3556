/*
 * Exposes the playback manager singleton as LocalSDK functions. Each function forwards its
 * arguments to CPlayBackManager::instance(), which creates the manager on the first call. Only the
 * channel count is checked here; every other argument check is the manager's.
 */
#include "PlayBackManage/PlayBackApi.h"

#include "LocalSDKManage/LocalSdkWire.h"
#include "PlayBackManage/PlayBackManager.h"

namespace {
const int kMaxPlayBackChannels = 32;
}

// The manager would accept 0..64 and treat 0 as a stop; this layer narrows the count to 1..32 and
// returns LOCALSDK_ERR_ARG outside that range without reaching the manager.
int LOCALSDK_SetPlayBackChannelCount(int count) {
  if (count < 1 || count > kMaxPlayBackChannels) return LOCALSDK_ERR_ARG;
  return CPlayBackManager::instance()->Start(count);
}

int LOCALSDK_GetFileByNameV2(void* request, RealPlayDataCallback cb, void* user, PlayBackEndCallback endCb,
                             void* endUser, void** handle, int streamType) {
  return CPlayBackManager::instance()->GetFileByName(request, cb, user, endCb, endUser, handle, streamType);
}

int LOCALSDK_GetFileByNameRaw(void* request, PlayBackRawCallback cb, void* user, PlayBackEndCallback endCb,
                              void* endUser, void** handle) {
  return CPlayBackManager::instance()->GetFileByNameRaw(request, cb, user, endCb, endUser, handle);
}

int LOCALSDK_PlayBackByName(void* request, PlayBackRawCallback cb, void* user, PlayBackEndCallback endCb,
                            void* endUser, void** handle) {
  return CPlayBackManager::instance()->PlayBackByName(request, cb, user, endCb, endUser, handle);
}

int LOCALSDK_DownLoadFileByTime(void* query, RealPlayDataCallback cb, void* user, PlayBackEndCallback endCb,
                                void* endUser, void** handle) {
  return CPlayBackManager::instance()->DownLoadFileByTime(query, cb, user, endCb, endUser, handle);
}

int LOCALSDK_SetSeekPlayBack(void* request) {
  return CPlayBackManager::instance()->SetSeekPlayBack(request);
}

// A null handle is passed through; the manager then sends a close for worker 0 without waiting on
// any worker.
int LOCALSDK_StopPlayBack(void* handle) {
  return CPlayBackManager::instance()->StopPlayBack(handle);
}
