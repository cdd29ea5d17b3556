/*
 * Wraps a heap-allocated POSIX unnamed semaphore. The constructor sets its initial count, Pend
 * takes one unit (forever or until a deadline), Post returns one, and the destructor destroys and
 * frees it, with failures checked through INFRA_ASSERT.
 */
#include "Infra/Semaphore.h"

#include <time.h>

#include "Infra/Assert.h"

namespace {
const char kModule[] = "Source/Semaphore";
}

CSemaphore::CSemaphore(int initial) : m_hSemphore(new sem_t) {
  int ret = sem_init(m_hSemphore, 0, static_cast<unsigned>(initial));
  INFRA_ASSERT(ret != -1, kModule);
}

CSemaphore::~CSemaphore() {
  INFRA_ASSERT(m_hSemphore, kModule);
  int ret = sem_destroy(m_hSemphore);
  INFRA_ASSERT(ret == 0, kModule);
  delete m_hSemphore;
}

bool CSemaphore::Pend(uint32_t timeoutMs) {
  INFRA_ASSERT(m_hSemphore, kModule);
  if (timeoutMs == kForever) return sem_wait(m_hSemphore) == 0;

  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  // The sum can reach 1,999,000,000 ns, which sem_timedwait rejects. For example, 1500 ms at 0.8 s
  // gives 1.3 s, which is carried into one more second and 0.3 s.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return sem_timedwait(m_hSemphore, &deadline) == 0;
}

bool CSemaphore::Post() {
  INFRA_ASSERT(m_hSemphore, kModule);
  return sem_post(m_hSemphore) == 0;
}
