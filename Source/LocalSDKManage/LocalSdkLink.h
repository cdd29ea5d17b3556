// One Unix-socket connection to the device application: connect to a path,
// send whole messages, and on the receive side read into the connection's
// reassembly buffer and hand every whole message to a sink. The wait for
// readiness over many links is CLocalSdkReceiveLoop's, which owns the
// wake-up descriptor.
//
// Threads: any thread connects, sends and closes; one receive thread runs
// Prepare and ReadReady (through the loop). Only the receive thread closes
// a descriptor it may be watching: a sender that finds the connection broken
// retires it (shut down, handed to the receive thread to close) and connects
// afresh, so a descriptor number is never reused while it is being watched.
// Every connection change bumps the generation: bytes of an earlier
// connection never join the next one's in the reassembly buffer.
//
// Every whole message sent or received is shown to the LocalSDK message tap
// (LocalSdkTap.h) when a diagnostic tool has set one.
//
// m_Lock guards the descriptor, the generation, the path and the retired
// descriptors, and keeps every message contiguous on the socket. It is a leaf
// but for the sender's stamp (which runs under it) and the loop's wake-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Infra/Mutex.h"
#include "LocalSDKManage/LocalSdkReassembler.h"

class CLocalSdkReceiveLoop;

struct LocalSdkLinkPolicy {
  // A send that fails retires the connection and is tried once more on a
  // fresh one. Otherwise the message is dropped and the connection is left to
  // the receive thread, which notices the loss itself.
  bool resendOnFreshConnection = false;
  // Failed socket and connect calls print the socket layer's message.
  bool reportSocketErrors = false;
};

class CLocalSdkLink {
 public:
  // What one ReadReady did.
  enum class Read {
    kNothing,   // not readable in the last wait, or interrupted
    kMessages,  // bytes were read (and every whole message handed on)
    kClosed,    // the peer closed or the read failed: the connection is gone
  };

  // buffer (capacity bytes, LOCALSDK_BUF_LEN on every real connection) is the
  // reassembly buffer and must outlive the link; loop is woken when a
  // connection appears or is retired, so its wait watches the right one.
  CLocalSdkLink(uint8_t* buffer, size_t capacity, CLocalSdkReceiveLoop* loop, LocalSdkLinkPolicy policy = {});
  ~CLocalSdkLink();
  CLocalSdkLink(const CLocalSdkLink&) = delete;
  CLocalSdkLink& operator=(const CLocalSdkLink&) = delete;

  /// Any thread. The socket path the next connect uses.
  void SetPath(const std::string& path);
  std::string Path();

  /// Any thread. Connects when closed; true when connected afterwards.
  bool Connect();
  bool Connected() const { return m_Fd.load() >= 0; }

  /// Any thread. Sends the whole message, connecting first when closed.
  /// False when nothing could be connected or the send failed.
  bool Send(const uint8_t* msg, size_t len);
  /// The same, with stamp(msg) run under the link's lock right before the
  /// send (even when no connection can be made), so what it writes into the
  /// message (a sequence number) follows the order on the wire.
  template <typename Stamp>
  bool Send(uint8_t* msg, size_t len, Stamp&& stamp) {
    CGuard guard(m_Lock);
    stamp(msg);
    return SendLocked(msg, len);
  }

  /// Any thread, but never while the receive thread may watch the link (the
  /// receive thread itself, or once it has ended): closes the connection and
  /// every retired one.
  void Close();

  // Receive thread (through CLocalSdkReceiveLoop::Wait and then directly).
  /// Closes retired descriptors, notes the connection to watch and forgets
  /// the buffered bytes of an earlier one. The descriptor, or -1.
  int Prepare();
  /// Reads once from the connection noted by Prepare when the last wait found
  /// it readable, handing each whole message to sink. A peer close or read
  /// error closes that connection (unless a sender has replaced it already).
  Read ReadReady(ILocalSdkMessageSink& sink);
  /// Closes the connection noted by Prepare, unless it was replaced since.
  void Drop();

 private:
  friend class CLocalSdkReceiveLoop;

  bool SendLocked(const uint8_t* msg, size_t len);
  bool ConnectLocked();
  void RetireLocked();

  CLocalSdkReceiveLoop* const m_Loop;
  const LocalSdkLinkPolicy m_Policy;

  CMutex m_Lock;
  std::string m_Path;          // guarded by m_Lock
  std::atomic<int> m_Fd{-1};   // written under m_Lock, read freely
  uint64_t m_Generation = 0;   // guarded by m_Lock
  std::vector<int> m_Retired;  // guarded by m_Lock; closed by the receive thread

  // Receive thread only.
  CLocalSdkReassembler m_Reassembler;
  int m_SeenFd = -1;
  uint64_t m_SeenGeneration = ~uint64_t{0};
  std::string m_SeenPath;  // the path of that connection, for the message tap
  bool m_Readable = false;
};

// The receive thread's wait over several links and a wake-up descriptor.
class CLocalSdkReceiveLoop {
 public:
  enum class Wait {
    kReady,    // a link is readable or a wake-up came (drained)
    kTimeout,  // nothing within the wait, or interrupted by a signal
    kError,    // the wait itself failed
  };

  CLocalSdkReceiveLoop();
  ~CLocalSdkReceiveLoop();
  CLocalSdkReceiveLoop(const CLocalSdkReceiveLoop&) = delete;
  CLocalSdkReceiveLoop& operator=(const CLocalSdkReceiveLoop&) = delete;

  /// Any thread; never blocks. Ends a wait in progress, or the next one.
  void Wake();

  /// Receive thread. Prepares every link and waits until one is readable or
  /// a wake-up comes: up to busyMs while some link is connected, idleMs while
  /// none is. Afterwards each link's ReadReady reads what the wait found.
  Wait WaitReady(CLocalSdkLink* const* links, size_t count, int busyMs, int idleMs);

 private:
  int m_WakeFd[2] = {-1, -1};
};
