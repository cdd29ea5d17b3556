// The LocalSDK API layer: one free function per manager operation.
//
// Every request function holds the process-wide API lock for the whole call,
// so at most one request is outstanding; a caller blocks until the answer or
// the operation's time-out. Start, Stop, the callback registrations,
// LOCALSDK_SendVoiceData and LOCALSDK_GetLiveQueueSize wait for no answer and
// take no lock here. Callbacks run on the receive thread: a request made from
// one is refused at once (only that thread could read its answer).
#pragma once

#include "LocalSDKManage/CLocalSDKManager.h"

int LOCALSDK_Start();  // once per process; returns after the handshake was answered
int LOCALSDK_Stop();   // -1003 before Start

int LOCALSDK_GetDevInfo(LOCALSDK_DEVICE_INFO_V2* out);
int LOCALSDK_StartRealPlay(int channel, int stream, RealPlayDataCallback cb, void* user,
                           RealPlayHandle* handle);
int LOCALSDK_StopRealPlay(RealPlayHandle handle, RealPlayDataCallback cb, void* user);
int LOCALSDK_GetVersion(char* buf, int size);
int LOCALSDK_GetRtspUrl(int channel, int stream, char* buf, int size);
int LOCALSDK_CatchJPGPic(int channel, void* buf, int size, int* len);

#define LOCALSDK_API_SIG_NONE(Name) int LOCALSDK_##Name();
#define LOCALSDK_API_SIG_REC(Name) int LOCALSDK_##Name(void* rec);
#define LOCALSDK_API_SIG_IN(Name) int LOCALSDK_##Name(const void* rec);
#define LOCALSDK_API_SIG_CH_REC(Name) int LOCALSDK_##Name(int channel, void* rec);
#define LOCALSDK_API_SIG_CH_IN(Name) int LOCALSDK_##Name(int channel, const void* rec);
#define LOCALSDK_API_SIG_REC_V1(Name) int LOCALSDK_##Name(void* rec);
#define LOCALSDK_API_SIG_REC_V2(Name) int LOCALSDK_##Name(void* rec);
#define LOCALSDK_API_SIG_GENGET(Name) int LOCALSDK_##Name(int channel, void* rec);
#define LOCALSDK_API_SIG_GENGET_V2(Name) int LOCALSDK_##Name(int channel, void* rec);
#define LOCALSDK_API_SIG_GENSET(Name) int LOCALSDK_##Name(int channel, const void* rec);
#define LOCALSDK_API_SIG_GENSET_V2(Name) int LOCALSDK_##Name(int channel, const void* rec);
#define LOCALSDK_API_SIG_MANUAL(Name)
#define LOCALSDK_OP(Name, Sig, ...) LOCALSDK_API_##Sig(Name)
#include "LocalSDKManage/LocalSdkOps.def"
#undef LOCALSDK_OP

int LOCALSDK_SendSMS(const void* data, int len);
int LOCALSDK_SetOSDDotMatrixV2(int channel, const void* data, int len);
int LOCALSDK_SetPTZConfigData(int channel, const void* data, int len);
int LOCALSDK_SetTimeSyn(const void* entries, int count);
int LOCALSDK_GetCamName(int channel, char* buf, int size);
int LOCALSDK_SerialRead(int msgId, void* buf, int maxLen);
int LOCALSDK_RS485Read(void* buf, int maxLen);
int LOCALSDK_RS232Read(void* buf, int maxLen);
int LOCALSDK_SerialWrite(int msgId, const void* data, int len);
int LOCALSDK_RS485Write(const void* data, int len);
int LOCALSDK_RS232Write(const void* data, int len);
int LOCALSDK_RS485CommStart(LocalSdkSerialDataCallback fn);
int LOCALSDK_RS485CommStop();
int LOCALSDK_RS232CommStart(LocalSdkSerialDataCallback fn);
int LOCALSDK_RS232CommStop();
int LOCALSDK_GPSCommStart(LocalSdkSerialDataCallback fn);
int LOCALSDK_GPSCommStop();
int LOCALSDK_VoiceCommStart(LocalSdkVoiceDataCallback fn, void* user);
int LOCALSDK_VoiceCommStop();
int LOCALSDK_SendVoiceData(const void* data, int len);
int LOCALSDK_GetFrameIndexsByName(const void* rec200, const char* name);
int LOCALSDK_FindFile(const void* cond72, LOCALSDK_LIST* list, int waitSeconds);
int LOCALSDK_FindFileV2(void* cond92, LOCALSDK_LIST* list, int waitSeconds);
int LOCALSDK_GetPreRecordStar(const void* rec8, LocalSdkPreRecordCallback fn);

int LOCALSDK_SetNotify1005Callback(LocalSdkNotify1005Callback fn, void* user);
int LOCALSDK_SetNotify1105Callback(LocalSdkNotify1105Callback fn, void* user);
int LOCALSDK_SetDevQueryCallback(LocalSdkDevQueryCallback fn, void* user);
int LOCALSDK_SetUpgradeCallback(LocalSdkUpgradeCallback fn, void* user);
int LOCALSDK_SetNotify2506Callback(LocalSdkNotify2506Callback fn);
int LOCALSDK_GetLiveQueueSize();
