// The request catalogue as data: LocalSdkOps.def expanded into kLocalSdkOps[].
#pragma once

#include <cstdint>

enum LocalSdkSig {
  SIG_NONE,
  SIG_REC,
  SIG_IN,
  SIG_CH_REC,
  SIG_CH_IN,
  SIG_REC_V1,
  SIG_REC_V2,
  SIG_GENGET,
  SIG_GENGET_V2,
  SIG_GENSET,
  SIG_GENSET_V2,
  SIG_MANUAL,
};

enum LocalSdkChan { CH_ZERO, CH_CALLER, CH_COUNT, CH_COUNT_ALL, CH_ALARMOUT, CH_SPECIAL };

// What a request does to the device: READ_ONLY rows only read (a tool may send
// them to any device without consequence); CHANGES_DEVICE rows set, start,
// stop, move, reboot, upgrade or format something.
enum LocalSdkAccess { READ_ONLY, CHANGES_DEVICE };

enum LocalSdkRsp {
  RSP_ACK,
  RSP_ACK_READY,
  RSP_COPY,
  RSP_COPY_AT8,
  RSP_RESULT,
  RSP_UNHANDLED,
  RSP_NOHANDLER,
  RSP_NONE,
  RSP_SPECIAL,
};

struct SdkOp {
  const char* name;
  LocalSdkSig sig;
  uint16_t req;
  uint16_t rsp;
  uint32_t payload;  // request payload bytes (generation-2 size for _V2 sets)
  LocalSdkChan chan;
  LocalSdkRsp rule;
  uint32_t rspSize;  // expected response payload for copies
  int mismatch;      // result for a response of another size
  int waitMs;        // 0: caller-given or no wait
  const char* failMsg;
  LocalSdkAccess access;
};

enum LocalSdkOpIndex {
#define LOCALSDK_OP(Name, ...) OP_##Name,
#include "LocalSDKManage/LocalSdkOps.def"
#undef LOCALSDK_OP
  OP_COUNT
};

inline constexpr SdkOp kLocalSdkOps[] = {
#define LOCALSDK_OP(Name, Sig, Req, Rsp, Payload, Chan, Rule, RspSize, Mismatch, WaitMs, Msg, Access) \
  {#Name, Sig, Req, Rsp, Payload, Chan, Rule, RspSize, Mismatch, WaitMs, Msg, Access},
#include "LocalSDKManage/LocalSdkOps.def"
#undef LOCALSDK_OP
};
static_assert(sizeof(kLocalSdkOps) / sizeof(kLocalSdkOps[0]) == OP_COUNT, "one row per operation");

// The row that says how a response id is handled (first row naming it), or null.
const SdkOp* LocalSdkFindResponse(uint16_t rspId);
