// One playback worker: its queue of received data messages, its stream
// parser and the callbacks of the playback open on it, run on the worker's
// own thread "PlayBackT".
//
// States: idle -> opening (a request names this worker) -> open -> closing
// (StopPlayBack) -> idle, or open -> idle at the end of the file. Data is
// queued only while opening or open; everything still queued when a playback
// ends is discarded, so the next playback never sees the old file's bytes.
// Discarded data is still acknowledged, as delivered data is: the device
// sends nothing more on a channel until its last message was answered.
//
// Threads: the "PlayBack" receive thread queues (Enqueue); callers of the
// manager reserve, open and close; the worker thread processes. All state is
// guarded by m_Lock; callbacks run on the worker thread without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Infra/Thread.h"
#include "PlayBackManage/PlayBackTypes.h"

class H264StreamParser;

// The few things a worker needs from its manager.
class IPlayBackLink {
 public:
  virtual ~IPlayBackLink() = default;
  // Acknowledges a data message of worker `channel` (id dataId).
  virtual void SendAck(uint8_t channel, uint16_t dataId, bool endOfFile) = 0;
};

class CPlayBackThread : public CThread {
 public:
  // A well-behaved device sends the next data message only after the
  // acknowledgement; more than this many waiting means a misbehaving peer.
  static constexpr size_t kQueueLimit = 32;

  CPlayBackThread(int index, IPlayBackLink* link);
  ~CPlayBackThread() override;

  // What an open hands to the worker.
  struct Setup {
    PlayBackRawCallback rawCallback = nullptr;
    RealPlayDataCallback frameCallback = nullptr;
    RealPlayDataCallback downloadCallback = nullptr;
    void* user = nullptr;
    PlayBackEndCallback endCallback = nullptr;
    void* endUser = nullptr;
    int32_t fileRef = 0;
    std::vector<uint8_t> request;  // the 200-byte request copy
    int streamType = 2;            // parser mode: 4 start-code format, else detection
  };

  int Index() const { return m_Index; }
  // The playback handle: the address of this worker's request field.
  void* Handle() { return static_cast<void*>(&m_Request); }

  /// Idle and not inside a callback: becomes "opening" and true.
  bool TryReserve();
  /// An open that failed: back to idle.
  void CancelReserve();
  /// The device accepted: set up the playback and make sure the thread runs.
  void Open(Setup setup);

  enum class Queued { kYes, kNotOpen, kFull };
  /// Queues a copy of a data message while a playback is opening or open.
  /// kNotOpen: no playback will see it and the caller acknowledges it;
  /// kFull: the peer ignores the acknowledgements and the message is dropped.
  Queued Enqueue(const uint8_t* msg, size_t len);

  /// First half of a close: LOCALSDK_ERR_... style codes. -1010 when the
  /// worker has no request. Otherwise the playback is detached (no callback
  /// can start any more), waits until a running callback has returned (unless
  /// called from that callback) and returns 0.
  int BeginClose();
  /// Second half, after the device answered (or not): idle again.
  void EndClose();

  /// Stops the thread and waits for it (never from the worker itself).
  void Shutdown();

  bool IsBusy();
  size_t QueuedForTest();
  bool ClosingForTest();

 protected:
  void ThreadProc() override;

 private:
  enum class State { kIdle, kOpening, kOpen, kClosing };

  struct Message {
    std::vector<uint8_t> bytes;
  };
  struct Snapshot {
    Setup callbacks;
    uint32_t session = 0;
    H264StreamParser* parser = nullptr;
  };

  void Process(const Message& msg, const Snapshot& snap);
  // True while the playback of `session` is still the open one.
  bool SessionOpen(uint32_t session);
  // Caller holds m_Lock. Returns the discarded queue.
  std::deque<Message> DetachLocked();
  // Acknowledges data messages that no playback will see (without m_Lock):
  // the device sent them before it learnt of the close and waits for the
  // answer before it sends anything else on the channel.
  void AckDropped(const std::deque<Message>& dropped);

  const int m_Index;
  IPlayBackLink* const m_Link;

  std::mutex m_Lock;
  std::condition_variable m_Cond;
  State m_State = State::kIdle;
  uint32_t m_Session = 0;  // changes with every open and every detach
  bool m_Processing = false;
  std::thread::id m_ProcessingThread;
  bool m_Quit = false;
  std::deque<Message> m_Queue;
  Setup m_Setup;  // callbacks of the open playback
  // Address is the handle; non-null while a playback holds the worker.
  std::unique_ptr<uint8_t[]> m_Request;
  // Used by the worker thread while processing, replaced by Open only while
  // the worker is neither open nor processing.
  std::unique_ptr<H264StreamParser> m_Parser;
};
