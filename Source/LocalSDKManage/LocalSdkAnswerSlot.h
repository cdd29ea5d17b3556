// The one pending LocalSDK request: which answer id completes it, the
// caller's record that answer may fill, and the wait for it.
//
// One thread waits (the caller, serialised by its own request lock); the
// receive thread offers every answer. Only an awaited id is applied, at most
// once, and only while the caller still waits: a late answer never reaches a
// record whose call has returned. The awaited ids are the request's own
// answer id and, on a connection whose device sends answers meaning "done"
// for whatever is pending, the ids the slot was made to accept always.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Infra/Mutex.h"
#include "Infra/OSEvent.h"
#include "LocalSDKManage/LocalSdkAnswerShape.h"

class CLocalSdkAnswerSlot {
 public:
  // completesAny: ids (beyond the armed one) that complete any pending
  // request; none when null.
  explicit CLocalSdkAnswerSlot(bool (*completesAny)(uint16_t answerId) = nullptr)
      : m_CompletesAny(completesAny) {}

  // The event exists between Open and Close (the manager's start and stop).
  bool Open() { return m_Event.Create(0, 0) == 0; }
  void Close() { m_Event.Close(); }

  // Arms the slot for answerId. useV2 < 0 keeps the caller layout of the
  // previous request (it is sticky, as the device's generation is).
  void Arm(uint16_t answerId, void* rec, size_t cap, int useV2);
  // Waits up to ms for the answer, then disarms. True when it was applied;
  // *result then holds its outcome.
  bool Wait(int ms, int* result);
  // Ends a wait early without an answer (the manager stops).
  void Cancel() { m_Event.Signal(); }
  // The request could not be sent: disarms without waiting, so nothing
  // completes it any more.
  void Abandon();

  // The receive thread offers an answer. When it is the awaited one, shape
  // runs under the slot's lock with the caller's record and returns the
  // outcome, and the wait ends; otherwise nothing is touched and false is
  // returned.
  template <typename Shape>
  bool Offer(uint16_t answerId, Shape&& shape) {
    {
      CGuard guard(m_Lock);
      if (m_Want == 0 || m_Done) return false;
      if (m_Want != answerId && (m_CompletesAny == nullptr || !m_CompletesAny(answerId))) return false;
      LocalSdkAnswerTarget target;
      target.rec = m_Rec;
      target.cap = m_Cap;
      target.callerV2 = m_UseV2 != 0;
      m_Result = shape(target);
      m_Done = true;
      Disarm();
    }
    m_Event.Signal();
    return true;
  }

 private:
  void Disarm() {
    m_Want = 0;
    m_Rec = nullptr;
    m_Cap = 0;
  }

  bool (*const m_CompletesAny)(uint16_t answerId);
  CMutex m_Lock;
  COSEvent m_Event;
  uint16_t m_Want = 0;  // 0: no request waits
  bool m_Done = false;
  void* m_Rec = nullptr;
  size_t m_Cap = 0;
  int m_UseV2 = 0;
  int m_Result = 0;
};
