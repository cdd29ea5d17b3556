/*
 * CTimer is the public handle over a CTimerImp that CTimerManager keeps in its list ordered by due
 * time. Methods that read or change arming hold the timer lock. Expired callbacks run on the
 * timer's own threadlet.
 */
#include "Infra/Timer.h"

#include <cstdio>
#include <cstring>

#include "Infra/Thread.h"
#include "Infra/TimerManager.h"
#include "Timer/TimerImp.h"

CTimerImp::CTimerImp(const char* timerName) {
  // A timer with no name is named after the id of the thread that constructs it, as "PID:<id>".
  if (timerName == nullptr || std::strcmp(timerName, "NoName") == 0) {
    char text[32];
    snprintf(text, sizeof text, "PID:%d", CThread::GetCurrentThreadID());
    name = text;
  } else {
    name = timerName;
  }
}

CTimerImp::~CTimerImp() {}

CTimer::CTimer(const char* name) : m_pImp(new CTimerImp(name)) {}

CTimer::~CTimer() {
  {
    // The timer is disarmed under the lock before the delete, so the manager never reaches a freed
    // entry. Deleting the threadlet only cuts its link, so a callback that is already running
    // finishes on its worker.
    CGuard guard(CTimerManager::TimerLock());
    CTimerManager::instance()->Disarm(m_pImp);
  }
  delete m_pImp;
}

bool CTimer::Start(ThreadJob callback, uint32_t delayMs, uint32_t periodMs, uint32_t argument,
                   uint32_t jobTimeoutMs) {
  CGuard guard(CTimerManager::TimerLock());
  m_pImp->callback = callback;
  m_pImp->period = periodMs;
  m_pImp->argument = argument;
  m_pImp->jobTimeout = jobTimeoutMs;
  m_pImp->fired = false;
  // Arm unlinks a timer that is already armed, so calling Start again reschedules it instead of
  // adding it twice.
  CTimerManager::instance()->Arm(m_pImp, delayMs);
  return true;
}

bool CTimer::Stop(bool callNow) {
  CGuard guard(CTimerManager::TimerLock());
  if (!m_pImp->armed) return false;
  // A one-shot stopped with callNow runs its callback here, on the caller's thread and under the
  // timer lock. Periodic timers are not called.
  if (callNow && m_pImp->period == 0) m_pImp->callback(m_pImp->argument);
  CTimerManager::instance()->Disarm(m_pImp);
  return true;
}

bool CTimer::IsStarted() const {
  CGuard guard(CTimerManager::TimerLock());
  return m_pImp->armed;
}

bool CTimer::IsFired() const {
  CGuard guard(CTimerManager::TimerLock());
  // Set when a one-shot expires, and cleared by the next Start.
  return m_pImp->fired;
}

const char* CTimer::GetName() const { return m_pImp->name.c_str(); }
