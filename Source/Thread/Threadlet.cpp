#include "Infra/Threadlet.h"

#include "Infra/Mutex.h"
#include "Infra/PooledThread.h"
#include "Infra/ThreadManager.h"

CMutex& Threadlet::LinkLock() {
  // Never destroyed: pooled threads take it until the process ends.
  static CMutex* lock = new CMutex(CMutex::mutexNormal);
  return *lock;
}

Threadlet::Threadlet() : m_pThread(nullptr) {}

Threadlet::~Threadlet() {
  CGuard guard(LinkLock());
  if (m_pThread) {
    m_pThread->m_pOwner = nullptr;
    m_pThread = nullptr;
  }
}

bool Threadlet::run(const char* name, ThreadJob job, uint32_t argument, uint32_t timeoutMs) {
  CGuard guard(LinkLock());
  if (m_pThread) return false;
  PooledThread* thread = CThreadManager::instance()->GetPooledThread();
  if (thread == nullptr) return false;
  m_pThread = thread;
  thread->SetThreadName(name);
  thread->SetTimeout(timeoutMs);
  thread->m_Job = job;
  thread->m_nArgument = argument;
  thread->m_pOwner = this;
  thread->m_RunSemaphore.Post();
  return true;
}

bool Threadlet::stop(bool wait) {
  PooledThread* thread = nullptr;
  {
    CGuard guard(LinkLock());
    thread = m_pThread;
    if (thread == nullptr) return true;
    thread->DestroyThread(false);
  }
  // Outside the link lock: the ending worker takes it on its way out. A
  // stopped worker is retired, never deleted, so the pointer stays valid.
  if (wait) thread->WaitForEnd();
  return true;
}

bool Threadlet::isRunning() {
  CGuard guard(LinkLock());
  return m_pThread != nullptr;
}

bool Threadlet::SendMessage(uint32_t msg, uint32_t wParam, uint32_t lParam, uint32_t priority) {
  CGuard guard(LinkLock());
  return m_pThread ? m_pThread->SendMessage(msg, wParam, lParam, priority) : true;
}

bool Threadlet::RecvMessage(CMsgQue::tagMSG* out, bool wait) {
  PooledThread* thread = nullptr;
  {
    CGuard guard(LinkLock());
    thread = m_pThread;
  }
  // Not under the link lock: a waiting receive could block it indefinitely.
  return thread ? thread->RecvMessage(out, wait) : true;
}

void Threadlet::QuitMessage() {
  CGuard guard(LinkLock());
  if (m_pThread) m_pThread->QuitMessage();
}

void Threadlet::ClearMessage() {
  CGuard guard(LinkLock());
  if (m_pThread) m_pThread->ClearMessage();
}

bool Threadlet::IsTimeout() {
  CGuard guard(LinkLock());
  return m_pThread ? m_pThread->IsTimeout() : true;
}

void Threadlet::SetLoop(bool loop) {
  CGuard guard(LinkLock());
  if (m_pThread) m_pThread->m_bLoop = loop;
}

bool Threadlet::IsLoop() {
  CGuard guard(LinkLock());
  return m_pThread ? m_pThread->m_bLoop.load() : false;
}

int32_t Threadlet::GetThreadID() {
  CGuard guard(LinkLock());
  return m_pThread ? m_pThread->GetThreadID() : -1;
}
