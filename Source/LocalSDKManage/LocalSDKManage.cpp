/*
 * Exposes the manager's operations as free LOCALSDK_ functions. Each request wrapper goes through
 * LOCALSDK_LOCKED, which refuses a call made on the manager's receive thread and otherwise holds
 * the process-wide g_ApiLock across the manager call, so requests run one at a time. Most wrappers
 * are generated by expanding each row of LocalSdkOps.def with a shape chosen by its signature
 * kind; the others are written out. Start, Stop, the callback registrations, SendVoiceData and
 * GetLiveQueueSize skip both the lock and the thread check.
 */
#include "LocalSDKManage/LocalSDKManage.h"

#include <atomic>
#include <cstdio>

#include "Infra/Mutex.h"

namespace {

// Created at program initialisation, before any thread exists.
CMutex g_ApiLock;
// Guards against a second start. exchange returns the old value, so only the first caller starts
// the manager.
std::atomic<bool> g_Started{false};

CLocalSDKManager& Manager() {
  return *CLocalSDKManager::instance();
}

// A device callback runs on the receive thread: a request made there would
// wait for an answer only that thread can read (and for the API lock, which a
// caller may hold while it waits on the same thread). Refused at once.
int RefusedInCallback() {
  // The caller returns this at once, before any lock is taken, so the receive thread never waits
  // on g_ApiLock.
  puts("LocalSDK: a device callback cannot make a request; it is refused");
  return LOCALSDK_ERR_NOT_STARTED;
}

}  // namespace

// The guard lives until the function returns, so the lock covers the whole manager call, including
// its wait for the answer. The thread check comes first so that a callback neither blocks on the
// lock nor queues a request.
#define LOCALSDK_LOCKED(call)                                  \
  if (Manager().OnReceiveThread()) return RefusedInCallback(); \
  CGuard guard(g_ApiLock);                                     \
  return Manager().call

int LOCALSDK_Start() {
  // Returns 0 whether or not this call started the manager.
  if (!g_Started.exchange(true)) Manager().Start();
  return 0;
}

int LOCALSDK_Stop() {
  if (!g_Started) return LOCALSDK_ERR_NOT_STARTED;
  Manager().Stop();
  // The flag is cleared only after the manager has stopped, so a Start arriving in between sees
  // true and does nothing.
  g_Started = false;
  return 0;
}

int LOCALSDK_GetDevInfo(LOCALSDK_DEVICE_INFO_V2* out) {
  LOCALSDK_LOCKED(GetDevInfo(out));
}
int LOCALSDK_StartRealPlay(int channel, int stream, RealPlayDataCallback cb, void* user,
                           RealPlayHandle* handle) {
  LOCALSDK_LOCKED(StartRealPlay(channel, stream, cb, user, handle));
}
int LOCALSDK_StopRealPlay(RealPlayHandle handle, RealPlayDataCallback cb, void* user) {
  LOCALSDK_LOCKED(StopRealPlay(handle, cb, user));
}
int LOCALSDK_GetVersion(char* buf, int size) {
  LOCALSDK_LOCKED(GetVersion(buf, size));
}
int LOCALSDK_GetRtspUrl(int channel, int stream, char* buf, int size) {
  LOCALSDK_LOCKED(GetRtspUrl(channel, stream, buf, size));
}
int LOCALSDK_CatchJPGPic(int channel, void* buf, int size, int* len) {
  LOCALSDK_LOCKED(CatchJPGPic(channel, buf, size, len));
}

// One wrapper shape per signature kind: the row's name is pasted onto LOCALSDK_ and forwarded to
// the manager method of the same name.
#define LOCALSDK_APIDEF_SIG_NONE(Name) \
  int LOCALSDK_##Name() {              \
    LOCALSDK_LOCKED(Name());           \
  }
#define LOCALSDK_APIDEF_SIG_REC(Name) \
  int LOCALSDK_##Name(void* rec) {    \
    LOCALSDK_LOCKED(Name(rec));       \
  }
#define LOCALSDK_APIDEF_SIG_IN(Name)     \
  int LOCALSDK_##Name(const void* rec) { \
    LOCALSDK_LOCKED(Name(rec));          \
  }
#define LOCALSDK_APIDEF_SIG_CH_REC(Name)        \
  int LOCALSDK_##Name(int channel, void* rec) { \
    LOCALSDK_LOCKED(Name(channel, rec));        \
  }
#define LOCALSDK_APIDEF_SIG_CH_IN(Name)               \
  int LOCALSDK_##Name(int channel, const void* rec) { \
    LOCALSDK_LOCKED(Name(channel, rec));              \
  }
// The versioned and generic kinds reuse the plain record and channel-record shapes.
#define LOCALSDK_APIDEF_SIG_REC_V1(Name) LOCALSDK_APIDEF_SIG_REC(Name)
#define LOCALSDK_APIDEF_SIG_REC_V2(Name) LOCALSDK_APIDEF_SIG_REC(Name)
#define LOCALSDK_APIDEF_SIG_GENGET(Name) LOCALSDK_APIDEF_SIG_CH_REC(Name)
#define LOCALSDK_APIDEF_SIG_GENGET_V2(Name) LOCALSDK_APIDEF_SIG_CH_REC(Name)
#define LOCALSDK_APIDEF_SIG_GENSET(Name) LOCALSDK_APIDEF_SIG_CH_IN(Name)
#define LOCALSDK_APIDEF_SIG_GENSET_V2(Name) LOCALSDK_APIDEF_SIG_CH_IN(Name)
// MANUAL rows expand to nothing, so their wrappers must be written by hand.
#define LOCALSDK_APIDEF_SIG_MANUAL(Name)
// Each row of the .def file picks its shape by its second field; the remaining fields are ignored
// here.
#define LOCALSDK_OP(Name, Sig, ...) LOCALSDK_APIDEF_##Sig(Name)
#include "LocalSDKManage/LocalSdkOps.def"
#undef LOCALSDK_OP

int LOCALSDK_SendSMS(const void* data, int len) {
  LOCALSDK_LOCKED(SendSMS(data, len));
}
int LOCALSDK_SetOSDDotMatrixV2(int channel, const void* data, int len) {
  LOCALSDK_LOCKED(SetOSDDotMatrixV2(channel, data, len));
}
int LOCALSDK_SetPTZConfigData(int channel, const void* data, int len) {
  LOCALSDK_LOCKED(SetPTZConfigData(channel, data, len));
}
int LOCALSDK_SetTimeSyn(const void* entries, int count) {
  LOCALSDK_LOCKED(SetTimeSyn(entries, count));
}
int LOCALSDK_GetCamName(int channel, char* buf, int size) {
  LOCALSDK_LOCKED(GetCamName(channel, buf, size));
}
int LOCALSDK_SerialRead(int msgId, void* buf, int maxLen) {
  LOCALSDK_LOCKED(SerialRead(msgId, buf, maxLen));
}
int LOCALSDK_RS485Read(void* buf, int maxLen) {
  LOCALSDK_LOCKED(RS485Read(buf, maxLen));
}
int LOCALSDK_RS232Read(void* buf, int maxLen) {
  LOCALSDK_LOCKED(RS232Read(buf, maxLen));
}
int LOCALSDK_SerialWrite(int msgId, const void* data, int len) {
  LOCALSDK_LOCKED(SerialWrite(msgId, data, len));
}
int LOCALSDK_RS485Write(const void* data, int len) {
  LOCALSDK_LOCKED(RS485Write(data, len));
}
int LOCALSDK_RS232Write(const void* data, int len) {
  LOCALSDK_LOCKED(RS232Write(data, len));
}
int LOCALSDK_RS485CommStart(LocalSdkSerialDataCallback fn) {
  LOCALSDK_LOCKED(RS485CommStart(fn));
}
int LOCALSDK_RS485CommStop() {
  LOCALSDK_LOCKED(RS485CommStop());
}
int LOCALSDK_RS232CommStart(LocalSdkSerialDataCallback fn) {
  LOCALSDK_LOCKED(RS232CommStart(fn));
}
int LOCALSDK_RS232CommStop() {
  LOCALSDK_LOCKED(RS232CommStop());
}
int LOCALSDK_GPSCommStart(LocalSdkSerialDataCallback fn) {
  LOCALSDK_LOCKED(GPSCommStart(fn));
}
int LOCALSDK_GPSCommStop() {
  LOCALSDK_LOCKED(GPSCommStop());
}
int LOCALSDK_VoiceCommStart(LocalSdkVoiceDataCallback fn, void* user) {
  LOCALSDK_LOCKED(VoiceCommStart(fn, user));
}
int LOCALSDK_VoiceCommStop() {
  LOCALSDK_LOCKED(VoiceCommStop());
}
int LOCALSDK_SendVoiceData(const void* data, int len) {
  // Sent without waiting for anything, so it may come from a voice callback:
  // it does not queue behind a request that waits on the receive thread.
  return Manager().SendVoiceData(data, len);
}
int LOCALSDK_GetFrameIndexsByName(const void* rec200, const char* name) {
  LOCALSDK_LOCKED(GetFrameIndexsByName(rec200, name));
}
int LOCALSDK_FindFile(const void* cond72, LOCALSDK_LIST* list, int waitSeconds) {
  LOCALSDK_LOCKED(FindFile(cond72, list, waitSeconds));
}
int LOCALSDK_FindFileV2(void* cond92, LOCALSDK_LIST* list, int waitSeconds) {
  LOCALSDK_LOCKED(FindFileV2(cond92, list, waitSeconds));
}
int LOCALSDK_GetPreRecordStar(const void* rec8, LocalSdkPreRecordCallback fn) {
  LOCALSDK_LOCKED(GetPreRecordStar(rec8, fn));
}

int LOCALSDK_SetNotify1005Callback(LocalSdkNotify1005Callback fn, void* user) {
  // Registration takes no API lock and makes no thread check, so it works from inside a callback
  // and while a request waits. Each registration function returns 0.
  Manager().SetNotify1005Callback(fn, user);
  return 0;
}
int LOCALSDK_SetNotify1105Callback(LocalSdkNotify1105Callback fn, void* user) {
  Manager().SetNotify1105Callback(fn, user);
  return 0;
}
int LOCALSDK_SetDevQueryCallback(LocalSdkDevQueryCallback fn, void* user) {
  Manager().SetDevQueryCallback(fn, user);
  return 0;
}
int LOCALSDK_SetUpgradeCallback(LocalSdkUpgradeCallback fn, void* user) {
  Manager().SetUpgradeCallback(fn, user);
  return 0;
}
int LOCALSDK_SetNotify2506Callback(LocalSdkNotify2506Callback fn) {
  Manager().SetNotify2506Callback(fn);
  return 0;
}
int LOCALSDK_GetLiveQueueSize() {
  // Read without the lock, so it never waits behind an outstanding request.
  return Manager().GetLiveQueueSize();
}
