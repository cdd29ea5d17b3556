#pragma once

#include <deque>
#include <mutex>

#include "platform/PlatformMsg.h"

// Locked FIFO through which other threads hand messages to a session.
// Safe to call from any thread.
class PlatformMsgList {
 public:
  // Appends a copy of msg.
  void PostMsg(const PlatformMsg& msg);
  // Moves the first message into out and removes it; false if the list is empty.
  bool PeekMsg(PlatformMsg& out);

 private:
  std::mutex m_Mutex;
  std::deque<PlatformMsg> m_List;  // guarded by m_Mutex
};
