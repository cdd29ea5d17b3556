// A slot for a function the device's pushed messages call, with its user
// value. The one calling policy: the function is copied under the slot's lock
// and called after the lock is released, so user code never runs with a
// manager lock held and may register or clear functions itself.
#pragma once

#include "Infra/Mutex.h"

template <typename Fn>
class CLocalSdkCallbackSlot {
 public:
  void Set(Fn fn, void* user = nullptr) {
    CGuard guard(m_Lock);
    m_Fn = fn;
    m_User = user;
  }
  void SetUser(void* user) {
    CGuard guard(m_Lock);
    m_User = user;
  }
  // The function (null when none) and, when asked, its user value.
  Fn Get(void** user = nullptr) {
    CGuard guard(m_Lock);
    if (user != nullptr) *user = m_User;
    return m_Fn;
  }
  // As Get, and the user value is handed out only once.
  Fn TakeUser(void** user) {
    CGuard guard(m_Lock);
    *user = m_User;
    if (m_Fn != nullptr) m_User = nullptr;
    return m_Fn;
  }

 private:
  CMutex m_Lock;
  Fn m_Fn = nullptr;
  void* m_User = nullptr;
};
