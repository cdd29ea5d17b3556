#include "LocalSDKManage/LiveRestart.h"

#include <utility>

namespace {
// Idle wake-up: only so that a stop is noticed without a post.
constexpr uint32_t kIdleWaitMs = 1000;
}  // namespace

CLiveRestart::CLiveRestart(std::function<bool()> attempt, uint32_t retryMs)
    : CThread("LiveRestart", 39, 0, 0), m_Attempt(std::move(attempt)), m_RetryMs(retryMs), m_Signal(0) {}

CLiveRestart::~CLiveRestart() {
  Stop();
}

bool CLiveRestart::Start() {
  if (m_bLoop) return true;
  m_Quit = false;
  return CreateThread();
}

void CLiveRestart::Stop() {
  if (!m_bLoop) return;
  m_Quit = true;
  m_Signal.Post();
  DestroyThread(true);
}

void CLiveRestart::Trigger() {
  if (!m_Pending.exchange(true)) m_Signal.Post();
}

void CLiveRestart::ThreadProc() {
  while (m_bLoop && !m_Quit) {
    m_Signal.Pend(m_Pending ? m_RetryMs : kIdleWaitMs);
    if (m_Quit) break;
    if (!m_Pending) continue;
    // Cleared first: a loss seen during the attempt triggers another round.
    m_Pending = false;
    if (!m_Attempt()) m_Pending = true;
  }
}
