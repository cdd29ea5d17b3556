#include "platform/VideoBacklog.h"

void VideoBacklog::Add(uint64_t end, uint32_t generation, uint32_t queuedMs) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_Count == kCapacity) {
    Entry& newest = m_Ring[(m_Head + m_Count - 1) % kCapacity];
    if (newest.generation == generation && newest.end < end) newest.end = end;
    return;
  }
  m_Ring[(m_Head + m_Count) % kCapacity] = Entry{end, generation, queuedMs};
  ++m_Count;
}

void VideoBacklog::Release(uint64_t sent, uint32_t generation) {
  std::lock_guard<std::mutex> lock(m_Lock);
  while (m_Count > 0) {
    const Entry& oldest = m_Ring[m_Head];
    if (oldest.generation == generation && oldest.end > sent) break;
    m_Head = (m_Head + 1) % kCapacity;
    --m_Count;
  }
}

bool VideoBacklog::Oldest(uint32_t* queuedMs) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_Count == 0) return false;
  *queuedMs = m_Ring[m_Head].queuedMs;
  return true;
}

void VideoBacklog::Clear() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Head = 0;
  m_Count = 0;
}
