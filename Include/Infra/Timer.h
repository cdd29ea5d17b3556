// Software timer: after a delay (and then every period, when one is given)
// its callback runs as a job on a pooled thread. Checked by CTimerManager.
#pragma once

#include <cstdint>

#include "Infra/ThreadJob.h"

class CTimerImp;

class CTimer {
 public:
  // "NoName" becomes "PID:<kernel thread id of the creating thread>".
  explicit CTimer(const char* name = "NoName");
  // Disarms; a callback already running on its pooled thread finishes.
  virtual ~CTimer();
  CTimer(const CTimer&) = delete;
  CTimer& operator=(const CTimer&) = delete;

  // Arms or re-arms: due after delayMs, then every periodMs (0 = once). The
  // pooled thread's watchdog gets jobTimeoutMs. An expiry that finds the
  // previous call still running is skipped.
  bool Start(ThreadJob callback, uint32_t delayMs, uint32_t periodMs = 0, uint32_t argument = 0,
             uint32_t jobTimeoutMs = 0);
  // Disarms. With callNow, an armed one-shot timer runs its callback at once
  // on the calling thread. False when the timer was not armed.
  bool Stop(bool callNow = false);

  bool IsStarted() const;  // armed
  bool IsFired() const;    // a one-shot timer has expired
  const char* GetName() const;

 private:
  CTimerImp* m_pImp;
};
