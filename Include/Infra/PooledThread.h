// A worker of the thread pool: waits for a job, runs it, goes back to the
// pool. Created and owned by CThreadManager; jobs come through a Threadlet.
#pragma once

#include <cstdint>

#include "Infra/Semaphore.h"
#include "Infra/Thread.h"
#include "Infra/ThreadJob.h"

class Threadlet;

class PooledThread : public CThread {
 public:
  PooledThread();
  ~PooledThread() override;

 protected:
  void ThreadProc() override;

 private:
  friend class Threadlet;

  ThreadJob m_Job;
  uint32_t m_nArgument;
  CSemaphore m_RunSemaphore;
  Threadlet* m_pOwner;  // guarded by the threadlet link lock
};
