// Callback types of the recorded playback manager.
#pragma once

#include "LocalSDKManage/MediaSinks.h"
#include "media/H264FrameInfo.h"

// Raw payload of each frame (handle, payload, payload length, user).
typedef int (*PlayBackRawCallback)(void* handle, const char* data, int len, void* user);
// Once, at the end of the file (handle, endUser).
typedef int (*PlayBackEndCallback)(void* handle, void* endUser);
// Frame records use RealPlayDataCallback; its handle argument is the playback
// handle (the void* of GetFileByName) converted to the pointer-sized integer.
