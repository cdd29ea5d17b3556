#include "platform/PlatformMsgList.h"

#include <utility>

void PlatformMsgList::PostMsg(const PlatformMsg& msg) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_List.push_back(msg);
}

bool PlatformMsgList::PeekMsg(PlatformMsg& out) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_List.empty()) return false;
  out = std::move(m_List.front());
  m_List.pop_front();
  return true;
}
