// Runs one job at a time on a pooled thread.
#pragma once

#include <cstdint>

#include "Infra/MsgQue.h"
#include "Infra/ThreadJob.h"

class CMutex;
class PooledThread;

class IThreadLet {
 public:
  virtual ~IThreadLet() {}
  virtual bool run(const char* name, ThreadJob job, uint32_t argument, uint32_t timeoutMs) = 0;
  virtual bool stop(bool wait) = 0;
  virtual bool isRunning() = 0;
  virtual bool SendMessage(uint32_t msg, uint32_t wParam, uint32_t lParam, uint32_t priority) = 0;
  virtual bool RecvMessage(CMsgQue::tagMSG* out, bool wait) = 0;
  virtual void QuitMessage() = 0;
  virtual void ClearMessage() = 0;
  virtual bool IsTimeout() = 0;
  virtual void SetLoop(bool loop) = 0;
  virtual bool IsLoop() = 0;
  virtual int32_t GetThreadID() = 0;
};

class Threadlet : public IThreadLet {
 public:
  Threadlet();
  // Detaches from a running job without stopping it.
  ~Threadlet() override;
  Threadlet(const Threadlet&) = delete;
  Threadlet& operator=(const Threadlet&) = delete;

  // False when this threadlet already has a job running.
  bool run(const char* name, ThreadJob job, uint32_t argument, uint32_t timeoutMs) override;
  // Stops the pooled thread running the job (true when there is none).
  bool stop(bool wait) override;
  bool isRunning() override;
  // Without a pooled thread Send/Recv do nothing and return true; pooled
  // threads have no queue, so with one they return false.
  bool SendMessage(uint32_t msg, uint32_t wParam, uint32_t lParam, uint32_t priority) override;
  bool RecvMessage(CMsgQue::tagMSG* out, bool wait) override;
  void QuitMessage() override;
  void ClearMessage() override;
  bool IsTimeout() override;
  void SetLoop(bool loop) override;
  bool IsLoop() override;
  int32_t GetThreadID() override;

  // Guards the links threadlet -> pooled thread and pooled thread -> owner.
  static CMutex& LinkLock();

 private:
  friend class PooledThread;

  PooledThread* m_pThread;  // guarded by LinkLock()
};
