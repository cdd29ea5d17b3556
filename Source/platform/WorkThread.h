#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Infra/StackSize.h"

// Platform-side thread wrapper: runs one function once, or again and again
// with a pause between calls. Start, Stop and the destructor belong to the
// owning thread; IsRunning may be read from any thread. The thread runs on a
// kWorkThreadStackSize stack.
class CWorkThread {
 public:
  typedef int (*Fn)(void* arg);  // the result is ignored

  CWorkThread() = default;
  ~CWorkThread();
  CWorkThread(const CWorkThread&) = delete;
  CWorkThread& operator=(const CWorkThread&) = delete;

  // Does nothing while running. Otherwise runs fn(arg) on a new thread: once,
  // or repeatedly with intervalMs between the calls. A one-shot thread that
  // has ended is joined here before the new one starts. A thread that cannot
  // be created leaves it not running (and says so on stderr).
  void Start(Fn fn, void* arg, bool once, int intervalMs);
  // Clears running, cuts the pause short and joins the thread. The call in
  // progress, if any, is waited for.
  void Stop();
  // False once a one-shot body has returned, or after Stop.
  bool IsRunning() const { return m_Running.load(); }

 private:
  static void* Entry(void* self);
  void Loop();
  bool CalledFromOwnThread() const;

  pthread_t m_Handle = pthread_t();
  bool m_Joinable = false;  // owner only: m_Handle is a thread not yet joined
  std::atomic<bool> m_Running{false};
  int m_IntervalMs = 0;  // set before the thread starts
  bool m_Once = false;
  Fn m_Fn = nullptr;
  void* m_Arg = nullptr;

  std::mutex m_Lock;  // with m_Wake: cuts the pause short on Stop
  std::condition_variable m_Wake;
};
