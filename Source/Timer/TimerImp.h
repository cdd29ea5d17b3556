// Fields of one timer, private to the timer module; all guarded by the
// timer lock.
#pragma once

#include <cstdint>
#include <string>

#include "Infra/ThreadJob.h"
#include "Infra/Threadlet.h"

class CTimerImp {
 public:
  explicit CTimerImp(const char* name);
  virtual ~CTimerImp();

  uint64_t due = 0;
  uint32_t period = 0;  // 0 = one-shot
  uint32_t jobTimeout = 0;
  ThreadJob callback;
  uint32_t argument = 0;
  std::string name;
  bool armed = false;
  bool fired = false;
  CTimerImp* prev = nullptr;
  CTimerImp* next = nullptr;
  Threadlet threadlet;
};
