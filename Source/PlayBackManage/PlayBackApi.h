// The LocalSDK function layer's forms of the recorded playback operations.
//
// Unlike the control-connection functions they do not take the process-wide
// LocalSDK API lock: the playback manager serialises its own connection, and
// a close must be able to wait for a running playback callback that is
// itself opening the next file through this layer.
#pragma once

#include "PlayBackManage/PlayBackTypes.h"

/// Sets the number of playback workers: 1..32, else -1004 and nothing changes.
int LOCALSDK_SetPlayBackChannelCount(int count);
/// Open a file by name; frames go to cb (streamType 4 fixes the start-code
/// format, 2 detects it).
int LOCALSDK_GetFileByNameV2(void* request, RealPlayDataCallback cb, void* user, PlayBackEndCallback endCb,
                             void* endUser, void** handle, int streamType);
int LOCALSDK_GetFileByNameRaw(void* request, PlayBackRawCallback cb, void* user, PlayBackEndCallback endCb,
                              void* endUser, void** handle);
int LOCALSDK_PlayBackByName(void* request, PlayBackRawCallback cb, void* user, PlayBackEndCallback endCb,
                            void* endUser, void** handle);
int LOCALSDK_DownLoadFileByTime(void* query, RealPlayDataCallback cb, void* user, PlayBackEndCallback endCb,
                                void* endUser, void** handle);
int LOCALSDK_SetSeekPlayBack(void* request);
int LOCALSDK_StopPlayBack(void* handle);
