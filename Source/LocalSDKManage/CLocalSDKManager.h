// The LocalSDK client: connections to the device application, the receive
// thread "LocalSDK", message dispatch and the request/response cycle.
//
// Threads: callers (serialised by the API layer's lock; at most one request is
// outstanding) and the receive thread, which runs every handler and callback.
// A waiting request names the one answer id that completes it (the answer
// slot); any other answer is dropped without touching the caller's record or
// ending its wait. How an answer fills a record is LocalSdkAnswerShape's.
// Callbacks into user code run on the receive thread with no manager lock
// held (see LocalSdkCallbackSlot.h); a request made from one is refused, since
// only that thread reads answers.
//
// The connections are CLocalSdkLinks: the control connection (every request,
// answer and notification) and one per channel for its live media. The
// receive thread waits over all of them at once (CLocalSdkReceiveLoop). The
// file holds the coordination: start, stop, the receive loop, the request
// cycle and the live restart; the handlers live in CLocalSDKManagerHandlers.cpp,
// the catalogue's rows in CLocalSDKManagerCatalogue.cpp, the operations with
// logic of their own in CLocalSDKManagerOps.cpp.
//
// Lock order: m_LifeLock, m_ReqLock, then the answer slot's lock or the
// control link's lock (never both); m_PreRecordLock may be taken under the
// answer slot's lock (a 2508 answer registers the pre-record function); every
// other lock is a leaf. Where they sit among other modules' locks: DESIGN.md.
// m_LifeLock: Start and Stop; Stop from another thread ends a pending handshake.
// m_ReqLock: one request cycle at a time (API callers, the live restart
//   worker and each round of the start handshake); never held around a call
//   into the live stream manager.
// The control link's lock keeps replies sent by the receive thread from
// interleaving with a request, and numbers every message in wire order.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Infra/Mutex.h"
#include "Infra/OSEvent.h"
#include "Infra/Thread.h"
#include "LocalSDKManage/LiveRestart.h"
#include "LocalSDKManage/LocalSdkAnswerSlot.h"
#include "LocalSDKManage/LocalSdkCallbackSlot.h"
#include "LocalSDKManage/LocalSdkDeviceInfo.h"
#include "LocalSDKManage/LocalSdkDispatch.h"
#include "LocalSDKManage/LocalSdkLink.h"
#include "LocalSDKManage/LocalSdkOps.h"
#include "LocalSDKManage/LocalSdkRecords.h"
#include "LocalSDKManage/MediaSinks.h"

constexpr int LOCALSDK_MAX_CHANNELS = 64;

// Callback types of the device-initiated messages.
typedef void (*LocalSdkNotify1005Callback)(const void* record44, void* user);
typedef void (*LocalSdkNotify1105Callback)(int value, void* user);
// Fills text (size bytes); returns >= 0 to answer with the text, < 0 for an empty answer.
typedef int (*LocalSdkDevQueryCallback)(char* text, int size, void* user);
typedef void (*LocalSdkUpgradeCallback)(int progress, void* user);
typedef void (*LocalSdkSerialDataCallback)(const void* data, int len, int channel);
typedef void (*LocalSdkNotify2506Callback)(const void* data, int len);
typedef void (*LocalSdkVoiceDataCallback)(int channel, const void* data, int len, void* user);
typedef int (*LocalSdkPreRecordCallback)(H264_FRAME_INFO* frame);

class CLocalSDKManager : public CThread {
 public:
  // The process-wide manager; created on first use (first use is at start-up).
  static CLocalSDKManager* instance();

  CLocalSDKManager();
  ~CLocalSDKManager() override;

  // Configuration, before Start. Socket paths and the snapshot file live in dir.
  void SetDeviceDir(const std::string& dir);
  // Caps every wait (tests); 0 restores the described waits.
  void SetWaitLimit(int ms) { m_WaitLimit = ms; }

  int Start();  // 1 started, 0 failed; returns after the handshake is answered
  int Stop();   // always 1

  // Operations with logic of their own.
  int GetDevInfo(LOCALSDK_DEVICE_INFO_V2* out);
  int StartRealPlay(int channel, int stream, RealPlayDataCallback cb, void* user, RealPlayHandle* handle);
  int StopRealPlay(RealPlayHandle handle, RealPlayDataCallback cb, void* user);
  int GetVersion(char* buf, int size);
  int GetRtspUrl(int channel, int stream, char* buf, int size);
  int CatchJPGPic(int channel, void* buf, int size, int* len);

  // The catalogue's plain operations, one per row.
#define LOCALSDK_DECL_SIG_NONE(Name) int Name();
#define LOCALSDK_DECL_SIG_REC(Name) int Name(void* rec);
#define LOCALSDK_DECL_SIG_IN(Name) int Name(const void* rec);
#define LOCALSDK_DECL_SIG_CH_REC(Name) int Name(int channel, void* rec);
#define LOCALSDK_DECL_SIG_CH_IN(Name) int Name(int channel, const void* rec);
#define LOCALSDK_DECL_SIG_REC_V1(Name) int Name(void* rec);
#define LOCALSDK_DECL_SIG_REC_V2(Name) int Name(void* rec);
#define LOCALSDK_DECL_SIG_GENGET(Name) int Name(int channel, void* rec);
#define LOCALSDK_DECL_SIG_GENGET_V2(Name) int Name(int channel, void* rec);
#define LOCALSDK_DECL_SIG_GENSET(Name) int Name(int channel, const void* rec);
#define LOCALSDK_DECL_SIG_GENSET_V2(Name) int Name(int channel, const void* rec);
#define LOCALSDK_DECL_SIG_MANUAL(Name)
#define LOCALSDK_OP(Name, Sig, ...) LOCALSDK_DECL_##Sig(Name)
#include "LocalSDKManage/LocalSdkOps.def"
#undef LOCALSDK_OP

  // Hand-written rows.
  int SendSMS(const void* data, int len);  // 1024-byte record followed by the text
  int SetOSDDotMatrixV2(int channel, const void* data, int len);
  int SetPTZConfigData(int channel, const void* data, int len);
  int SetTimeSyn(const void* entries, int count);
  int GetCamName(int channel, char* buf, int size);
  int SerialRead(int msgId, void* buf, int maxLen);
  int RS485Read(void* buf, int maxLen);
  int RS232Read(void* buf, int maxLen);
  int SerialWrite(int msgId, const void* data, int len);
  int RS485Write(const void* data, int len);
  int RS232Write(const void* data, int len);
  int RS485CommStart(LocalSdkSerialDataCallback fn);
  int RS485CommStop();
  int RS232CommStart(LocalSdkSerialDataCallback fn);
  int RS232CommStop();
  int GPSCommStart(LocalSdkSerialDataCallback fn);
  int GPSCommStop();
  int VoiceCommStart(LocalSdkVoiceDataCallback fn, void* user);
  int VoiceCommStop();
  int SendVoiceData(const void* data, int len);
  int GetFrameIndexsByName(const void* rec200, const char* name);
  int FindFile(const void* cond72, LOCALSDK_LIST* list, int waitSeconds);
  int FindFileV2(void* cond92, LOCALSDK_LIST* list, int waitSeconds);
  int GetPreRecordStar(const void* rec8, LocalSdkPreRecordCallback fn);

  // Callback registration.
  void SetNotify1005Callback(LocalSdkNotify1005Callback fn, void* user);
  void SetNotify1105Callback(LocalSdkNotify1105Callback fn, void* user);
  void SetDevQueryCallback(LocalSdkDevQueryCallback fn, void* user);
  void SetUpgradeCallback(LocalSdkUpgradeCallback fn, void* user);
  void SetNotify2506Callback(LocalSdkNotify2506Callback fn);

  int GetLiveQueueSize();

  // The device application came back after a loss: re-open the channel
  // connections of the open live streams and send their start requests again.
  // Run by the restart worker; true when done or nothing needed it, false
  // when the device is not reachable yet (tried again a second later).
  bool RestartLiveStreams();
  bool IsReady() const {
    return m_Ready;
  }
  // What the status report shows of the device link. Any thread.
  struct Stats {
    const char* control;     // "ready" (handshake answered), "connected" or "down"
    uint64_t requests;       // requests sent on the control connection
    uint64_t timeouts;       // of those, the ones whose answer never came
    uint64_t controlLosses;  // the control connection lost: the application went away
  };
  Stats GetStats() const;
  // Device callbacks run on the receive thread; a request made there could
  // never see its answer, so it is refused at once.
  bool OnReceiveThread() const;

 protected:
  void ThreadProc() override;

 private:
  using Handler = void (CLocalSDKManager::*)(int channel, const LocalSdkHeader& head, const uint8_t* payload);
  struct ConnectionSink;

  // Generic request shapes.
  int Execute(const SdkOp& op, int channel, const void* in, void* out, int useV2 = -1);
  int ExecuteGenGet(const SdkOp& op, int channel, void* rec, bool useV2);
  int ExecuteGenSet(const SdkOp& op, int channel, const void* rec, bool useV2);
  int CheckChannel(LocalSdkChan rule, int channel) const;
  // The request/response cycle: slot set, send, wait, slot cleared. waitMs 0 sends only.
  int Request(const SdkOp& op, uint8_t channel, uint8_t stream, const void* payload, size_t len, void* rspBuf,
              size_t rspCap, int useV2, int waitMs);
  int RequestLocked(const SdkOp& op, uint8_t channel, uint8_t stream, const void* payload, size_t len,
                    void* rspBuf, size_t rspCap, int useV2, int waitMs);
  int EffectiveWait(int waitMs) const;
  // Hands an answer to the waiting request when it is the awaited one.
  void Answer(LocalSdkHandler handler, const LocalSdkHeader& head, const uint8_t* payload);

  // Connections.
  static constexpr int kLinkCount = LOCALSDK_MAX_CHANNELS + 1;  // control, then the channels
  CLocalSdkLink& Control() {
    return *m_Links[0];
  }
  CLocalSdkLink& Channel(int channel) {
    return *m_Links[1 + channel];
  }
  int ReadSerial(const SdkOp& op, uint16_t msgId, void* buf, int maxLen);
  int WriteSerial(const SdkOp& op, uint16_t msgId, const void* data, int len);
  int SetSerialCallback(CLocalSdkCallbackSlot<LocalSdkSerialDataCallback>& slot,
                        LocalSdkSerialDataCallback fn, const SdkOp& op);
  int FindFiles(const SdkOp& op, const void* cond, size_t condLen, LOCALSDK_LIST* list, int waitSeconds);
  // Sends on the control connection, opening it when closed.
  bool SendMessage(uint16_t msgId, uint8_t channel, uint8_t stream, const void* payload, size_t len);
  void CloseAll();
  // Opens a channel's live connection when it is closed.
  bool EnsureChannel(int channel);
  // A connection the device application dropped (receive thread).
  void NoteLoss(int index);
  void Dispatch(int channel, const LocalSdkHeader& head, const uint8_t* msg);

  // Handlers (receive thread).
  void cbCommon(int channel, const LocalSdkHeader& head, const uint8_t* payload);
  void cbLiveData(int channel, const LocalSdkHeader& head, const uint8_t* payload);
  void cbRecordList(int channel, const LocalSdkHeader& head, const uint8_t* payload);
  void cbRecordCount(int channel, const LocalSdkHeader& head, const uint8_t* payload);
  void cbSerial(int channel, const LocalSdkHeader& head, const uint8_t* payload);
  void cbUpgrade(int channel, const LocalSdkHeader& head, const uint8_t* payload);
  void cbSnapDone(int channel, const LocalSdkHeader& head, const uint8_t* payload);
  void cbVoice(int channel, const LocalSdkHeader& head, const uint8_t* payload);
  void cbNotify2506(int channel, const LocalSdkHeader& head, const uint8_t* payload);
  void cbPreRecord(int channel, const LocalSdkHeader& head, const uint8_t* payload);
  void DevQuery();

  // Immutable after Start.
  std::string m_DeviceDir;
  std::atomic<int> m_WaitLimit{0};
  std::map<uint16_t, Handler> m_Handlers;

  // The receive thread's wait, then the connections: link 0 is the control
  // connection, link 1 + N channel N's. All 65 reassembly buffers of 64 KiB
  // are one calloc'd block, so pages of channels never used cost no resident
  // memory.
  CLocalSdkReceiveLoop m_Loop;
  std::unique_ptr<uint8_t, void (*)(void*)> m_Block;
  std::unique_ptr<CLocalSdkLink> m_Links[kLinkCount];
  CLocalSdkLink* m_Watched[kLinkCount];
  CMutex m_LifeLock;  // Start and Stop
  CMutex m_ReqLock;
  std::atomic<uint32_t> m_Seq{0};
  std::atomic<uint64_t> m_RequestsSent{0};
  std::atomic<uint64_t> m_Timeouts{0};
  std::atomic<uint64_t> m_ControlLosses{0};
  // Connections the device application dropped while live streams may be
  // open: the control connection, and a bit per channel.
  std::atomic<bool> m_CtrlLost{false};
  std::atomic<uint64_t> m_ChanLost{0};
  std::unique_ptr<CLiveRestart> m_Restart;
  std::atomic<bool> m_Ready{false};
  std::atomic<bool> m_Stopping{false};
  std::atomic<bool> m_Started{false};

  CLocalSdkAnswerSlot m_Answer;

  // Callers only (serialised by the API layer).
  LOCALSDK_DEVICE_INFO_V2 m_DevInfo;
  bool m_LiveStarted = false;

  // Callback slots: copied under their locks, called outside them.
  CLocalSdkCallbackSlot<LocalSdkNotify1005Callback> m_Notify1005;
  CLocalSdkCallbackSlot<LocalSdkNotify1105Callback> m_Notify1105;
  CLocalSdkCallbackSlot<LocalSdkDevQueryCallback> m_DevQuery;
  CLocalSdkCallbackSlot<LocalSdkUpgradeCallback> m_Upgrade;
  CLocalSdkCallbackSlot<LocalSdkVoiceDataCallback> m_Voice;
  CLocalSdkCallbackSlot<LocalSdkSerialDataCallback> m_RS485;
  CLocalSdkCallbackSlot<LocalSdkSerialDataCallback> m_RS232;
  CLocalSdkCallbackSlot<LocalSdkSerialDataCallback> m_GPS;
  CLocalSdkCallbackSlot<LocalSdkNotify2506Callback> m_2506;
  // The pre-record function takes effect when the device accepts the start
  // (its 2508 answer), in order with the data that follows it; the parser is
  // fed on the receive thread only (and replaced by Start and Stop while that
  // thread is not running).
  CMutex m_PreRecordLock;
  LocalSdkPreRecordCallback m_PreRecord = nullptr;
  LocalSdkPreRecordCallback m_PreRecordOffered = nullptr;  // with the pending 2507
  std::unique_ptr<IPreRecordParser> m_PreRecordParser;
};
