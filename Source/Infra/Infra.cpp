/*
 * Starts the foundation: prints the build banner, starts the timer manager's thread and records
 * the calling thread as the main thread.
 */
#include "Infra/Infra.h"

#include <cstdio>

#include "Infra/Thread.h"
#include "Infra/ThreadManager.h"
#include "Infra/TimerManager.h"

CInfra* CInfra::instance() {
  // Created on first use and never destroyed.
  static CInfra* infra = new CInfra;
  return infra;
}

CInfra::~CInfra() {}

bool CInfra::start() {
  printf("\n\nInfra: $base Dir %s, $Source svn: %s, $Include svn: %s, $Build in:%s, %s\n", "Trunk", "16181", "2915",
         "Sep  9 2015", "18:33:07");
  puts("CInfra::start()>>>>>>>>>>");
  CTimerManager::instance()->CreateThread();
  CThreadManager::instance()->SetMainThreadID(CThread::GetCurrentThreadID());
  return true;
}
