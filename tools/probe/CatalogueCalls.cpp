/*
 * Turns each catalogue row into something the probe can call. The row table is built from
 * LocalSdkOps.def: the access column picks either a captureless lambda that calls the row's
 * LOCALSDK_ function with the argument shape its signature column names, or null.
 * ProbeRecord::Prepare zeroes the caller's buffers and, where the answer is a list, writes into
 * `bytes` a descriptor that points at the record's `list` area. The lambdas pass r.data(), which
 * is `bytes`, so Prepare has to run before every call. Rows whose signature is MANUAL go through
 * ProbeManualCall instead.
 */
#include "CatalogueCalls.h"

#include <cstring>

#include "LocalSDKManage/LocalSDKManage.h"
#include "LocalSDKManage/LocalSdkGeneration.h"
#include "LocalSDKManage/LocalSdkMessageIds.h"
#include "LocalSDKManage/LocalSdkRecords.h"

namespace {

// Each signature macro expands to a lambda that converts to ProbeRowCall. Signatures without a
// channel ignore the channel argument, and MANUAL gives null so that those rows end up in
// ProbeManualCall.
#define PROBE_CALL_SIG_NONE(Name) [](int, ProbeRecord&) { return LOCALSDK_##Name(); }
#define PROBE_CALL_SIG_REC(Name) [](int, ProbeRecord& r) { return LOCALSDK_##Name(r.data()); }
#define PROBE_CALL_SIG_IN(Name) PROBE_CALL_SIG_REC(Name)
#define PROBE_CALL_SIG_REC_V1(Name) PROBE_CALL_SIG_REC(Name)
#define PROBE_CALL_SIG_REC_V2(Name) PROBE_CALL_SIG_REC(Name)
#define PROBE_CALL_SIG_CH_REC(Name) [](int c, ProbeRecord& r) { return LOCALSDK_##Name(c, r.data()); }
#define PROBE_CALL_SIG_CH_IN(Name) PROBE_CALL_SIG_CH_REC(Name)
#define PROBE_CALL_SIG_GENGET(Name) PROBE_CALL_SIG_CH_REC(Name)
#define PROBE_CALL_SIG_GENGET_V2(Name) PROBE_CALL_SIG_CH_REC(Name)
#define PROBE_CALL_SIG_GENSET(Name) PROBE_CALL_SIG_CH_REC(Name)
#define PROBE_CALL_SIG_GENSET_V2(Name) PROBE_CALL_SIG_CH_REC(Name)
#define PROBE_CALL_SIG_MANUAL(Name) nullptr
#define PROBE_CALL_READ_ONLY(Name, Sig) PROBE_CALL_##Sig(Name)
// A CHANGES_DEVICE row becomes null whatever its signature is, so ProbeCallOf can never hand out a
// call for it.
#define PROBE_CALL_CHANGES_DEVICE(Name, Sig) nullptr

const ProbeRowCall kCalls[] = {
#define LOCALSDK_OP(Name, Sig, Req, Rsp, Payload, Chan, Rule, RspSize, Mismatch, WaitMs, Msg, Access) \
  PROBE_CALL_##Access(Name, Sig),
#include "LocalSDKManage/LocalSdkOps.def"
#undef LOCALSDK_OP
};
// The table is indexed directly by LocalSdkOpIndex, so it needs exactly one entry per row for each
// index to land on its own row.
static_assert(sizeof(kCalls) / sizeof(kCalls[0]) == OP_COUNT, "one call per row");

constexpr size_t kFileQueryLen = 72;
constexpr size_t kFileQueryV2Len = 92;

}  // namespace

// An index past the table gives null rather than reading outside it.
ProbeRowCall ProbeCallOf(LocalSdkOpIndex index) {
  return index < OP_COUNT ? kCalls[index] : nullptr;
}

void ProbeRecord::Prepare(const SdkOp& op) {
  std::memset(bytes, 0, sizeof bytes);
  std::memset(list, 0, sizeof list);
  switch (op.rsp) {
    case kMsgWlanList: {
      // The capacity is how many whole records fit in `list`, and the count starts at 0 for the
      // device side to fill.
      LOCALSDK_LIST l{list, static_cast<int>(sizeof list / LOCALSDK_WLAN_RECORD_LEN), 0};
      std::memcpy(bytes, &l, sizeof l);
      break;
    }
    case kMsgTimeSyn: {
      // The capacity counts 4-byte entries in `list`.
      LOCALSDK_TIMESYN_LIST l{list, static_cast<int>(sizeof list / 4)};
      std::memcpy(bytes, &l, sizeof l);
      break;
    }
    case kMsgWorkState:
      // Only the generation-2 signature of these answers takes a descriptor; the other forms leave
      // `bytes` all zero.
      if (op.sig == SIG_REC_V2) {
        LOCALSDK_WORK_STATE_V2 state{};
        state.pEntries = list;
        state.capacity = static_cast<int>(sizeof list / LOCALSDK_WORK_STATE_ENTRY_LEN);
        std::memcpy(bytes, &state, sizeof state);
      }
      break;
    case kMsgAlarmOut:
      if (op.sig == SIG_REC_V2) {
        LOCALSDK_ALARMOUT_CFG_ALL all{reinterpret_cast<LOCALSDK_ALARMOUT_CFG*>(list), 64, 0};
        std::memcpy(bytes, &all, sizeof all);
      }
      break;
    default:
      break;
  }
  if (op.req == kLocalSdkOps[OP_GetPassWord].req) {
    // The user whose password is read: the one every device has.
    std::memcpy(bytes, "admin", 5);
  }
}

// The list descriptor covers `record.list` in file-record units and is used by both file searches.
// waitSeconds is passed through to the calls that take a wait.
int ProbeManualCall(LocalSdkOpIndex index, int channel, ProbeRecord& record, int waitSeconds) {
  LOCALSDK_LIST list{record.list, static_cast<int>(sizeof record.list / LOCALSDK_FILE_RECORD_LEN), 0};
  switch (index) {
    case OP_GetCamName:
      return LOCALSDK_GetCamName(channel, reinterpret_cast<char*>(record.bytes), 256);
    case OP_FindFile: {
      // Everything the channel holds: word 0 the channel, the time range
      // left open (zero blocks).
      uint8_t query[kFileQueryLen] = {};
      // Only the low byte of the channel goes into the first byte of the query; every other byte
      // stays zero.
      query[0] = static_cast<uint8_t>(channel);
      return LOCALSDK_FindFile(query, &list, waitSeconds);
    }
    case OP_FindFileV2: {
      uint8_t query[kFileQueryV2Len] = {};
      query[0] = static_cast<uint8_t>(channel);
      return LOCALSDK_FindFileV2(query, &list, waitSeconds);
    }
    case OP_GetFrameIndexsByName:
      return LOCALSDK_GetFrameIndexsByName(record.bytes, "");
    default:
      return LOCALSDK_ERR_ARG;
  }
}
