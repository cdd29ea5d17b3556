// Bounded message queue a thread may own. Delivery is first in, first out;
// the priority (0-9) is only validated. Meant for one receiver (the owning
// thread) and any number of senders.
#pragma once

#include <cstdint>
#include <list>

#include "Infra/Mutex.h"
#include "Infra/PoolAllocator.h"
#include "Infra/Semaphore.h"

// Posted to a thread's own queue when it is asked to stop.
const uint32_t MSG_QUIT_THREAD = 205;

class CMsgQueImp;

class CMsgQue {
 public:
  struct tagMSG {
    uint32_t msg;
    uint32_t wParam;
    uint32_t lParam;
    uint32_t sendTime;  // millisecond tick when queued
  };

  explicit CMsgQue(int capacity);
  virtual ~CMsgQue();
  CMsgQue(const CMsgQue&) = delete;
  CMsgQue& operator=(const CMsgQue&) = delete;

  bool SendMessage(uint32_t msg, uint32_t wParam = 0, uint32_t lParam = 0, uint32_t priority = 0);
  bool RecvMessage(tagMSG* out, bool wait = true);
  void QuitMessage();
  void ClearMessage();
  void SetMsgSize(int capacity);
  int GetMsgSize();
  int GetMsgCount();

 private:
  CMsgQueImp* m_pImp;
};

class CMsgQueImp {
 public:
  static constexpr uint32_t kMaxPriority = 9;

  explicit CMsgQueImp(int capacity);
  virtual ~CMsgQueImp();
  CMsgQueImp(const CMsgQueImp&) = delete;
  CMsgQueImp& operator=(const CMsgQueImp&) = delete;

  // False when full, when the priority is above 9 or after QuitMessage.
  bool SendMessage(uint32_t msg, uint32_t wParam, uint32_t lParam, uint32_t priority);
  // wait true blocks (without limit) until a message is queued; false
  // returns false at once on an empty queue.
  bool RecvMessage(CMsgQue::tagMSG* out, bool wait);
  // Refuse further messages; queued ones stay receivable.
  void QuitMessage();
  void ClearMessage();
  void SetMsgSize(int capacity);
  int GetMsgSize();
  int GetMsgCount();

 private:
  std::list<CMsgQue::tagMSG, pool_allocator<CMsgQue::tagMSG>> m_Queue;
  bool m_bAccepting;
  CMutex m_Mutex;
  CSemaphore m_Semaphore;  // one token per queued message
  int m_nMsg;
  int m_nMsgLimit;
};
