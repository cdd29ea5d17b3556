// Plain or recursive mutex and its scoped guard.
#pragma once

#include <pthread.h>

class CMutex {
 public:
  enum { mutexNormal = 0, mutexRecursive = 1 };

  // 1 selects a recursive mutex; every other value a plain one.
  explicit CMutex(int type = mutexNormal);
  ~CMutex();
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // Each is true exactly when the underlying call succeeded.
  bool Enter();
  bool Leave();
  bool TryEnter();  // never blocks

 private:
  pthread_mutex_t* m_hMutex;
};

class CGuard {
 public:
  explicit CGuard(CMutex& mutex) : m_Mutex(mutex) { m_Mutex.Enter(); }
  ~CGuard() { m_Mutex.Leave(); }
  CGuard(const CGuard&) = delete;
  CGuard& operator=(const CGuard&) = delete;

 private:
  CMutex& m_Mutex;
};
