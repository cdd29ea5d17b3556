#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

// When each live video packet a connection accepted was queued, keyed by the
// connection's byte count at the packet's end, oldest first. Given how many
// bytes have left the machine, it tells the age of the oldest video not yet
// sent. A fixed ring: when full, a new packet joins the newest entry, which
// keeps that entry's older time (the age is then overstated, never
// understated). Any thread; the lock is a leaf.
class VideoBacklog {
 public:
  static constexpr size_t kCapacity = 128;

  void Add(uint64_t end, uint32_t generation, uint32_t queuedMs);
  // Forgets the packets whose last byte is within the first sent bytes of
  // the stream, and those of any other connection than generation.
  void Release(uint64_t sent, uint32_t generation);
  // Queue time of the oldest packet still held; false when none is.
  bool Oldest(uint32_t* queuedMs);
  void Clear();

 private:
  struct Entry {
    uint64_t end;
    uint32_t generation;
    uint32_t queuedMs;
  };
  std::mutex m_Lock;  // guards everything below
  Entry m_Ring[kCapacity] = {};
  size_t m_Head = 0;
  size_t m_Count = 0;
};
