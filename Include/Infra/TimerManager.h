// The thread that checks every armed CTimer against the millisecond tick and
// hands expired callbacks to the timers' threadlets. Lock order: the timer
// lock, then the threadlet link lock, then the thread manager's mutex.
#pragma once

#include <cstdint>

#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"
#include "Infra/Thread.h"

class CTimerImp;

class CTimerManager : public CThread {
 public:
  static CTimerManager* instance();
  ~CTimerManager() override;

  // One pass: read the tick; on a wrap of the 32-bit tick re-base the time
  // and every armed timer on the new zero, keeping each one's remaining
  // time; otherwise expire every timer whose due time has passed.
  void Check();
  void DumpTimers();
  uint64_t CurrentTime();

  // Guards the list, the current time and every timer's fields; recursive.
  static CMutex& TimerLock();

  // Used by CTimer, under the timer lock.
  void Arm(CTimerImp* timer, uint32_t delayMs);
  void Disarm(CTimerImp* timer);

 protected:
  void ThreadProc() override;

 private:
  CTimerManager();
  void Insert(CTimerImp* timer);
  void Unlink(CTimerImp* timer);
  void Expire(CTimerImp* timer);
  uint32_t NextWaitMs();

  uint64_t m_CurrentTime;  // guarded by TimerLock()
  CTimerImp* m_pHead;      // guarded by TimerLock(); ascending due time
  CSemaphore m_Wake;       // posted when a timer is armed
};
