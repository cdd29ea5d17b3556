/*
 * Receives every whole LocalSDK message, from the client's tap or directly from the probe's
 * playback connection. It hands each one to the observer and, for messages received on the control
 * socket, appends a header summary to a list. A check takes a mark with ControlMark before sending
 * a request, then scans from that mark for the answer, either by id or as the first id the device
 * does not send unasked. Everything runs under one mutex, so the observer is also called with the
 * lock held.
 */
#include "MessageLog.h"

#include <cstring>

#include "LocalSDKManage/LocalSdkMessageIds.h"
#include "LocalSDKManage/LocalSdkWire.h"

namespace {

// Only messages on this socket feed the searchable list; all others reach only the observer.
constexpr char kControlSocket[] = ".localsdk";

// Messages the device application sends unasked: never an answer.
bool Unasked(uint16_t id) {
  switch (id) {
    case kMsgNotify1005:
    case kMsgRs485Data:
    case kMsgRs232Data:
    case kMsgNotify1105:
    case kMsgUpgradeProgress:
    case kMsgDevQuery:
    case kMsgVoiceData:
    case kMsgNotify2506:
    case kMsgPreRecordData:
    case kMsgGpsData:
      return true;
    default:
      return false;
  }
}

}  // namespace

void CMessageLog::Install() {
  LocalSdkSetTap(&CMessageLog::Tap, this);
}

void CMessageLog::Uninstall() {
  LocalSdkSetTap(nullptr, nullptr);
}

void CMessageLog::Tap(const char* socket, LocalSdkTapDirection direction, const uint8_t* msg, size_t len,
                      void* user) {
  static_cast<CMessageLog*>(user)->Record(socket, direction, msg, len);
}

void CMessageLog::Record(const char* socket, LocalSdkTapDirection direction, const uint8_t* msg, size_t len) {
  // Anything shorter than a header cannot be decoded, so it is dropped before even the observer
  // sees it.
  if (len < static_cast<size_t>(LOCALSDK_HEAD_LEN)) return;
  std::lock_guard<std::mutex> guard(m_Lock);
  if (m_Observer) m_Observer(socket, direction, msg, len);
  if (direction != LocalSdkTapDirection::kReceived || std::strcmp(socket, kControlSocket) != 0) return;
  const LocalSdkHeader head = LocalSdkDecodeHeader(msg);
  SeenMessage seen;
  seen.socket = socket;
  seen.direction = direction;
  seen.id = head.MsgId;
  seen.dataLen = head.DataLen;
  seen.result = head.Result;
  seen.at = ProbeClock::now();
  m_Control.push_back(seen);
}

size_t CMessageLog::ControlMark() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Control.size();
}

bool CMessageLog::FindReceived(size_t mark, uint16_t id, SeenMessage* out) {
  std::lock_guard<std::mutex> guard(m_Lock);
  for (size_t i = mark; i < m_Control.size(); ++i) {
    if (m_Control[i].id == id) {
      *out = m_Control[i];
      return true;
    }
  }
  return false;
}

bool CMessageLog::FirstAnswerLike(size_t mark, SeenMessage* out) {
  std::lock_guard<std::mutex> guard(m_Lock);
  for (size_t i = mark; i < m_Control.size(); ++i) {
    if (!Unasked(m_Control[i].id)) {
      *out = m_Control[i];
      return true;
    }
  }
  return false;
}
