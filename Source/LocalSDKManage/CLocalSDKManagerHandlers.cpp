// CLocalSDKManager: the message handlers, run on the receive thread. Answers
// go to the answer slot (Answer); device-pushed messages call the registered
// function copied out of its slot, with no manager lock held.
#include <cstdio>
#include <cstring>
#include <memory>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSDKManage/LocalSdkMessageIds.h"

namespace {

constexpr size_t kNotify1005Len = 44;
constexpr int kDevQueryTextLen = 16384;

}  // namespace

void CLocalSDKManager::cbCommon(int, const LocalSdkHeader& head, const uint8_t* payload) {
  switch (head.MsgId) {
    case kMsgNotify1005: {
      // A device notification, never an answer.
      void* user;
      LocalSdkNotify1005Callback fn = m_Notify1005.Get(&user);
      if (head.DataLen == kNotify1005Len && fn != nullptr) {
        uint8_t record[kNotify1005Len];
        std::memcpy(record, payload, sizeof(record));
        fn(record, user);
      }
      return;
    }
    case kMsgNotify1105: {
      void* user;
      LocalSdkNotify1105Callback fn = m_Notify1105.TakeUser(&user);
      if (fn != nullptr) fn(0, user);
      return;
    }
    case kMsgDevQuery:
      DevQuery();
      return;
    default:
      Answer(LocalSdkHandler::Common, head, payload);
      return;
  }
}

void CLocalSDKManager::DevQuery() {
  void* user;
  LocalSdkDevQueryCallback fn = m_DevQuery.Get(&user);
  if (fn == nullptr) return;
  std::unique_ptr<char[]> text(new char[kDevQueryTextLen]());
  int rc = fn(text.get(), kDevQueryTextLen, user);
  if (rc >= 0) {
    text[kDevQueryTextLen - 1] = '\0';  // the callback's text stops inside its area
    SendMessage(kMsgDevQueryReply, 0, 0, text.get(), strlen(text.get()) + 1);
  } else {
    SendMessage(kMsgDevQueryReply, 0, 0, nullptr, 0);
  }
}

void CLocalSDKManager::cbLiveData(int, const LocalSdkHeader& head, const uint8_t* payload) {
  // Live slots are channel * 2 + stream over 64 channels and two streams;
  // anything else would land in another channel's slot.
  if (head.Channel >= LOCALSDK_MAX_CHANNELS || head.Stream > 1) return;
  char* msg = const_cast<char*>(reinterpret_cast<const char*>(payload - LOCALSDK_HEAD_LEN));
  LocalSdkLiveStreamSink().InsertDataToQueue(msg, static_cast<int>(LOCALSDK_HEAD_LEN + head.DataLen));
}

void CLocalSDKManager::cbRecordList(int, const LocalSdkHeader& head, const uint8_t* payload) {
  Answer(LocalSdkHandler::RecordList, head, payload);
}

void CLocalSDKManager::cbRecordCount(int, const LocalSdkHeader& head, const uint8_t* payload) {
  Answer(LocalSdkHandler::RecordCount, head, payload);
}

void CLocalSDKManager::cbSerial(int, const LocalSdkHeader& head, const uint8_t* payload) {
  CLocalSdkCallbackSlot<LocalSdkSerialDataCallback>* slot = nullptr;
  switch (head.MsgId) {
    case kMsgRs485Data:
      slot = &m_RS485;
      break;
    case kMsgRs232Data:
      slot = &m_RS232;
      break;
    case kMsgGpsData:
      slot = &m_GPS;
      break;
    default:
      Answer(LocalSdkHandler::Serial, head, payload);
      return;
  }
  // Data the device pushes: it answers no request.
  LocalSdkSerialDataCallback fn = slot->Get();
  if (fn != nullptr) fn(payload, static_cast<int>(head.DataLen), head.Channel);
}

void CLocalSDKManager::cbUpgrade(int, const LocalSdkHeader& head, const uint8_t* payload) {
  if (head.MsgId != kMsgUpgradeProgress) {
    Answer(LocalSdkHandler::Upgrade, head, payload);
    return;
  }
  void* user;
  LocalSdkUpgradeCallback fn = m_Upgrade.Get(&user);
  if (fn != nullptr) fn(head.Result, user);
}

void CLocalSDKManager::cbSnapDone(int, const LocalSdkHeader& head, const uint8_t* payload) {
  Answer(LocalSdkHandler::SnapDone, head, payload);
}

void CLocalSDKManager::cbVoice(int, const LocalSdkHeader& head, const uint8_t* payload) {
  if (head.MsgId != kMsgVoiceData) {
    Answer(LocalSdkHandler::Voice, head, payload);
    return;
  }
  if (head.Result != 0) return;
  void* user;
  LocalSdkVoiceDataCallback fn = m_Voice.Get(&user);
  if (fn != nullptr) fn(head.Channel, payload, static_cast<int>(head.DataLen), user);
}

void CLocalSDKManager::cbNotify2506(int, const LocalSdkHeader& head, const uint8_t* payload) {
  LocalSdkNotify2506Callback fn = m_2506.Get();
  if (fn != nullptr) fn(payload, static_cast<int>(head.DataLen));
}

void CLocalSDKManager::cbPreRecord(int, const LocalSdkHeader& head, const uint8_t* payload) {
  if (head.MsgId != kMsgPreRecordData) {
    Answer(LocalSdkHandler::PreRecord, head, payload);  // 2508 also registers the function
    return;
  }
  LocalSdkPreRecordCallback fn;
  {
    CGuard guard(m_PreRecordLock);
    fn = m_PreRecord;
  }
  // Only this thread feeds the parser, so its frames stay valid while the
  // function runs without the lock.
  if (m_PreRecordParser) {
    m_PreRecordParser->InputData(payload, head.DataLen);
    while (H264_FRAME_INFO* frame = m_PreRecordParser->GetNextFrame()) {
      if (fn != nullptr) fn(frame);
    }
  }
  SendMessage(kMsgPreRecordAck, head.Channel, 0, nullptr, 0);
}
