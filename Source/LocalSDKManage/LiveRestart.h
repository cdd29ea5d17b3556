// Worker that brings live streams back after the device application lost
// them (it restarted, or dropped its connections).
//
// The LocalSDK receive thread notices the loss but cannot re-send the start
// requests itself: their answers are dispatched on that same thread. It calls
// Trigger; this thread then runs the attempt, and repeats it every retry
// period until the attempt reports that it is done (the device is back and
// every open stream was started again, or nothing needs starting).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "Infra/Semaphore.h"
#include "Infra/Thread.h"

class CLiveRestart : public CThread {
 public:
  // attempt: true when done, false to be tried again after retryMs.
  CLiveRestart(std::function<bool()> attempt, uint32_t retryMs);
  ~CLiveRestart() override;

  bool Start();
  void Stop();
  // Any thread; never blocks.
  void Trigger();

 protected:
  void ThreadProc() override;

 private:
  std::function<bool()> m_Attempt;
  const uint32_t m_RetryMs;
  std::atomic<bool> m_Pending{false};
  std::atomic<bool> m_Quit{false};
  CSemaphore m_Signal;
};
