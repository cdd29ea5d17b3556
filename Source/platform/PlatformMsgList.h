#pragma once

#include <deque>
#include <mutex>

#include "platform/PlatformMsg.h"

// Locked FIFO through which other threads hand messages to a session.
// Safe to call from any thread.
class PlatformMsgList {
 public:
  // Peers post into some lists (a viewer's commands, each up to a packet's
  // size); a list never holds more than capacity messages nor more than
  // byteCapacity bytes of texts.
  static constexpr size_t kDefaultCapacity = 256;
  static constexpr size_t kDefaultByteCapacity = 512 * 1024;
  explicit PlatformMsgList(size_t capacity = kDefaultCapacity, size_t byteCapacity = kDefaultByteCapacity)
      : m_Capacity(capacity), m_ByteCapacity(byteCapacity) {}

  // Appends a copy of msg; false (the message dropped) when the list is full.
  bool PostMsg(const PlatformMsg& msg);
  // Moves the first message into out and removes it; false if the list is empty.
  bool PeekMsg(PlatformMsg& out);

 private:
  static size_t Weight(const PlatformMsg& msg);

  const size_t m_Capacity;
  const size_t m_ByteCapacity;
  std::mutex m_Mutex;
  std::deque<PlatformMsg> m_List;  // guarded by m_Mutex
  size_t m_Bytes = 0;              // guarded by m_Mutex
};
