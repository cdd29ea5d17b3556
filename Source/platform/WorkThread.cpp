#include "platform/WorkThread.h"

#include <chrono>

void CWorkThread::Start(Fn fn, void* arg, bool once, int intervalMs) {
  if (m_Running.load()) return;
  // A one-shot body that returned left its thread ended but not reclaimed.
  if (m_Handle.joinable()) m_Handle.join();
  m_Fn = fn;
  m_Arg = arg;
  m_Once = once;
  m_IntervalMs = intervalMs;
  m_Running.store(true);
  m_Handle = std::thread(&CWorkThread::Loop, this);
}

void CWorkThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Running.store(false);
  }
  m_Wake.notify_all();
  if (m_Handle.joinable() && m_Handle.get_id() != std::this_thread::get_id()) m_Handle.join();
}

void CWorkThread::Loop() {
  while (m_Running.load()) {
    if (m_Fn != nullptr) m_Fn(m_Arg);
    if (m_Once) {
      m_Running.store(false);
      return;
    }
    std::unique_lock<std::mutex> lock(m_Lock);
    m_Wake.wait_for(lock, std::chrono::milliseconds(m_IntervalMs > 0 ? m_IntervalMs : 0),
                    [this] { return !m_Running.load(); });
  }
}
