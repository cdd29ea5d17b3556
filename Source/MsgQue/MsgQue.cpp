/*
 * A thin handle over CMsgQueImp: the constructor creates the implementation with the given
 * capacity, the destructor deletes it, and every other call is forwarded unchanged.
 */
#include "Infra/MsgQue.h"

CMsgQue::CMsgQue(int capacity) : m_pImp(new CMsgQueImp(capacity)) {}

CMsgQue::~CMsgQue() { delete m_pImp; }

bool CMsgQue::SendMessage(uint32_t msg, uint32_t wParam, uint32_t lParam, uint32_t priority) {
  return m_pImp->SendMessage(msg, wParam, lParam, priority);
}

// With wait true this blocks until a message is posted; with false it returns false at once on an
// empty queue.
bool CMsgQue::RecvMessage(tagMSG* out, bool wait) { return m_pImp->RecvMessage(out, wait); }

void CMsgQue::QuitMessage() { m_pImp->QuitMessage(); }

void CMsgQue::ClearMessage() { m_pImp->ClearMessage(); }

void CMsgQue::SetMsgSize(int capacity) { m_pImp->SetMsgSize(capacity); }

int CMsgQue::GetMsgSize() { return m_pImp->GetMsgSize(); }

int CMsgQue::GetMsgCount() { return m_pImp->GetMsgCount(); }
