#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/TcpBufferList.h"
#include "platform/VideoBacklog.h"

// Called once per received packet with its payload (L bytes, first byte the
// packet type). The pointer is valid only during the call.
typedef void (*RecvCallback)(const char* data, int32_t len, void* context);

// Non-blocking, caller-driven TCP client of every platform connection. It has
// no thread of its own: one owning thread calls Connect, Close, ProcessRead,
// ProcessWrite and WaitReady. The Send* calls and Wake are safe from any
// thread; they touch the two buffer lists and the wake-up descriptor and, with
// direct writes on, write queued packets to the socket under m_Lock.
// The receive callback runs on the owning thread inside ProcessRead and may
// itself send or Close.
//
// Owner loop that never spins:
//   int ev = tcp.WaitReady(1000);
//   if (ev & CTcpClient::kReadable) tcp.ProcessRead(0);
//   if (ev & CTcpClient::kWritable) tcp.ProcessWrite(0);
//
// Locks, outermost first: m_Lock, then m_FreeWaitLock, then one buffer
// list's mutex; the two lists' mutexes are never held together, and nothing
// is taken under one (PushIf's check reads atomics only).
// - m_Lock (the close lock) guards closing the descriptor and the packet being
//   written. Connect and Close hold it around the descriptor, HasPendingSend
//   around that packet alone, and whichever thread writes queued packets (the
//   owner in ProcessWrite or, with direct writes, a sender) while it takes
//   them from m_SendBufList and gives sent buffers back. Close gives back the
//   packet cut short under it, then drains m_SendBufList without it.
// - A sender only tries m_Lock, after its packet is on m_SendBufList and that
//   list's mutex is released, and leaves the writing to the owner when the
//   lock is busy: no sender ever waits for it.
// - A buffer given back goes on m_FreeBufList first; then, with no list
//   mutex held, m_FreeWaitLock is taken to order the notification with a
//   video sender short of buffers, which checks m_FreeBufList's size under
//   m_FreeWaitLock.
// Callers' locks come before all of these (DESIGN.md, "Lock chain").
class CTcpClient {
 public:
  // Bits returned by WaitReady.
  enum : int { kReadable = 1, kWritable = 2, kWoken = 4 };

  // How long SendVideoFrame waits for a send buffer when none is free, once
  // per stall. Its caller is the one thread that delivers every channel's
  // live frames, so the wait holds all of them up: 15 ms lets the writer
  // hand back a buffer the socket has just taken, yet stays well under one
  // frame interval (40 ms at 25 fps). The other senders never wait.
  static constexpr std::chrono::milliseconds kVideoBufferWait{15};

  CTcpClient();
  ~CTcpClient();
  CTcpClient(const CTcpClient&) = delete;
  CTcpClient& operator=(const CTcpClient&) = delete;

  // Makes bufCount send buffers of bufSize bytes. Once, before Connect.
  void Init(uint32_t bufSize, uint32_t bufCount, RecvCallback callback, void* context);

  // Connects to host (name or dotted IPv4) and port, waiting at most
  // timeoutSec seconds. A name that does not resolve fails at once. Closes a
  // previous connection first.
  bool Connect(const char* host, int port, int timeoutSec);
  // Drops the connection and every queued packet. Safe when already closed.
  void Close();
  bool IsConnect() const { return m_IsConnect.load(); }

  // Wait at most timeoutUs for the socket to become writable (readable), then
  // write (read) what can be. 1 when timed out or served, 0 when not
  // connected or the connection was closed in the call.
  int ProcessWrite(int timeoutUs);
  int ProcessRead(int timeoutUs);

  // Blocks until the socket is readable (or has an error or hang-up pending),
  // writable while packets are queued, or Wake was called (every send calls
  // it), for at most timeoutMs (negative: no limit). Returns the kReadable /
  // kWritable / kWoken bits that hold, 0 on time-out, -1 on a wait error.
  // While closed it waits for Wake or the time-out only. Owner thread only.
  int WaitReady(int timeoutMs);
  // Wakes a WaitReady in progress or the next one. Any thread.
  void Wake();
  // True while packets wait to be written. Any thread.
  bool HasPendingSend();

  // With direct writes on, a thread that queues a packet also writes what is
  // queued when no other thread is writing at that moment, and wakes the
  // owner only for what the socket did not take. A live frame then reaches
  // the socket on the thread that cut it, without a hand-off to the owner.
  // Errors are still left to the owner, which sees them on its socket.
  void SetDirectWrite(bool on) { m_DirectWrite = on; }

  // Millisecond clock that stamps queued live video (empty: a monotonic
  // clock). Once, before the first send.
  void SetClock(std::function<uint32_t()> nowMs) { m_Clock = std::move(nowMs); }

  // Bytes accepted and not yet taken by the peer: those still in the send
  // buffers plus those the kernel holds (unsent or unacknowledged). One
  // ioctl; any thread.
  uint64_t QueuedBytes();
  // True when live video runs more than boundMs behind: the oldest live
  // video byte not yet taken by the peer was queued longer ago than that,
  // or a packet queued now would wait longer than that at the rate the peer
  // has been taking bytes. Asks the kernel only once the oldest video it has
  // not seen leave has waited a quarter of the bound, so a flowing
  // connection pays about four ioctls per boundMs. A writer busy at that
  // moment leaves the last answer standing. Any thread.
  bool LiveVideoLate(uint32_t boundMs);

  // Queue one packet; 1 if queued, 0 if not connected, too large or no free
  // buffer. Any thread.
  int SendString(const std::string& text);
  int SendString(const char* text);
  int SendVideoFrame(int width, int height, uint32_t frameNo, int frameRate, bool isKeyFrame,
                     const void* data, int len, uint32_t timestamp);
  int SendPlayFrame(int width, int height, uint32_t frameNo, int frameRate, bool isKeyFrame, const void* data,
                    int len, uint32_t timestamp, int yearSince2012, int month, int day, int hour, int minute,
                    int second);
  int SendAudioFrame(int codec, const void* data, int len, int sampleRate, int bitsPerSample, int channels,
                     uint32_t timestamp);

  // Takes a free buffer able to hold size bytes, or null (with the
  // diagnostic line) when not connected, too large or none is free. The
  // caller fills data and len and hands it to QueueWriteBuffer, or gives it
  // back with ReleaseWriteBuffer. Any thread.
  TcpBuffer* GetWriteBuffer(size_t size);
  // Queues a filled buffer for writing; 1 if queued. A buffer filled for a
  // connection that has since been closed is dropped (0). Any thread.
  int QueueWriteBuffer(TcpBuffer* buf);
  void ReleaseWriteBuffer(TcpBuffer* buf);

 private:
  // QueueWriteBuffer; a live video packet is also stamped in m_VideoBacklog.
  int QueueBuffer(TcpBuffer* buf, bool liveVideo);
  uint32_t ClockMs() const;
  // Bytes the kernel still holds on fd (0 when it cannot tell). Caller
  // holds m_Lock so fd stays open.
  static uint64_t KernelQueued(int fd);
  // Gives a buffer back to the free list and wakes a sender waiting for one.
  void FreeBuffer(TcpBuffer* buf);
  // Waits, up to kVideoBufferWait, for a free buffer while connected; null
  // when none came.
  TcpBuffer* WaitForFreeBuffer(size_t size);
  // GetWriteBuffer for a live video frame: waits for a free buffer unless
  // video is stalled (m_VideoStalled).
  TcpBuffer* GetVideoBuffer(size_t size);
  // The one path of every media packet: len bytes of data after the header
  // that header.Encode writes. Header (TcpClient.cpp, one type per media
  // kind) also gives the header's size and whether to wait for a buffer.
  template <class Header>
  int QueueMedia(const Header& header, const void* data, int len);

  enum class WriteResult { kDrained, kBlocked, kClosed, kFailed };

  // ProcessRead and ProcessWrite: waits for events, then serves the socket
  // when one of ready (or an error or hang-up) came, closing on anything else.
  int ProcessSocket(short events, short ready, void (CTcpClient::*serve)(), int timeoutUs);
  static bool OnPacket(const uint8_t* payload, uint32_t len, void* self);
  void RecvSocket();
  void ParsePacket();
  void SendSocket();
  // Writes queued packets until the queue is empty or the socket is full.
  // Caller holds m_Lock; never closes (the caller decides on kFailed).
  WriteResult WriteQueuedLocked();

  // Set by Init before any other thread uses the client.
  uint32_t m_BufSize = 0;
  uint32_t m_BufCount = 0;
  RecvCallback m_Callback = nullptr;
  void* m_Context = nullptr;
  std::vector<std::unique_ptr<uint8_t[]>> m_Storage;
  std::vector<TcpBuffer> m_Buffers;

  std::atomic<int> m_Fd{-1};
  std::atomic<bool> m_IsConnect{false};
  // Bumped by every Close, so packets filled for an old connection are
  // never written on a new one.
  std::atomic<uint32_t> m_Generation{0};
  // The last video frame that could fit a buffer found none even after
  // waiting, and no video frame has got one since.
  std::atomic<bool> m_VideoStalled{false};
  std::atomic<bool> m_DirectWrite{false};
  // Bytes of every packet accepted since Init, and of those written to a
  // socket or dropped by Close. The first is bumped under m_SendBufList's
  // mutex, in queue order; the second by the writer under m_Lock and by Close.
  std::atomic<uint64_t> m_BytesAccepted{0};
  std::atomic<uint64_t> m_BytesDone{0};
  VideoBacklog m_VideoBacklog;
  std::atomic<bool> m_LiveVideoLate{false};  // LiveVideoLate's last answer
  std::function<uint32_t()> m_Clock;         // set before use
  // Held by Close while it shuts the socket and by whichever thread writes
  // queued packets, so a descriptor is never closed (and reused) under a send.
  std::mutex m_Lock;

  // Owner thread only.
  std::unique_ptr<uint8_t[]> m_RecvBuf;
  int32_t m_RecvLen = 0;

  // Guarded by m_Lock: the packet being written and how much of it went out.
  TcpBuffer* m_CurSend = nullptr;
  int32_t m_CurSendOff = 0;

  TcpBufferList m_FreeBufList;  // buffers ready to be filled
  // A video sender short of buffers waits here; every buffer given back to
  // m_FreeBufList notifies. Never held together with a buffer list's mutex
  // by a notifier.
  std::mutex m_FreeWaitLock;
  std::condition_variable m_FreeCv;
  TcpBufferList m_SendBufList;  // filled buffers waiting, in order

  int m_WakeFd = -1;
  std::atomic<bool> m_WakePending{false};  // a wake-up is already in the descriptor
};
