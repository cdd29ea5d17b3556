/*
 * Arms, waits on and abandons the single pending-answer slot. The lock guards the slot's fields,
 * and the event is reset after arming, outside the lock, so a stale signal cannot end the next
 * wait.
 */
#include "LocalSDKManage/LocalSdkAnswerSlot.h"

void CLocalSdkAnswerSlot::Arm(uint16_t answerId, void* rec, size_t cap, int useV2) {
  {
    CGuard guard(m_Lock);
    m_Want = answerId;
    m_Done = false;
    m_Rec = rec;
    m_Cap = rec != nullptr ? cap : 0;
    if (useV2 >= 0) m_UseV2 = useV2;
  }
  // A signal left from an earlier answer must not end this wait.
  m_Event.Reset();
}

bool CLocalSdkAnswerSlot::Wait(int ms, int* result) {
  m_Event.Wait(ms);
  m_Event.Reset();
  CGuard guard(m_Lock);
  const bool answered = m_Done;
  if (answered) *result = m_Result;
  Disarm();
  return answered;
}

void CLocalSdkAnswerSlot::Abandon() {
  {
    CGuard guard(m_Lock);
    m_Done = false;
    Disarm();
  }
  m_Event.Reset();
}
