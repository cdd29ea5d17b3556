// Base of every device-side worker: one detached POSIX thread running the
// subclass's ThreadProc, with a start/stop protocol and an optional wait for
// the end of the body.
//
//   class CWorker : public CThread {
//    public:
//     CWorker() : CThread("Worker", 39, 0, 0) {}
//     ~CWorker() override { DestroyThread(true); }
//    private:
//     void ThreadProc() override { while (m_bLoop) { ...; CTime::sleep(1); } }
//   };
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Infra/MsgQue.h"
#include "Infra/StackSize.h"

struct ThreadData;
class Threadlet;

class CThread {
 public:
  // name may be null ("Nonamed"); msgQueSize 0 means no message queue. Only
  // priority 0 selects the round-robin real-time policy. stackSize 0 gives
  // kThreadStackSize (Infra/StackSize.h); a size below the platform's minimum
  // is raised to it.
  CThread(const char* name, int32_t priority, int32_t msgQueSize = 0, int32_t stackSize = 0);
  // Stops the thread if it is running and waits for its body to return (the
  // thread data must outlive it); a subclass should stop its own thread
  // first, while its members still exist.
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the thread. Blocks while a previous run of this object is still
  // ending. False (with a printed line) when the start failed.
  bool CreateThread();
  // Clears m_bLoop and posts MSG_QUIT_THREAD; with wait, blocks until the
  // body has returned, unless called from the thread itself. Always true.
  bool DestroyThread(bool wait);
  bool IsThreadOver() const { return !m_bLoop; }

  int SetThreadName(const char* name);  // null gives "Nonamed"; returns 0
  std::string GetThreadName() const;
  int32_t GetThreadID() const;  // kernel thread id, -1 before the first run
  int32_t GetPriority() const;  // effective priority after the start

  // Watchdog: arm with a deadline ms from now on the millisecond tick; 0 (or
  // a deadline that would wrap the 32-bit tick) disarms it.
  void SetTimeout(uint32_t ms);
  bool IsTimeout() const;

  // The thread's own queue; without one Send/Recv return false.
  bool SendMessage(uint32_t msg, uint32_t wParam = 0, uint32_t lParam = 0, uint32_t priority = 0);
  bool RecvMessage(CMsgQue::tagMSG* out, bool wait = true);
  void QuitMessage();
  void ClearMessage();

  // The calling thread's kernel thread id.
  static int32_t GetCurrentThreadID();

 protected:
  virtual void ThreadProc() = 0;

  // True from a successful start until DestroyThread; ThreadProc loops on it.
  std::atomic<bool> m_bLoop;

 private:
  friend class Threadlet;
  friend class PooledThread;

  static void* ThreadEntry(void* arg);
  bool CalledFromOwnThread() const;
  void WaitForEnd();

  ThreadData* m_pData;
};
