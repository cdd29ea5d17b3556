// State of one CThread, private to the thread module.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Infra/MsgQue.h"
#include "Infra/Mutex.h"
#include "Infra/Semaphore.h"

struct ThreadData {
  ThreadData() : startSemaphore(1), exitSemaphore(0) {}

  std::atomic<int32_t> priority{0};  // requested, then the effective value
  int32_t stackSize = 0;             // 0: kThreadStackSize
  pthread_t handle = pthread_t();
  bool everStarted = false;  // only touched by the owner
  std::atomic<int32_t> threadId{-1};
  std::string name;  // guarded by nameMutex
  mutable CMutex nameMutex;
  CMsgQueImp* queue = nullptr;  // owned; null without a queue
  CSemaphore startSemaphore;    // free while no run is in progress
  std::atomic<uint32_t> deadline{0};
  CSemaphore exitSemaphore;  // posted once per waiter at the end of a run

  // The end of a run and the arrival of waiters meet under this mutex, so a
  // waiter that comes just as the body returns is never left waiting.
  CMutex stateMutex;
  bool running = false;  // guarded by stateMutex: a run has begun and not yet ended
  int waiters = 0;       // guarded by stateMutex
};
