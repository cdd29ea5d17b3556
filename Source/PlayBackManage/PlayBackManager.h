// Recorded playback over the device's playback connection "<dir>/.localsdkplayback".
//
// Callers (playback sessions, through the LocalSDK function layer) open a
// file on one of up to 64 workers, seek and close; the "PlayBack" thread only
// reads the connection, completes the pending request and queues file data
// on the worker named by the message's Channel; each worker cuts the data
// into frames, calls its playback's callbacks and acknowledges every data
// message, so the device sends the next one only after the callbacks ran.
//
// The connection is a CLocalSdkLink: requests and acknowledgements come from
// many threads and each stays contiguous under the link's lock; a sender that
// finds the connection broken retires it to the "PlayBack" thread and sends
// once more on a fresh one. The pending request and its wait are the answer
// slot's (one request at a time, under m_RequestLock).
//
// Concurrency:
// - m_RequestLock serialises requests (one answer slot) and changes of the
//   worker table. It is never held while waiting for a callback, so a
//   callback may open the next file while another thread closes its own.
// - m_WorkersLock guards the worker table for the "PlayBack" thread.
// Lock order: m_RequestLock, then m_WorkersLock or a worker's lock, then the
// link's lock; the answer slot's lock alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Infra/Thread.h"
#include "LocalSDKManage/LocalSdkAnswerSlot.h"
#include "LocalSDKManage/LocalSdkLink.h"
#include "LocalSDKManage/LocalSdkReassembler.h"
#include "PlayBackManage/PlayBackThread.h"
#include "PlayBackManage/PlayBackTypes.h"

struct PlayBackOpenKind;

class CPlayBackManager : public CThread,
                         public IPlayBackSink,
                         private IPlayBackLink,
                         private ILocalSdkMessageSink {
 public:
  static constexpr int kMaxWorkers = 64;
  static constexpr int kAnswerTimeoutMs = 20000;

  /// The process-wide manager on the build's device directory; created on
  /// first use and never destroyed.
  static CPlayBackManager* instance();

  /// Tests make their own managers on a temporary directory.
  explicit CPlayBackManager(const std::string& deviceDir);
  ~CPlayBackManager() override;

  /// Where the device application's sockets live (before the first request).
  void SetDeviceDir(const std::string& deviceDir);
  /// How long a request waits for its answer (tests shorten it).
  void SetAnswerTimeout(int ms);

  /// Makes count workers (0..64; more are clamped) and starts the "PlayBack"
  /// thread: 1, or -1 when the thread did not start. 0 stops everything.
  int Start(int count) override;
  /// Stops the thread and deletes every worker. Always 1. Must not be called
  /// from a playback callback.
  int Stop() override;

  /// Makes the singleton the LocalSDK manager's playback sink (stopped with
  /// it). Called once at start-up, before the LocalSDK client starts.
  static void BindToLocalSdk();

  /// Opens the file named by the 200-byte record on the first idle worker;
  /// frames go to frameCb. Word 0 of the record receives the worker index.
  /// 0 (with *handle set) or the device's code; -1004 null argument, -1003 no
  /// workers, -1007 every worker busy, -1005 no answer in time.
  int GetFileByName(void* request, RealPlayDataCallback frameCb, void* user, PlayBackEndCallback endCb,
                    void* endUser, void** handle, int streamType);
  /// The same with each frame's raw payload and the parser detecting the format.
  int GetFileByNameRaw(void* request, PlayBackRawCallback rawCb, void* user, PlayBackEndCallback endCb,
                       void* endUser, void** handle);
  /// Plays a file by name (request 1030); raw payloads as above.
  int PlayBackByName(void* request, PlayBackRawCallback rawCb, void* user, PlayBackEndCallback endCb,
                     void* endUser, void** handle);
  /// Downloads by time with the 72-byte search query; word 0 of the query
  /// receives the worker index.
  int DownLoadFileByTime(void* query, RealPlayDataCallback downloadCb, void* user, PlayBackEndCallback endCb,
                         void* endUser, void** handle);
  /// Seeks the playback named by word 0 of the 200-byte record. -1004 also
  /// for a worker index outside the workers.
  int SetSeekPlayBack(void* request);
  /// Closes a playback. Returns once no callback of it runs or can start
  /// (at once when called from its own callback). -1006 unknown handle,
  /// -1010 nothing open on it; a null handle closes worker 0 on the device
  /// side only.
  int StopPlayBack(void* handle);

  int GetWorkerCount() const { return m_WorkerCount.load(); }
  /// Tests only: data messages waiting on a worker, whether a close of its
  /// playback has begun (no callback of it can start any more), and whether
  /// it can be taken by the next open.
  size_t QueuedForTest(int worker);
  bool ClosingForTest(int worker);
  bool IdleForTest(int worker);
  std::string SocketPath();

 protected:
  void ThreadProc() override;

 private:
  // One of the four ways to open (PlayBackManager.cpp) and the caller's callbacks.
  struct OpenCall {
    const PlayBackOpenKind& kind;
    RealPlayDataCallback frameCb;  // frames or download
    PlayBackRawCallback rawCb;
    void* user;
    PlayBackEndCallback endCb;
    void* endUser;
    int streamType;
  };

  int Open(const OpenCall& call, void* record, void** handle);
  // Sends msg and waits for its answer. False when nothing could be sent or
  // no answer came in time; *result is the answer's Result.
  bool Request(uint16_t msgId, const std::vector<uint8_t>& msg, int* result);
  uint32_t NextSequence(int index);
  void DeleteWorkers(int from);

  // IPlayBackLink: called on worker threads.
  void SendAck(uint8_t channel, uint16_t dataId, bool endOfFile) override;
  // ILocalSdkMessageSink: called on the "PlayBack" thread.
  void OnMessage(const LocalSdkHeader& head, const uint8_t* msg, size_t len) override;
  void OnAnswer(const LocalSdkHeader& head);
  void OnData(const LocalSdkHeader& head, const uint8_t* msg, size_t len);

  std::mutex m_RequestLock;

  std::atomic<bool> m_Quit;
  std::vector<uint8_t> m_RxBuf;  // reassembly buffer of the link
  CLocalSdkReceiveLoop m_Loop;   // the "PlayBack" thread's wait
  CLocalSdkLink m_Link;
  CLocalSdkAnswerSlot m_Answer;  // the pending request, completed by the "PlayBack" thread
  std::atomic<int> m_AnswerTimeoutMs;

  std::atomic<uint32_t> m_Seq[kMaxWorkers];
  std::atomic<int> m_WorkerCount;
  std::mutex m_WorkersLock;
  std::unique_ptr<CPlayBackThread> m_Workers[kMaxWorkers];  // changed under m_RequestLock and m_WorkersLock
};
