#include "Infra/TimerManager.h"

#include <cstdio>

#include "Infra/Time.h"
#include "Timer/TimerImp.h"

namespace {
const uint32_t kIdleWaitMs = 1000;  // bounds the wait when nothing is armed
}

CTimerManager* CTimerManager::instance() {
  static CTimerManager* manager = new CTimerManager;
  return manager;
}

CMutex& CTimerManager::TimerLock() {
  // Never destroyed: timers may be disarmed during exit.
  static CMutex* lock = new CMutex(CMutex::mutexRecursive);
  return *lock;
}

CTimerManager::CTimerManager()
    : CThread("TimerManager", 2, 0, 0), m_CurrentTime(CTime::getCurrentMilliSecond()), m_pHead(nullptr), m_Wake(0) {
  puts("CTimerManager::CTimerManager()>>>>>>>>>");
}

CTimerManager::~CTimerManager() {}

void CTimerManager::ThreadProc() {
  // Waits until the head timer is due (bounded), or until a timer is armed,
  // instead of waking every millisecond.
  while (m_bLoop) {
    m_Wake.Pend(NextWaitMs());
    Check();
  }
}

uint32_t CTimerManager::NextWaitMs() {
  CGuard guard(TimerLock());
  if (m_pHead == nullptr) return kIdleWaitMs;
  // A timer expires once the time has passed its due time.
  if (m_pHead->due < m_CurrentTime) return 1;
  uint64_t wait = m_pHead->due - m_CurrentTime + 1;
  return wait > kIdleWaitMs ? kIdleWaitMs : static_cast<uint32_t>(wait);
}

uint64_t CTimerManager::CurrentTime() {
  CGuard guard(TimerLock());
  return m_CurrentTime;
}

void CTimerManager::Check() {
  CGuard guard(TimerLock());
  uint64_t tick = CTime::getCurrentMilliSecond();
  if (tick == m_CurrentTime) return;
  if (tick < m_CurrentTime) {
    printf("CTimerManager::Check() MSCount Overflowed, %llu < %llu .\n", static_cast<unsigned long long>(tick),
           static_cast<unsigned long long>(m_CurrentTime));
    // Count every timer from the new zero with the time it had left. This is
    // a uniform shift, so the list stays sorted and nothing falls due early.
    for (CTimerImp* t = m_pHead; t != nullptr; t = t->next) t->due = t->due > m_CurrentTime ? t->due - m_CurrentTime : 0;
    m_CurrentTime = 0;
  } else {
    m_CurrentTime = tick;
  }
  while (m_pHead != nullptr && m_pHead->due < m_CurrentTime) Expire(m_pHead);
}

void CTimerManager::Arm(CTimerImp* timer, uint32_t delayMs) {
  CGuard guard(TimerLock());
  timer->due = m_CurrentTime + delayMs;
  if (timer->armed) Unlink(timer);
  Insert(timer);
  timer->armed = true;
  m_Wake.Post();
}

void CTimerManager::Disarm(CTimerImp* timer) {
  CGuard guard(TimerLock());
  if (!timer->armed) return;
  Unlink(timer);
  timer->armed = false;
}

void CTimerManager::Insert(CTimerImp* timer) {
  // Before the first timer due at the same time or later: among equal due
  // times the one armed last comes first.
  CTimerImp* prev = nullptr;
  CTimerImp* cur = m_pHead;
  while (cur != nullptr && cur->due < timer->due) {
    prev = cur;
    cur = cur->next;
  }
  timer->prev = prev;
  timer->next = cur;
  if (cur) cur->prev = timer;
  if (prev)
    prev->next = timer;
  else
    m_pHead = timer;
}

void CTimerManager::Unlink(CTimerImp* timer) {
  if (timer->prev)
    timer->prev->next = timer->next;
  else if (m_pHead == timer)
    m_pHead = timer->next;
  if (timer->next) timer->next->prev = timer->prev;
  timer->prev = nullptr;
  timer->next = nullptr;
}

void CTimerManager::Expire(CTimerImp* timer) {
  Unlink(timer);
  if (timer->period == 0) {
    timer->armed = false;
    timer->fired = true;
  } else {
    // From the due time, not the current time: a late timer catches up.
    timer->due += timer->period;
    Insert(timer);
  }
  // Skipped (run returns false) while the previous call is still running.
  timer->threadlet.run(timer->name.c_str(), timer->callback, timer->argument, timer->jobTimeout);
}

void CTimerManager::DumpTimers() {
  CGuard guard(TimerLock());
  printf("Timers: ( %llu Milli-Seconds Elapsed )\n", static_cast<unsigned long long>(m_CurrentTime));
  puts("_________________________________________");
  for (CTimerImp* t = m_pHead; t != nullptr; t = t->next)
    printf("%16s %11llu %s\n", t->name.c_str(), static_cast<unsigned long long>(t->due),
           t->threadlet.isRunning() ? "Running" : "Idel");
}
