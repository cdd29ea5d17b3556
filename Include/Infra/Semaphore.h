// Counting semaphore with a millisecond time-out.
#pragma once

#include <semaphore.h>

#include <cstdint>

class CSemaphore {
 public:
  static constexpr uint32_t kForever = 0xffffffffu;

  explicit CSemaphore(int initial = 0);
  ~CSemaphore();
  CSemaphore(const CSemaphore&) = delete;
  CSemaphore& operator=(const CSemaphore&) = delete;

  // kForever waits without limit; 0 is one attempt that does not block.
  // False on time-out, interruption or failure.
  bool Pend(uint32_t timeoutMs = kForever);
  bool Post();

 private:
  sem_t* m_hSemphore;
};
