/*
 * Keeps a process-wide registry of running CThread objects and a pool of idle PooledThread
 * workers, both behind one recursive mutex. Threads register from their entry routine and
 * unregister as they end. A pooled worker is handed out by GetPooledThread, comes back through
 * ReleasePooledThread when its job ends, or moves to the retired set when it was stopped.
 * DumpThreads prints the registry as a table.
 */
#include "Infra/ThreadManager.h"

#include <cstdio>

#include "Infra/Assert.h"
#include "Infra/PooledThread.h"
#include "Infra/Thread.h"

namespace {
const char kModule[] = "Source/Thread";
const char kRowFormat[] = "%24s   %8d  %3d  %s\n";
}  // namespace

CThreadManager* CThreadManager::instance() {
  // Never destroyed: detached threads use it until the process ends.
  static CThreadManager* manager = new CThreadManager;
  return manager;
}

CThreadManager::CThreadManager() : m_Mutex(CMutex::mutexRecursive), m_nMainThreadID(0) {
  puts("CThreadManager::CThreadManager()>>>>>>>>>");
}

CThreadManager::~CThreadManager() {}

bool CThreadManager::AddThread(CThread* thread) {
  CGuard guard(m_Mutex);
  // The map is keyed by the thread pointer, so a second registration of the same object fails and
  // is only reported.
  if (!m_Registry.insert(std::make_pair(thread, thread)).second) {
    puts("AddThread failed!");
    return false;
  }
  return true;
}

bool CThreadManager::RemoveThread(CThread* thread) {
  CGuard guard(m_Mutex);
  m_Registry.erase(thread);
  return true;
}

bool CThreadManager::HasThread(CThread* thread) {
  CGuard guard(m_Mutex);
  return m_Registry.count(thread) != 0;
}

PooledThread* CThreadManager::GetPooledThread() {
  CGuard guard(m_Mutex);
  if (m_IdlePool.empty()) {
    PooledThread* thread = new PooledThread;
    // A new worker waits on its run semaphore and goes straight to the caller instead of into the
    // pool.
    if (!thread->CreateThread()) {
      // A worker that never ran would swallow the job handed to it.
      delete thread;
      return nullptr;
    }
    return thread;
  }
  // Otherwise an idle entry is reused and removed from the pool in the same locked step, so no
  // worker is handed out twice.
  PooledThread* thread = m_IdlePool.begin()->first;
  m_IdlePool.erase(m_IdlePool.begin());
  return thread;
}

void CThreadManager::ReleasePooledThread(PooledThread* pThread) {
  CGuard guard(m_Mutex);
  INFRA_ASSERT(pThread, kModule);
  if (!m_IdlePool.insert(std::make_pair(pThread, pThread)).second) puts("ReleasePooledThread failed!");
}

void CThreadManager::RetirePooledThread(PooledThread* thread) {
  CGuard guard(m_Mutex);
  INFRA_ASSERT(thread, kModule);
  // Retired workers stay in their own set and never go back to the idle pool.
  m_Retired.insert(std::make_pair(thread, thread));
}

void CThreadManager::DumpThreads() {
  CGuard guard(m_Mutex);
  puts("Threads:");
  puts("               Name            PID  Prior State");
  puts("_______________________________________________________");
  // The main thread is not registered. Its row uses the id from SetMainThreadID, which is 0 until
  // set, and a fixed priority column of 64.
  printf(kRowFormat, "Main", m_nMainThreadID, 64, "Normal");
  for (const auto& entry : m_Registry) {
    CThread* thread = entry.first;
    printf(kRowFormat, thread->GetThreadName().c_str(), thread->GetThreadID(), thread->GetPriority(),
           thread->IsTimeout() ? "Timeout" : "Normal");
  }
}

void CThreadManager::SetMainThreadID(int32_t id) {
  CGuard guard(m_Mutex);
  m_nMainThreadID = id;
}
