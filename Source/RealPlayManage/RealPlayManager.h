// Live stream hub between the LocalSDK receive thread and the camera sessions.
//
// The receive thread hands every live-data message (id 1014) to
// InsertDataToQueue; the "RealPlay" thread cuts each (channel, stream) byte
// stream into frames with its own parser and calls the callbacks registered
// for it. With delivery on arrival (the agent's setting) the receive thread
// cuts and delivers a message itself while nothing is queued, which spares a
// thread hand-off per message; once a delivery is slow (a consumer waiting
// for its connection) messages are queued for the "RealPlay" thread until it
// has caught up, so the receive thread is never held by a slow consumer for
// more than one message. The bookkeeping also tells the LocalSDK manager when the device has
// to start (first consumer) or stop (last consumer) sending a stream.
//
// A message dropped because the queue is full leaves a hole in the byte stream
// of its (channel, stream): the parser would join what it held to whatever
// comes next, and inter frames would follow frames that never arrived. So the
// next message of that pair that gets through carries a mark, and whoever
// delivers it first does what RestartStream does (parser to detection, every
// consumer waits for the next I-frame). The messages queued before the hole
// are still whole and are delivered as they are; other pairs see nothing.
//
// Lock order: m_DeliverLock, then m_QueueLock or m_StreamsLock (never both);
// m_StreamsLock before a record's lock; m_QueueLock is a leaf. The
// delivering thread (the receive thread on arrival, or "RealPlay") calls the
// callbacks with m_DeliverLock, m_StreamsLock and the record's lock held, so a
// callback must not start or stop live streams nor make a LocalSDK request.
// Where these locks sit among other modules' locks: DESIGN.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"
#include "Infra/Thread.h"
#include "LocalSDKManage/MediaSinks.h"
#include "media/H264FrameInfo.h"

class CAutoBuffer;
class H264StreamParser;

struct RealPlayCallback {
  RealPlayDataCallback fn;  // null entries are kept but never called
  void* user;
  bool started;  // set with the first frame delivered (always an I-frame)
};

// One open (channel, stream); identified towards consumers by its slot handle.
struct RealPlayStream {
  RealPlayStream(int ch, int st) : channel(ch), stream(st) {}
  int channel;
  int stream;
  std::list<RealPlayCallback> callbacks;  // registration order
  CMutex lock;                            // guards callbacks
};

// Live-stream handles are slot ids + 1 (1..128), carried in the pointer-sized
// RealPlayHandle; REALPLAY_NO_HANDLE (-1) means no stream and 0 is never valid.
class CRealPlayManager : public CThread, public ILiveStreamSink {
 public:
  // 64 channels with a main (0) and a sub (1) stream each.
  static constexpr int kMaxChannels = 64;
  static constexpr int kSlots = kMaxChannels * 2;
  // More waiting messages than this and the newest is dropped.
  static constexpr int kQueueLimit = 1600;
  // ... or when the waiting messages would hold more bytes than this: a
  // consumer that stops reading must not grow the process (1601 messages of
  // 64 KiB would be 100 MiB).
  static constexpr size_t kQueueByteLimit = 2u * 1024u * 1024u;
  // Longest sleep of the idle "RealPlay" thread; new data and Stop wake it at
  // once, so the bound only matters if a wake-up were ever lost.
  static constexpr uint32_t kIdleWaitMs = 1000;

  /// The process-wide manager, created on first use (at start-up, before
  /// other threads use it) and never destroyed.
  static CRealPlayManager* instance();

  /// Tests make their own managers; the agent uses instance().
  CRealPlayManager();
  ~CRealPlayManager() override;

  /// Slot of (channel, stream), or -1 when the pair has no slot (channel
  /// outside 0..63, stream other than 0 or 1).
  static int SlotOf(int channel, int stream);

  /// Creates the parsers of the first channelCount channels (at most 64) and
  /// starts the "RealPlay" thread (once). False when the thread did not start.
  bool Start(int channelCount) override;
  /// Stops the thread and discards every record, queued message and parser.
  /// Always true.
  bool Stop() override;

  /// Attaches to an already open (channel, stream). False when none is open
  /// or the pair has no slot; *handle is set only on success.
  bool AddCallback(int channel, int stream, RealPlayDataCallback fn, void* user,
                   RealPlayHandle* handle) override;
  /// Opens the (channel, stream) record with its first consumer (or attaches
  /// when it is open already) and opens the slot's arrival gate. False (and
  /// *handle = -1) only for a pair without a slot.
  bool AddStream(int channel, int stream, RealPlayDataCallback fn, void* user,
                 RealPlayHandle* handle) override;
  /// Detaches the first entry with this fn and user. -1004 for an unknown
  /// handle; 2 while consumers remain; 1 when the last one left (the caller
  /// must stop the device stream of *channel, *stream).
  int RemoveCallback(RealPlayHandle handle, RealPlayDataCallback fn, void* user, int* channel,
                     int* stream) override;

  /// Delivers or queues one live-data message (20-byte LocalSDK header +
  /// payload). Called on the LocalSDK receive thread; a queued message is
  /// copied, so msg need not outlive the call.
  void InsertDataToQueue(char* msg, int len) override;
  /// See the top of this file. Off by default; BindToLocalSdk turns it on.
  void SetDeliverOnArrival(bool on) { m_DeliverOnArrival.store(on); }
  /// A delivery on arrival that took longer than this sends the following
  /// messages through the queue until the "RealPlay" thread has emptied it.
  static constexpr uint32_t kSlowDeliveryUs = 2000;

  /// Messages waiting for the "RealPlay" thread.
  int GetQueueSize() override { return m_QueueSize.load(std::memory_order_relaxed); }
  /// Bytes held by the waiting messages.
  size_t GetQueueBytes() const { return m_QueueBytes.load(std::memory_order_relaxed); }
  /// Messages dropped because the queue was full, since construction.
  uint64_t GetDroppedMessages() const { return m_Dropped.load(std::memory_order_relaxed); }

  /// The open (channel, stream) pairs, in opening order; at most max.
  int GetOpenStreams(int* channels, int* streams, int max) override;
  /// The device sends (channel, stream) afresh: the parser detects the format
  /// anew and every consumer waits for the next I-frame.
  void RestartStream(int channel, int stream) override;

  /// Makes the singleton the LocalSDK manager's live stream sink. Called once
  /// at start-up, before the LocalSDK client starts.
  static void BindToLocalSdk();

 protected:
  void ThreadProc() override;

 private:
  static RealPlayHandle HandleOfSlot(int slot) { return slot + 1; }
  static int SlotOfHandle(RealPlayHandle handle);

  // A waiting message; restart: a message of its slot was dropped before it.
  struct Queued {
    CAutoBuffer* buffer;
    bool restart;
  };

  // buffer is null when the queue is empty.
  Queued TakeFront();
  // Cuts one message (header + payload) and calls the consumers; with
  // restart, the slot's stream begins afresh with this message.
  void Deliver(const char* data, int size, bool restart);
  // Delivers on the caller's thread when nothing is queued or being
  // delivered; false when the message has to be queued instead.
  bool DeliverOnArrival(const char* msg, int len, int slot);
  // Caller holds m_StreamsLock.
  RealPlayStream* FindLocked(int channel, int stream);
  // Drops what the slot's parser held and makes every consumer wait for the
  // next I-frame. Caller holds m_StreamsLock and record->lock.
  void RestartLocked(int slot, RealPlayStream* record);
  void ClearStreams();
  void ClearQueue();

  std::list<std::unique_ptr<RealPlayStream>> m_Streams;
  CMutex m_StreamsLock;  // guards m_Streams and m_Parsers

  std::deque<Queued> m_Queue;  // buffers owned until taken
  // A message of the slot was dropped and none has got through since: the
  // next one is marked. Guarded by m_QueueLock.
  bool m_RestartPending[kSlots] = {};
  CMutex m_QueueLock;
  std::atomic<uint64_t> m_Dropped{0};
  std::atomic<int> m_QueueSize;
  std::atomic<size_t> m_QueueBytes{0};
  // Posted when the queue turns non-empty and by Stop; the thread drains the
  // whole queue after each wake-up, so a burst of messages costs one wake-up.
  CSemaphore m_QueueSignal;
  std::atomic<bool> m_Stopping{false};
  // Held from taking a message to the end of its delivery, by whichever
  // thread delivers, so messages reach the parsers in arrival order.
  std::mutex m_DeliverLock;
  std::atomic<bool> m_DeliverOnArrival{false};
  // A slow delivery happened: queue until the thread has drained the queue.
  std::atomic<bool> m_Backlog{false};

  std::unique_ptr<H264StreamParser> m_Parsers[kSlots];
  std::atomic<int> m_Active[kSlots];  // arrival gate, read without a lock
};
