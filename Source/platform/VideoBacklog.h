#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

// The live video a connection holds for its peer, and how far behind it runs.
//
// Two measures, because neither alone bounds a viewer's lag:
// - the age of the oldest video the peer has not taken: each live video
//   packet's queue time is kept, keyed by the connection's byte count at the
//   packet's end, oldest first;
// - how long a packet queued now would wait: the bytes still held for the
//   peer over the rate at which it has been taking them. When the camera
//   offers twice what the link carries, a queue whose oldest byte is 1.5 s
//   old takes 3 s to drain, so the age alone lets the lag run to twice the
//   bound.
//
// The owner reads the connection's counters (bytes accepted, bytes the peer
// has taken) and hands them to Update. The ring is fixed: when full, a new
// packet joins the newest entry, which keeps that entry's older time (the
// age is then overstated, never understated). Any thread; the lock is a leaf.
class VideoBacklog {
 public:
  static constexpr size_t kCapacity = 128;
  // The peer's rate is measured over at least this long, so one key frame's
  // burst of acknowledgements does not stand for the link.
  static constexpr uint32_t kRateWindowMs = 250;
  // A rate, or the start of a window, older than this no longer describes
  // the link (the connection was idle or not looked at meanwhile).
  static constexpr uint32_t kRateStaleMs = 2000;

  void Add(uint64_t end, uint32_t generation, uint32_t queuedMs);
  // The peer has taken the first `taken` of the `accepted` bytes of
  // connection `generation` at nowMs: forgets the packets it has taken (and
  // those of any other connection) and, while bytes are still held, measures
  // the rate at which it takes them.
  void Update(uint64_t taken, uint64_t accepted, uint32_t generation, uint32_t nowMs);
  // Queue time of the oldest packet still held; false when none is.
  bool Oldest(uint32_t* queuedMs);
  // How long a packet queued at nowMs would wait behind what the last
  // Update found held, at the measured rate; false when no current rate is
  // known (none measured yet, too old, or the peer took nothing over the
  // last window).
  bool Wait(uint32_t nowMs, uint32_t* waitMs);
  void Clear();

 private:
  struct Entry {
    uint64_t end;
    uint32_t generation;
    uint32_t queuedMs;
  };
  void ForgetRateLocked();

  std::mutex m_Lock;  // guards everything below
  Entry m_Ring[kCapacity] = {};
  size_t m_Head = 0;
  size_t m_Count = 0;

  // The rate: bytes taken between the window's start and its end.
  uint32_t m_Generation = 0;
  uint64_t m_Held = 0;  // accepted and not taken, at the last Update
  bool m_WindowOpen = false;
  uint32_t m_WindowStartMs = 0;
  uint64_t m_WindowStartTaken = 0;
  bool m_RateKnown = false;
  uint32_t m_RateMs = 0;  // when the rate was measured
  uint64_t m_RateBytes = 0;
  uint32_t m_RateSpanMs = 1;
};
