#include "Infra/PooledThread.h"

#include "Infra/Mutex.h"
#include "Infra/ThreadManager.h"
#include "Infra/Threadlet.h"

PooledThread::PooledThread()
    : CThread("Pooled", 64, 0, static_cast<int32_t>(kPooledThreadStackSize)),
      m_nArgument(0),
      m_RunSemaphore(0),
      m_pOwner(nullptr) {}

PooledThread::~PooledThread() {}

void PooledThread::ThreadProc() {
  while (m_bLoop) {
    m_RunSemaphore.Pend();
    m_Job(m_nArgument);
    m_Job = ThreadJob();  // drop what the job holds before going idle
    SetThreadName("Pooled");
    SetTimeout(0);
    bool stopped = false;
    {
      CGuard guard(Threadlet::LinkLock());
      if (m_pOwner) {
        m_pOwner->m_pThread = nullptr;
        m_pOwner = nullptr;
      }
      stopped = !m_bLoop;
    }
    // A worker stopped through its threadlet is about to end; back in the
    // idle pool it would be handed a job that nobody runs.
    if (stopped)
      CThreadManager::instance()->RetirePooledThread(this);
    else
      CThreadManager::instance()->ReleasePooledThread(this);
  }
}
