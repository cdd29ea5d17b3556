#include "Infra/OSEvent.h"

#include <unistd.h>

COSEvent::COSEvent() : m_Sem(), m_bCreated(0) {}

COSEvent::~COSEvent() { Close(); }

int COSEvent::Create(int /*manualReset*/, int initialState) {
  if (m_bCreated) Close();
  if (sem_init(&m_Sem, 0, initialState ? 1 : 0) != 0) {
    m_bCreated = 0;
    return -1;
  }
  m_bCreated = 1;
  return 0;
}

int COSEvent::Wait(int timeoutMs) {
  if (!m_bCreated) return -1;
  bool taken = false;
  if (timeoutMs == 0) {
    taken = sem_trywait(&m_Sem) == 0;
  } else if (timeoutMs == -1) {
    taken = sem_wait(&m_Sem) == 0;
  } else {
    // Polled rather than waited on: a signal is noticed up to 5 ms late, and
    // at least one attempt is made even for time-outs below 5 ms.
    unsigned steps = static_cast<unsigned>(timeoutMs) / 5;
    do {
      usleep(5000);
      taken = sem_trywait(&m_Sem) == 0;
    } while (!taken && steps > 0 && --steps > 0);
  }
  Reset();
  return taken ? 0 : -1;
}

bool COSEvent::Signal() {
  if (!m_bCreated) return false;
  return sem_post(&m_Sem) == 0;
}

bool COSEvent::Reset() {
  if (!m_bCreated) return false;
  int count = 0;
  do {
    sem_trywait(&m_Sem);
    sem_getvalue(&m_Sem, &count);
  } while (count > 0);
  return true;
}

void COSEvent::Close() {
  if (!m_bCreated) return;
  sem_destroy(&m_Sem);
  m_bCreated = 0;
}
