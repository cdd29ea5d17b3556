/*
 * Runs a function on a pthread, once or repeatedly. Start stores fn, arg and the interval, raises
 * m_Running and creates the thread; Loop calls fn until m_Running drops; Stop clears it, wakes the
 * pause and joins. m_Joinable marks a handle not yet joined, so no path joins twice or joins from
 * the thread itself.
 */
#include "platform/WorkThread.h"

#include <chrono>
#include <cstdio>
#include <cstring>

CWorkThread::~CWorkThread() {
  Stop();
  // Destroyed by its own thread: nobody is left to join it.
  if (m_Joinable) pthread_detach(m_Handle);
}

void CWorkThread::Start(Fn fn, void* arg, bool once, int intervalMs) {
  if (m_Running.load()) return;
  // A one-shot body that returned left its thread ended but not reclaimed.
  if (m_Joinable && !CalledFromOwnThread()) {
    pthread_join(m_Handle, nullptr);
    m_Joinable = false;
  }
  m_Fn = fn;
  m_Arg = arg;
  m_Once = once;
  m_IntervalMs = intervalMs;
  // Set before the thread is created so that Loop's first check sees true; a failed create lowers
  // it again.
  m_Running.store(true);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kWorkThreadStackSize);
    if (rc == 0) rc = pthread_create(&m_Handle, &attr, &CWorkThread::Entry, this);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    m_Running.store(false);
    std::fprintf(stderr, "CWorkThread: cannot create a thread: %s\n", std::strerror(rc));
    return;
  }
  m_Joinable = true;
}

void CWorkThread::Stop() {
  {
    // Cleared under m_Lock so that Loop cannot test the predicate, miss this store and then sleep
    // out the whole interval.
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Running.store(false);
  }
  m_Wake.notify_all();
  if (m_Joinable && !CalledFromOwnThread()) {
    pthread_join(m_Handle, nullptr);
    m_Joinable = false;
  }
}

bool CWorkThread::CalledFromOwnThread() const {
  return pthread_equal(m_Handle, pthread_self()) != 0;
}

void* CWorkThread::Entry(void* self) {
  static_cast<CWorkThread*>(self)->Loop();
  return nullptr;
}

void CWorkThread::Loop() {
  while (m_Running.load()) {
    if (m_Fn != nullptr) m_Fn(m_Arg);
    if (m_Once) {
      m_Running.store(false);
      return;
    }
    std::unique_lock<std::mutex> lock(m_Lock);
    // An interval of zero or less waits zero ms, so fn runs back to back.
    m_Wake.wait_for(lock, std::chrono::milliseconds(m_IntervalMs > 0 ? m_IntervalMs : 0),
                    [this] { return !m_Running.load(); });
  }
}
