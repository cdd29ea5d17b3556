#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// One preallocated send buffer of a CTcpClient.
struct TcpBuffer {
  uint8_t* data = nullptr;  // bufSize bytes, allocated once
  int32_t len = 0;          // bytes to send; 0 while the buffer is free
  uint32_t generation = 0;  // connection the packet was filled for
};

// Mutex-guarded FIFO of buffer pointers. A fixed ring sized once by Reset, so
// push and take never allocate. Push/Take/Size are safe from any thread.
class TcpBufferList {
 public:
  // Empties the list and gives it room for capacity buffers. Not thread-safe.
  void Reset(size_t capacity) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Ring.assign(capacity, nullptr);
    m_Head = 0;
    m_Count = 0;
  }

  void Push(TcpBuffer* buf) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    PushLocked(buf);
  }

  // Pushes only if accept() holds, deciding and pushing under the list's own
  // mutex so that a concurrent drain sees either the buffer or the refusal.
  template <class Accept>
  bool PushIf(TcpBuffer* buf, Accept accept) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!accept()) return false;
    PushLocked(buf);
    return true;
  }

  TcpBuffer* Take() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Count == 0) return nullptr;
    TcpBuffer* buf = m_Ring[m_Head];
    m_Head = (m_Head + 1) % m_Ring.size();
    --m_Count;
    return buf;
  }

  // The most recently pushed buffer: a free list used this way keeps
  // reusing the pages already touched instead of cycling through them all.
  TcpBuffer* TakeNewest() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Count == 0) return nullptr;
    --m_Count;
    return m_Ring[(m_Head + m_Count) % m_Ring.size()];
  }

  size_t Size() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Count;
  }

 private:
  void PushLocked(TcpBuffer* buf) {
    // Every buffer lives in exactly one place, so the ring never overflows;
    // refuse rather than overwrite if a caller breaks that.
    if (m_Count == m_Ring.size()) return;
    m_Ring[(m_Head + m_Count) % m_Ring.size()] = buf;
    ++m_Count;
  }

  std::mutex m_Mutex;
  std::vector<TcpBuffer*> m_Ring;  // guarded by m_Mutex
  size_t m_Head = 0;               // guarded by m_Mutex
  size_t m_Count = 0;              // guarded by m_Mutex
};
