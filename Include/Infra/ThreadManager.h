// Process-wide registry of running threads (for the thread table) and the
// pool of idle pooled threads. Lock order: the threadlet link lock may be held
// while this manager's mutex is taken, never the reverse.
#pragma once

#include <cstdint>
#include <map>

#include "Infra/Mutex.h"

class CThread;
class PooledThread;

class CThreadManager {
 public:
  static CThreadManager* instance();
  virtual ~CThreadManager();

  // False (with "AddThread failed!") when already registered.
  bool AddThread(CThread* thread);
  bool RemoveThread(CThread* thread);  // always true
  bool HasThread(CThread* thread);

  // An idle pooled thread (the lowest address), or a new started one.
  PooledThread* GetPooledThread();
  // Back into the idle pool; a null thread is a programming error.
  void ReleasePooledThread(PooledThread* pThread);
  // A pooled thread that was stopped is parked here and never handed out.
  void RetirePooledThread(PooledThread* thread);

  void DumpThreads();
  void SetMainThreadID(int32_t id);

 private:
  CThreadManager();

  std::map<PooledThread*, PooledThread*> m_IdlePool;
  std::map<CThread*, CThread*> m_Registry;
  CMutex m_Mutex;
  int32_t m_nMainThreadID;
  std::map<PooledThread*, PooledThread*> m_Retired;
};
