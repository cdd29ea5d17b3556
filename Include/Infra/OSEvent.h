// Resettable event polled in 5 ms steps. One thread waits, others signal;
// every LocalSDK request waits on one of these for its answer.
#pragma once

#include <semaphore.h>

class COSEvent {
 public:
  COSEvent();
  virtual ~COSEvent();
  COSEvent(const COSEvent&) = delete;
  COSEvent& operator=(const COSEvent&) = delete;

  // manualReset is ignored; a non-zero initialState starts signalled.
  // 0 on success, -1 on failure.
  int Create(int manualReset = 0, int initialState = 0);
  // 0 when signalled within the time-out, else -1. 0 tries once without
  // blocking, -1 waits without limit, other values poll every 5 ms. The
  // event is reset before Wait returns, whatever the outcome.
  int Wait(int timeoutMs);
  bool Signal();
  bool Reset();  // afterwards no signal is pending
  void Close();

 private:
  sem_t m_Sem;
  int m_bCreated;
};
