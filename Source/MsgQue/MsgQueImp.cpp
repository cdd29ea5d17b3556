#include "Infra/Assert.h"
#include "Infra/MsgQue.h"
#include "Infra/Time.h"

namespace {
const char kModule[] = "Source/MsgQue";
}

CMsgQueImp::CMsgQueImp(int capacity)
    : m_bAccepting(true), m_Mutex(CMutex::mutexNormal), m_Semaphore(0), m_nMsg(0), m_nMsgLimit(capacity) {}

CMsgQueImp::~CMsgQueImp() {}

bool CMsgQueImp::SendMessage(uint32_t msg, uint32_t wParam, uint32_t lParam, uint32_t priority) {
  {
    CGuard guard(m_Mutex);
    if (m_nMsg >= m_nMsgLimit || priority > kMaxPriority) return false;
    if (!m_bAccepting) return false;
    CMsgQue::tagMSG record = {msg, wParam, lParam, static_cast<uint32_t>(CTime::getCurrentMilliSecond())};
    m_Queue.push_back(record);
    ++m_nMsg;
  }
  // Posted after leaving the mutex: a receiver holding the mutex may be about
  // to take this very token.
  return m_Semaphore.Post();
}

bool CMsgQueImp::RecvMessage(CMsgQue::tagMSG* out, bool wait) {
  if (wait) m_Semaphore.Pend();
  CGuard guard(m_Mutex);
  if (m_Queue.empty()) return false;
  // Every queued message has a token, posted or about to be posted by a
  // sender that has already left the mutex, so this wait is short.
  if (!wait) m_Semaphore.Pend();
  INFRA_ASSERT(m_nMsg, kModule);
  *out = m_Queue.front();
  m_Queue.pop_front();
  --m_nMsg;
  return true;
}

void CMsgQueImp::QuitMessage() {
  CGuard guard(m_Mutex);
  m_bAccepting = false;
}

void CMsgQueImp::ClearMessage() {
  CGuard guard(m_Mutex);
  while (m_nMsg > 0) {
    // Only a non-blocking take: a waiting receiver may already hold the token
    // of a queued message while it waits for this mutex; it then finds the
    // queue empty instead of both sides waiting for each other.
    m_Semaphore.Pend(0);
    m_Queue.pop_front();
    --m_nMsg;
  }
}

void CMsgQueImp::SetMsgSize(int capacity) {
  CGuard guard(m_Mutex);
  m_nMsgLimit = capacity;
}

int CMsgQueImp::GetMsgSize() {
  CGuard guard(m_Mutex);
  return m_nMsgLimit;
}

int CMsgQueImp::GetMsgCount() {
  CGuard guard(m_Mutex);
  return m_nMsg;
}
