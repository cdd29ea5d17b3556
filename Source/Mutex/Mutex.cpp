/*
 * Wraps a heap-allocated pthread mutex: the constructor picks the recursive or the default type,
 * and Enter, Leave and TryEnter report success as pthread's zero return.
 */
#include "Infra/Mutex.h"

#include "Infra/Assert.h"

namespace {
const char kModule[] = "Source/Mutex";
}

CMutex::CMutex(int type) : m_hMutex(new pthread_mutex_t) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Every type other than mutexRecursive, mutexNormal included, gets PTHREAD_MUTEX_DEFAULT, so
  // relocking from the owning thread is undefined rather than an error.
  pthread_mutexattr_settype(&attr, type == mutexRecursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT);
  int ret = pthread_mutex_init(m_hMutex, &attr);
  pthread_mutexattr_destroy(&attr);
  INFRA_ASSERT(ret == 0, kModule);
}

CMutex::~CMutex() {
  pthread_mutex_destroy(m_hMutex);
  delete m_hMutex;
}

bool CMutex::Enter() {
  INFRA_ASSERT(m_hMutex, kModule);
  return pthread_mutex_lock(m_hMutex) == 0;
}

bool CMutex::Leave() {
  INFRA_ASSERT(m_hMutex, kModule);
  return pthread_mutex_unlock(m_hMutex) == 0;
}

// Returns false at once when another thread holds the mutex.
bool CMutex::TryEnter() {
  INFRA_ASSERT(m_hMutex, kModule);
  return pthread_mutex_trylock(m_hMutex) == 0;
}
