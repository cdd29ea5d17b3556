/*
 * Turns an awaited answer's payload into the caller's record, choosing the shape first by handler
 * group and then by message id. LocalSdkShapeAnswer starts the outcome from the header's result
 * and hands a Shaping view (header, payload, target, outcome) to one shaper. Each shaper checks
 * the payload length against what the device's generation should send and sets a size code on
 * mismatch. Otherwise it copies or converts into the record, bounded by the record's capacity.
 * LocalSdkCallerRecordLen and LocalSdkExpectedAnswerSize describe the same shapes from the
 * catalogue side: the record a caller supplies and the payload lengths accepted.
 */
#include "LocalSDKManage/LocalSdkAnswerShape.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "LocalSDKManage/LocalSdkDeviceInfo.h"
#include "LocalSDKManage/LocalSdkGeneration.h"
#include "LocalSDKManage/LocalSdkMessageIds.h"
#include "LocalSDKManage/LocalSdkOps.h"
#include "LocalSDKManage/LocalSdkRecords.h"

namespace {

// RSP_COPY_AT8 answers are written 8 bytes into the caller's record, and LocalSdkCallerRecordLen
// adds the same 8, so the two must change together.
constexpr size_t kAt8Offset = 8;

// One answer being shaped: its bytes, the caller's record and the outcome.
struct Shaping {
  const LocalSdkHeader& head;
  const uint8_t* payload;
  const LocalSdkAnswerTarget& t;
  // The outcome is written in place: a shaper's result, ready and undefined go straight into what
  // LocalSdkShapeAnswer returns, so Shaping must not outlive that call.
  LocalSdkAnswerOutcome& out;

  // False (and -1004) when the caller's record is smaller than need.
  bool Fits(size_t need) {
    // A null record passes, because nothing will be written to it.
    if (t.rec == nullptr || t.cap >= need) return true;
    out.result = LOCALSDK_ERR_ARG;
    return false;
  }
  uint8_t* Rec() const { return static_cast<uint8_t*>(t.rec); }
};

// The answer must be exactly rspSize bytes, or the rule's own mismatch code becomes the result. A
// record too small for offset plus rspSize is skipped silently, so the result stays 0.
void CopyFixed(Shaping& s, const SdkOp& rule, size_t offset) {
  if (s.head.DataLen != rule.rspSize) {
    s.out.result = rule.mismatch;
    return;
  }
  if (s.t.rec != nullptr && offset + rule.rspSize <= s.t.cap)
    std::memcpy(s.Rec() + offset, s.payload, rule.rspSize);
}

// Either wire layout is decoded into the 172-byte form, and a decode failure for any other length
// becomes the result. The record is filled only when it holds the whole struct; a smaller one is
// left untouched without an error.
void DeviceInfo(Shaping& s) {
  LOCALSDK_DEVICE_INFO_V2 info;
  int rc = LocalSdkDecodeDeviceInfo(s.payload, s.head.DataLen, &info);
  if (rc != 0) {
    s.out.result = rc;
  } else if (s.t.rec != nullptr && s.t.cap >= sizeof(info)) {
    std::memcpy(s.t.rec, &info, sizeof(info));
  }
}

// The device's generation fixes the expected payload length, unless the config always answers in
// the first layout. The caller's generation fixes the record length. Equal generations copy as is;
// otherwise the converter rewrites the linkage block between prefix and tail.
void GenConfig(Shaping& s, const LocalSdkGenConfig& cfg) {
  const bool deviceV2 = s.t.deviceV2 && !cfg.answerAlwaysV1;
  const size_t expected = deviceV2 ? cfg.v2Len() : cfg.v1Len;
  if (s.head.DataLen != expected) {
    if (s.head.MsgId == kMsgMotionRsp) {
      // This is a diagnostic for one id only; the size error below is set for every id.
      printf("\n====pHead->DataLen[%d]=====size[%d]=====g_LocalVersions[%d]==\n",
             static_cast<int>(s.head.DataLen), static_cast<int>(cfg.v2Len()), s.t.deviceV2 ? 1 : 0);
    }
    s.out.result = LOCALSDK_ERR_SIZE2;
    return;
  }
  const size_t target = s.t.callerV2 ? cfg.v2Len() : cfg.v1Len;
  // A record too small for the caller's layout is skipped and the result stays 0, unlike Fits,
  // which reports the argument error.
  if (s.t.rec == nullptr || s.t.cap < target) return;
  if (deviceV2 == s.t.callerV2) {
    std::memcpy(s.Rec(), s.payload, expected);
  } else if (deviceV2) {
    LocalSdkConfigToV1(cfg.prefix, s.payload, expected, s.Rec());
  } else {
    LocalSdkConfigToV2(cfg.prefix, s.payload, expected, s.Rec());
  }
}

// A first-generation device must send the full table, while a second-generation one may send any
// length, read as whole entries with any partial entry dropped by the division. A V1 caller gets a
// flat copy. A V2 caller passes a descriptor whose maxChannelNum bounds the copy into pCfg and
// whose count reports what was written.
void AlarmOut(Shaping& s) {
  constexpr size_t kEntry = sizeof(LOCALSDK_ALARMOUT_CFG);
  constexpr size_t kFull = kEntry * LOCALSDK_ALARMOUT_ENTRIES;
  const size_t entries = s.head.DataLen / kEntry;
  const bool fullAnswer = s.head.DataLen == kFull;
  if (!fullAnswer && !s.t.deviceV2) {
    s.out.result = LOCALSDK_ERR_SIZE2;
    return;
  }
  if (s.t.rec == nullptr) return;
  if (!s.t.callerV2) {
    const size_t n = std::min<size_t>(entries, LOCALSDK_ALARMOUT_ENTRIES);
    // The copy is bounded twice, by whole entries up to the table size and by cap, so a record
    // smaller than one entry receives part of one.
    std::memcpy(s.t.rec, s.payload, std::min(n * kEntry, s.t.cap));
  } else {
    if (!s.Fits(sizeof(LOCALSDK_ALARMOUT_CFG_ALL))) return;
    auto* all = static_cast<LOCALSDK_ALARMOUT_CFG_ALL*>(s.t.rec);
    if (!fullAnswer) {
      printf("\n=====DataLen[%d]=========sizeof(LOCALSDK_ALARMOUT_CFG),%d===\n",
             static_cast<int>(s.head.DataLen), static_cast<int>(kEntry));
      printf("\n========nRet: %d====pcfgall->maxChannelNum[%d]===========\n", static_cast<int>(entries),
             all->maxChannelNum);
    }
    // A negative maxChannelNum counts as 0. Example: with 3 entries answered and maxChannelNum 2,
    // 2 entries are copied and count becomes 2.
    const size_t n = std::min<size_t>(entries, static_cast<size_t>(std::max(all->maxChannelNum, 0)));
    if (all->pCfg != nullptr && n > 0) std::memcpy(all->pCfg, s.payload, n * kEntry);
    // count is 0 when pCfg is null, even though entries arrived.
    all->count = all->pCfg != nullptr ? static_cast<int>(n) : 0;
  }
  if (fullAnswer) puts("cbCommon: LOCALSDK_GET_ALARM_OUTPUT_RSP");
}

void WorkState(Shaping& s) {
  const bool v1Answer = s.head.DataLen == LOCALSDK_WORK_STATE_LEN;
  // A second-generation answer only needs to reach the tail length; leftover bytes that make no
  // whole entry are tolerated, because the converters count entries by division and read the tail
  // from the payload's end.
  if (!v1Answer && (!s.t.deviceV2 || s.head.DataLen < LOCALSDK_WORK_STATE_TAIL_LEN)) {
    s.out.result = LOCALSDK_ERR_SIZE2;
    return;
  }
  if (s.t.rec == nullptr) return;
  // Unlike GenConfig, a record too small for the caller's layout sets the argument error rather
  // than being skipped.
  if (!s.Fits(s.t.callerV2 ? sizeof(LOCALSDK_WORK_STATE_V2) : LOCALSDK_WORK_STATE_LEN)) return;
  if (!s.t.callerV2) {
    if (v1Answer) {
      std::memcpy(s.t.rec, s.payload, LOCALSDK_WORK_STATE_LEN);
    } else {
      LocalSdkWorkStateV2ToV1(s.payload, s.head.DataLen, s.Rec());
    }
    return;
  }
  auto* state = static_cast<LOCALSDK_WORK_STATE_V2*>(s.t.rec);
  if (v1Answer) {
    LocalSdkWorkStateV1ToV2(s.payload, state);
  } else {
    printf("\n=LOCALSDK_HEAD_LEN: %d=\n", LOCALSDK_HEAD_LEN);
    LocalSdkWorkStateV2ToV2(s.payload, s.head.DataLen, state);
  }
}

// The length must match the device's own generation exactly. A V1 device's answer always yields
// the V1 length, even for a V2 caller. A V2 answer is copied whole for a V2 caller, or only its
// first V1-length bytes for a V1 caller.
void ChannelInfo(Shaping& s) {
  size_t copy = 0;
  if (s.head.DataLen == LOCALSDK_CHANNEL_INFO_LEN && !s.t.deviceV2) {
    copy = LOCALSDK_CHANNEL_INFO_LEN;
  } else if (s.head.DataLen == LOCALSDK_CHANNEL_INFO_V2_LEN && s.t.deviceV2) {
    copy = s.t.callerV2 ? LOCALSDK_CHANNEL_INFO_V2_LEN : LOCALSDK_CHANNEL_INFO_LEN;
  } else {
    s.out.result = LOCALSDK_ERR_SIZE;
    return;
  }
  if (s.t.rec != nullptr) std::memcpy(s.t.rec, s.payload, std::min(copy, s.t.cap));
}

// A {records, capacity, count} descriptor: count = min(records, capacity).
void List(Shaping& s, size_t recordLen) {
  // A null record is skipped without error, while a descriptor record that is too short sets the
  // argument error.
  if (s.t.rec == nullptr || !s.Fits(sizeof(LOCALSDK_LIST))) return;
  auto* list = static_cast<LOCALSDK_LIST*>(s.t.rec);
  const size_t n =
      std::min<size_t>(s.head.DataLen / recordLen, static_cast<size_t>(std::max(list->capacity, 0)));
  if (list->pList != nullptr && n > 0) std::memcpy(list->pList, s.payload, n * recordLen);
  list->count = list->pList != nullptr ? static_cast<int>(n) : 0;
}

// 4-byte entries; the clamped count is written back over the capacity.
void TimeSynList(Shaping& s) {
  if (s.t.rec == nullptr || !s.Fits(sizeof(LOCALSDK_TIMESYN_LIST))) return;
  auto* list = static_cast<LOCALSDK_TIMESYN_LIST*>(s.t.rec);
  // num is read as the caller's capacity before it is overwritten with the count.
  const size_t n = std::min<size_t>(s.head.DataLen / 4, static_cast<size_t>(std::max(list->num, 0)));
  if (list->pList != nullptr && n > 0) std::memcpy(list->pList, s.payload, n * 4);
  list->num = list->pList != nullptr ? static_cast<int>(n) : 0;
}

// The order of checks decides which shaper runs: handshake ack, device info and camera name come
// first, then the generation-config lookup, then the special ids. Only ids none of these claim
// fall to the catalogue's response rule. An id with no rule, or with an unlisted rule, sets
// undefined and keeps the result.
void Common(Shaping& s) {
  const uint16_t id = s.head.MsgId;
  if (id == kMsgHandshakeAck) {
    s.out.ready = true;
    return;
  }
  if (id == kMsgDevInfo) return DeviceInfo(s);
  if (id == kMsgCamName) {
    // The name's length is the device's; the copy stops at the caller's record.
    if (s.t.rec != nullptr) std::memcpy(s.t.rec, s.payload, std::min<size_t>(s.head.DataLen, s.t.cap));
    return;
  }
  const LocalSdkGenConfig* gen = LocalSdkFindGenConfig(id);
  // LocalSdkFindGenConfig also matches set-request ids; only the get-answer id is shaped here, and
  // a set id falls through.
  if (gen != nullptr && gen->getRsp == id) return GenConfig(s, *gen);
  switch (id) {
    case kMsgAlarmOut:
      return AlarmOut(s);
    case kMsgWorkState:
      return WorkState(s);
    case kMsgChannelInfo:
      return ChannelInfo(s);
    case kMsgWlanList:
      return List(s, LOCALSDK_WLAN_RECORD_LEN);
    case kMsgTimeSyn:
      return TimeSynList(s);
    default:
      break;
  }
  const SdkOp* rule = LocalSdkFindResponse(id);
  // RSP_ACK and RSP_RESULT carry no record, so only the header's result is reported.
  switch (rule ? rule->rule : RSP_UNHANDLED) {
    case RSP_ACK:
    case RSP_RESULT:
      return;
    case RSP_ACK_READY:
      s.out.ready = true;
      return;
    case RSP_COPY:
      return CopyFixed(s, *rule, 0);
    case RSP_COPY_AT8:
      return CopyFixed(s, *rule, kAt8Offset);
    default:
      s.out.undefined = true;
      return;
  }
}

void Serial(Shaping& s) {
  switch (s.head.MsgId) {
    case kLocalSdkOps[OP_RS485Read].rsp:
    case kLocalSdkOps[OP_RS232Read].rsp:
      // A read answer with a nonzero result or an empty payload keeps the header's result and
      // writes nothing.
      if (s.out.result == 0 && s.head.DataLen >= 1) {
        // One length byte, then the data: never more than the answer holds,
        // nor than the caller asked for.
        size_t n = std::min<size_t>(s.payload[0], s.head.DataLen - 1);
        if (s.t.rec != nullptr) {
          n = std::min(n, s.t.cap);
          std::memcpy(s.t.rec, s.payload + 1, n);
        }
        // With a null record, the result is still the count bounded by the payload.
        s.out.result = static_cast<int>(n);
      }
      return;
    case kLocalSdkOps[OP_RS232Write].rsp:
    case kLocalSdkOps[OP_RS485CommStart].rsp:
    case kLocalSdkOps[OP_RS485CommStop].rsp:
    case kLocalSdkOps[OP_RS232CommStart].rsp:
    case kLocalSdkOps[OP_RS232CommStop].rsp:
      // The device's result code on these means nothing to the caller.
      s.out.result = 0;
      return;
    default:
      return;
  }
}

}  // namespace

// Common, RecordList and RecordCount shape only on a zero result, so an error answer leaves the
// record untouched; Serial runs whatever the result is. RecordCount shapes only ids whose
// catalogue rule is RSP_COPY.
LocalSdkAnswerOutcome LocalSdkShapeAnswer(LocalSdkHandler handler, const LocalSdkHeader& head,
                                          const uint8_t* payload, const LocalSdkAnswerTarget& target) {
  LocalSdkAnswerOutcome out;
  out.result = head.Result;
  Shaping s{head, payload, target, out};
  switch (handler) {
    case LocalSdkHandler::Common:
      if (out.result == 0) Common(s);
      break;
    case LocalSdkHandler::RecordList:
      if (out.result == 0) List(s, LOCALSDK_FILE_RECORD_LEN);
      break;
    case LocalSdkHandler::RecordCount: {
      const SdkOp* rule = LocalSdkFindResponse(head.MsgId);
      if (out.result == 0 && rule != nullptr && rule->rule == RSP_COPY) CopyFixed(s, *rule, 0);
      break;
    }
    case LocalSdkHandler::Serial:
      Serial(s);
      break;
    default:
      break;  // the result alone
  }
  return out;
}

// These sizes must agree with the shapers: Fits checks the V2 work-state, alarm-output and list
// descriptors against them, and CopyFixed needs the 8-byte offset for COPY_AT8 answers.
size_t LocalSdkCallerRecordLen(const SdkOp& op, bool callerV2) {
  switch (op.rsp) {
    case kMsgWorkState:
      return callerV2 ? sizeof(LOCALSDK_WORK_STATE_V2) : LOCALSDK_WORK_STATE_LEN;
    case kMsgAlarmOut:
      return callerV2 ? sizeof(LOCALSDK_ALARMOUT_CFG_ALL) : op.rspSize;
    case kMsgWlanList:
      return sizeof(LOCALSDK_LIST);
    case kMsgTimeSyn:
      return sizeof(LOCALSDK_TIMESYN_LIST);
    default:
      return op.rule == RSP_COPY_AT8 ? kAt8Offset + op.rspSize : op.rspSize;
  }
}

// A zero unit rejects rather than divides by zero. Example for kTail: with bytes 8, unit 4 and alt
// 0, lengths 8, 12 and 16 pass and 10 fails.
bool LocalSdkAnswerSize::Accepts(size_t len) const {
  switch (kind) {
    case kAny:
      return true;
    case kExact:
      return len == bytes || (alt != 0 && len == alt);
    case kMultiple:
      return unit != 0 && len % unit == 0;
    case kTail:
      return (alt != 0 && len == alt) || (unit != 0 && len >= bytes && (len - bytes) % unit == 0);
  }
  return false;
}

// Checks follow the same order as the shapers: generation configs, then specially shaped ids, then
// file searches, then fixed copies. Anything else keeps the default kAny and accepts every length.
LocalSdkAnswerSize LocalSdkExpectedAnswerSize(const SdkOp& op, bool deviceV2) {
  LocalSdkAnswerSize size;
  auto exact = [&size](size_t bytes, size_t alt) {
    size.kind = LocalSdkAnswerSize::kExact;
    size.bytes = bytes;
    size.alt = alt;
    return size;
  };
  auto records = [&size](size_t unit) {
    size.kind = LocalSdkAnswerSize::kMultiple;
    size.unit = unit;
    return size;
  };
  const LocalSdkGenConfig* gen = LocalSdkFindGenConfig(op.rsp);
  if (gen != nullptr && gen->getRsp == op.rsp) {
    return exact(deviceV2 && !gen->answerAlwaysV1 ? gen->v2Len() : gen->v1Len, 0);
  }
  switch (op.rsp) {
    case kMsgDevInfo:
      return exact(LOCALSDK_DEVICE_INFO_V2_LEN, LOCALSDK_DEVICE_INFO_V1_LEN);
    case kMsgCamName:
      return size;
    case kMsgAlarmOut:
      return deviceV2 ? records(sizeof(LOCALSDK_ALARMOUT_CFG))
                      : exact(sizeof(LOCALSDK_ALARMOUT_CFG) * LOCALSDK_ALARMOUT_ENTRIES, 0);
    case kMsgWorkState:
      // A V1 device allows only the fixed length. A V2 device allows entries plus the tail, or the
      // V1 length, matching what WorkState accepts.
      if (!deviceV2) return exact(LOCALSDK_WORK_STATE_LEN, 0);
      size.kind = LocalSdkAnswerSize::kTail;
      size.bytes = LOCALSDK_WORK_STATE_TAIL_LEN;
      size.unit = LOCALSDK_WORK_STATE_ENTRY_LEN;
      size.alt = LOCALSDK_WORK_STATE_LEN;
      return size;
    case kMsgChannelInfo:
      return exact(deviceV2 ? LOCALSDK_CHANNEL_INFO_V2_LEN : LOCALSDK_CHANNEL_INFO_LEN, 0);
    case kMsgWlanList:
      return records(LOCALSDK_WLAN_RECORD_LEN);
    case kMsgTimeSyn:
      return records(4);
    default:
      break;
  }
  // File-search answers reach RecordList, which reads them as whole file records.
  if (op.rsp == kLocalSdkOps[OP_FindFile].rsp || op.rsp == kLocalSdkOps[OP_FindFileV2].rsp) {
    return records(LOCALSDK_FILE_RECORD_LEN);
  }
  if (op.rule == RSP_COPY || op.rule == RSP_COPY_AT8) return exact(op.rspSize, 0);
  return size;
}
