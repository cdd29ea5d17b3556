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

void VideoBacklog::Update(uint64_t taken, uint64_t accepted, uint32_t generation, uint32_t nowMs) {
  std::lock_guard<std::mutex> lock(m_Lock);
  while (m_Count > 0) {
    const Entry& oldest = m_Ring[m_Head];
    if (oldest.generation == generation && oldest.end > taken) break;
    m_Head = (m_Head + 1) % kCapacity;
    --m_Count;
  }

  if (generation != m_Generation) {
    ForgetRateLocked();
    m_Generation = generation;
  }
  m_Held = accepted > taken ? accepted - taken : 0;
  // Nothing held: the peer took all there was, which tells what we offered,
  // not what the link carries. The next window starts when bytes wait again.
  if (m_Held == 0) {
    m_WindowOpen = false;
    return;
  }
  const uint32_t elapsed = nowMs - m_WindowStartMs;
  if (!m_WindowOpen || elapsed > kRateStaleMs || taken < m_WindowStartTaken) {
    m_WindowOpen = true;
    m_WindowStartMs = nowMs;
    m_WindowStartTaken = taken;
    return;
  }
  if (elapsed < kRateWindowMs) return;
  // A window in which the peer took nothing measures a stall, not a rate: a
  // stalled peer is left to the age of what it has not taken.
  m_RateKnown = taken > m_WindowStartTaken;
  m_RateMs = nowMs;
  m_RateBytes = taken - m_WindowStartTaken;
  m_RateSpanMs = elapsed;
  m_WindowStartMs = nowMs;
  m_WindowStartTaken = taken;
}

bool VideoBacklog::Oldest(uint32_t* queuedMs) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_Count == 0) return false;
  *queuedMs = m_Ring[m_Head].queuedMs;
  return true;
}

bool VideoBacklog::Wait(uint32_t nowMs, uint32_t* waitMs) {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (!m_RateKnown || nowMs - m_RateMs > kRateStaleMs) return false;
  const uint64_t ms = m_Held * m_RateSpanMs / m_RateBytes;
  *waitMs = ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
  return true;
}

void VideoBacklog::Clear() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Head = 0;
  m_Count = 0;
  ForgetRateLocked();
}

void VideoBacklog::ForgetRateLocked() {
  m_Held = 0;
  m_WindowOpen = false;
  m_RateKnown = false;
}
