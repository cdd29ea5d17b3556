#include "Infra/Thread.h"

#include <errno.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Infra/ThreadManager.h"
#include "Infra/Time.h"
#include "Thread/ThreadData.h"

namespace {
const int32_t kTimeSharingPriority = 50;  // shown in the thread table only
const int kStarted = 1;                   // error numbers of a failed start are -5..0

size_t StackSizeFor(int32_t requested) {
  const size_t size = requested > 0 ? static_cast<size_t>(requested) : kThreadStackSize;
  const long minimum = sysconf(_SC_THREAD_STACK_MIN);
  return minimum > 0 && size < static_cast<size_t>(minimum) ? static_cast<size_t>(minimum) : size;
}
}  // namespace

CThread::CThread(const char* name, int32_t priority, int32_t msgQueSize, int32_t stackSize)
    : m_bLoop(false), m_pData(new ThreadData) {
  m_pData->priority = priority;
  m_pData->stackSize = stackSize;
  m_pData->name = name ? name : "Nonamed";
  if (msgQueSize != 0) m_pData->queue = new CMsgQueImp(msgQueSize);
}

CThread::~CThread() {
  if (m_pData->everStarted) {
    DestroyThread(false);
    // The ending body still uses the thread data; it must not go first.
    WaitForEnd();
  }
  delete m_pData->queue;
  delete m_pData;
}

int32_t CThread::GetCurrentThreadID() {
  return static_cast<int32_t>(syscall(SYS_gettid));
}

bool CThread::CreateThread() {
  ThreadData* d = m_pData;
  d->startSemaphore.Pend();
  m_bLoop = true;

  int error = kStarted;
  bool threadRuns = false;
  int32_t requested = d->priority;
  const int policy = requested == 0 ? SCHED_RR : SCHED_OTHER;
  int minimum = 0;
  int maximum = 0;
  pthread_attr_t attr;
  if ((minimum = sched_get_priority_min(policy)) == -1) {
    error = -1;
  } else if ((maximum = sched_get_priority_max(policy)) == -1) {
    error = -2;
  } else {
    int32_t p = requested < minimum ? minimum : (requested > maximum ? maximum : requested);
    int32_t effective = policy == SCHED_OTHER ? kTimeSharingPriority : maximum - p;
    d->priority = effective;
    if (pthread_attr_init(&attr) != 0) {
      error = -3;
    } else if (pthread_attr_setstacksize(&attr, StackSizeFor(d->stackSize)) != 0) {
      pthread_attr_destroy(&attr);
      error = -3;
    } else {
      {
        CGuard guard(d->stateMutex);
        d->running = true;
      }
      int ret = pthread_create(&d->handle, &attr, &CThread::ThreadEntry, this);
      pthread_attr_destroy(&attr);
      if (ret != 0) {
        CGuard guard(d->stateMutex);
        d->running = false;
        errno = ret;
        error = -4;
      } else {
        threadRuns = true;
        d->everStarted = true;
        ret = pthread_detach(d->handle);
        if (ret != 0) {
          errno = ret;
          error = -5;
        } else if (policy == SCHED_RR) {
          printf("sched set %d, %d\n", effective, policy);
          struct sched_param param;
          std::memset(&param, 0, sizeof param);
          param.sched_priority = effective;
          ret = pthread_setschedparam(d->handle, policy, &param);
          if (ret != 0) {
            printf("set pthread_setschedparam fail, %s\n", strerror(ret));
            errno = ret;
            error = 0;
          }
        }
      }
    }
  }
  if (error == kStarted) return true;

  int savedErrno = errno;
  m_bLoop = false;
  // A thread that is already running ends on the cleared flag and gives the
  // start semaphore back itself; only a thread that never ran leaves it to us.
  if (!threadRuns) d->startSemaphore.Post();
  printf("CThread::CreateThread  faild  errID:%d  errno:%d\n", error, savedErrno);
  return false;
}

void* CThread::ThreadEntry(void* arg) {
  CThread* t = static_cast<CThread*>(arg);
  ThreadData* d = t->m_pData;
  d->threadId = GetCurrentThreadID();
  {
    // The kernel keeps 15 characters; named threads show up as such in
    // top -H and /proc, which is how a busy one is found on a device.
    char shortName[16];
    CGuard guard(d->nameMutex);
    std::snprintf(shortName, sizeof(shortName), "%s", d->name.c_str());
    prctl(PR_SET_NAME, shortName, 0, 0, 0);
  }
  CThreadManager::instance()->AddThread(t);

  t->ThreadProc();

  if (d->queue) d->queue->ClearMessage();
  // Unregistered before the start semaphore is free, so a new run of the same
  // object cannot register before this one has left the registry.
  CThreadManager::instance()->RemoveThread(t);
  int waiters = 0;
  {
    CGuard guard(d->stateMutex);
    d->running = false;
    waiters = d->waiters;
    d->waiters = 0;
    // Inside the mutex: a new run marks itself running only after this one
    // has marked its end.
    d->startSemaphore.Post();
  }
  // Last touch of the thread data: once posted, a waiter may destroy it.
  for (int i = 0; i < waiters; ++i) d->exitSemaphore.Post();
  return nullptr;
}

bool CThread::CalledFromOwnThread() const {
  return m_pData->threadId == GetCurrentThreadID();
}

void CThread::WaitForEnd() {
  if (CalledFromOwnThread()) return;  // a thread that stops itself never waits
  {
    CGuard guard(m_pData->stateMutex);
    if (!m_pData->running) return;
    ++m_pData->waiters;
  }
  m_pData->exitSemaphore.Pend();
}

bool CThread::DestroyThread(bool wait) {
  if (!m_bLoop) return true;
  m_bLoop = false;
  if (m_pData->queue) m_pData->queue->SendMessage(MSG_QUIT_THREAD, 0, 0, 0);
  if (wait) WaitForEnd();
  return true;
}

int CThread::SetThreadName(const char* name) {
  CGuard guard(m_pData->nameMutex);
  m_pData->name = name ? name : "Nonamed";
  return 0;
}

std::string CThread::GetThreadName() const {
  CGuard guard(m_pData->nameMutex);
  return m_pData->name;
}

int32_t CThread::GetThreadID() const {
  return m_pData->threadId;
}

int32_t CThread::GetPriority() const {
  return m_pData->priority;
}

void CThread::SetTimeout(uint32_t ms) {
  if (ms == 0) {
    m_pData->deadline = 0;
    return;
  }
  uint32_t deadline = static_cast<uint32_t>(CTime::getCurrentMilliSecond()) + ms;
  // A deadline past the 32-bit wrap could never be compared with the tick.
  m_pData->deadline = deadline < ms ? 0 : deadline;
}

bool CThread::IsTimeout() const {
  uint32_t deadline = m_pData->deadline;
  return deadline != 0 && deadline < static_cast<uint32_t>(CTime::getCurrentMilliSecond());
}

bool CThread::SendMessage(uint32_t msg, uint32_t wParam, uint32_t lParam, uint32_t priority) {
  return m_pData->queue ? m_pData->queue->SendMessage(msg, wParam, lParam, priority) : false;
}

bool CThread::RecvMessage(CMsgQue::tagMSG* out, bool wait) {
  return m_pData->queue ? m_pData->queue->RecvMessage(out, wait) : false;
}

void CThread::QuitMessage() {
  if (m_pData->queue) m_pData->queue->QuitMessage();
}

void CThread::ClearMessage() {
  if (m_pData->queue) m_pData->queue->ClearMessage();
}
