/*
 * A bounded FIFO of PlatformMsg: PostMsg and PeekMsg share one mutex and keep a running byte
 * estimate from Weight beside the message count, so either limit can refuse a post.
 */
#include "platform/PlatformMsgList.h"

#include <utility>

size_t PlatformMsgList::Weight(const PlatformMsg& msg) {
  // Texts plus a rough cost of the map node around each pair.
  size_t bytes = sizeof(PlatformMsg);
  for (const auto& param : msg.params) bytes += param.first.size() + param.second.size() + 64;
  return bytes;
}

bool PlatformMsgList::PostMsg(const PlatformMsg& msg) {
  const size_t weight = Weight(msg);
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_List.size() >= m_Capacity || m_Bytes + weight > m_ByteCapacity) return false;
  m_List.push_back(msg);
  m_Bytes += weight;
  return true;
}

bool PlatformMsgList::PeekMsg(PlatformMsg& out) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_List.empty()) return false;
  out = std::move(m_List.front());
  m_List.pop_front();
  const size_t weight = Weight(out);
  // Weight is recomputed on the moved-out message, which holds the same params as when it was
  // posted; the clamp keeps m_Bytes from wrapping below zero.
  m_Bytes = weight > m_Bytes ? 0 : m_Bytes - weight;
  return true;
}
