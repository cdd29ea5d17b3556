// CLocalSDKManager: the catalogue's plain rows. The checks every row shares,
// the generic request shapes, and one forwarder per row of LocalSdkOps.def.
#include <cstdint>
#include <vector>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSDKManage/LocalSdkGeneration.h"

// The channel count comes from the cached device info (m_DevInfo.VideoChnNum). With a count of 4,
// for example, CH_COUNT rejects channel 4, while CH_COUNT_ALL also accepts 255. CH_ALARMOUT checks
// against the alarm output count and fails with LOCALSDK_ERR_INDEX rather than LOCALSDK_ERR_ARG. A
// rule that no case lists is refused.
int CLocalSDKManager::CheckChannel(LocalSdkChan rule, int channel) const {
  int count = m_DevInfo.VideoChnNum;
  switch (rule) {
    case CH_ZERO:
    case CH_SPECIAL:
      return 0;
    case CH_CALLER:
      // The channel travels in a one-byte header field, so caller-chosen channels are bounded to
      // 0..255.
      return channel < 0 || channel > 255 ? LOCALSDK_ERR_ARG : 0;
    case CH_COUNT:
      return channel < 0 || channel >= count ? LOCALSDK_ERR_ARG : 0;
    case CH_COUNT_ALL:
      return channel == 255 || (channel >= 0 && channel < count) ? 0 : LOCALSDK_ERR_ARG;
    case CH_ALARMOUT:
      return channel < 0 || channel >= m_DevInfo.AlarmOutNum ? LOCALSDK_ERR_INDEX : 0;
  }
  return LOCALSDK_ERR_ARG;
}

int CLocalSDKManager::Execute(const SdkOp& op, int channel, const void* in, void* out, int useV2) {
  int rc = CheckChannel(op.chan, channel);
  if (rc != 0) return rc;
  // Only the copying rules take an out record, and only they require one.
  bool copies = op.rule == RSP_COPY || op.rule == RSP_COPY_AT8 || op.rule == RSP_SPECIAL;
  if (op.payload > 0 && in == nullptr) return LOCALSDK_ERR_ARG;
  if (copies && out == nullptr) return LOCALSDK_ERR_ARG;
  // The answer capacity uses the V2 record length only when useV2 is exactly 1, so the default of
  // -1 counts as V1 here.
  size_t cap = LocalSdkCallerRecordLen(op, useV2 == 1);
  // CH_ZERO rows always put channel 0 in the header, whatever the caller passed.
  uint8_t headChannel = op.chan == CH_ZERO ? 0 : static_cast<uint8_t>(channel);
  // RSP_NONE rows pass -1 to Request instead of the row's own wait.
  int waitMs = op.rule == RSP_NONE ? -1 : op.waitMs;
  return Request(op, headChannel, 0, in, op.payload, copies ? out : nullptr, cap, useV2, waitMs);
}

int CLocalSDKManager::ExecuteGenGet(const SdkOp& op, int channel, void* rec, bool useV2) {
  int rc = CheckChannel(op.chan, channel);
  if (rc != 0) return rc;
  if (rec == nullptr) return LOCALSDK_ERR_ARG;
  // A get sizes its answer by the configuration of the answer id (op.rsp), while a set uses the
  // request id (op.req).
  const LocalSdkGenConfig* cfg = LocalSdkFindGenConfig(op.rsp);
  size_t cap = useV2 ? cfg->v2Len() : cfg->v1Len;
  return Request(op, static_cast<uint8_t>(channel), 0, nullptr, 0, rec, cap, useV2 ? 1 : 0, op.waitMs);
}

int CLocalSDKManager::ExecuteGenSet(const SdkOp& op, int channel, const void* rec, bool useV2) {
  int rc = CheckChannel(op.chan, channel);
  if (rc != 0) return rc;
  if (rec == nullptr) return LOCALSDK_ERR_ARG;
  const LocalSdkGenConfig* cfg = LocalSdkFindGenConfig(op.req);
  std::vector<uint8_t> v1;
  const void* payload = rec;
  size_t len = cfg->v1Len;
  // When g_LocalVersions is 1, the V2 record is sent as it stands. Otherwise it is converted into
  // a local V1 copy, which outlives the send because Request returns only after it.
  if (useV2 && g_LocalVersions == 1) {
    len = cfg->v2Len();
  } else if (useV2) {
    v1.resize(cfg->v1Len);
    LocalSdkConfigToV1(cfg->prefix, static_cast<const uint8_t*>(rec), cfg->v2Len(), v1.data());
    payload = v1.data();
  }
  return Request(op, static_cast<uint8_t>(channel), 0, payload, len, nullptr, 0, useV2 ? 1 : 0, op.waitMs);
}

// One forwarder per row: the row's signature names the parameters and how
// they reach the generic shape.
#define LOCALSDK_ROW(N) kLocalSdkOps[OP_##N]
#define LOCALSDK_FORWARD(N, Params, Call) \
  int CLocalSDKManager::N Params {        \
    return Call;                          \
  }
#define LOCALSDK_DEF_SIG_NONE(N) LOCALSDK_FORWARD(N, (), Execute(LOCALSDK_ROW(N), 0, nullptr, nullptr))
// REC rows pass one pointer as both the request payload and the answer target, so the answer
// overwrites the caller's input.
#define LOCALSDK_DEF_SIG_REC(N) LOCALSDK_FORWARD(N, (void* rec), Execute(LOCALSDK_ROW(N), 0, rec, rec))
#define LOCALSDK_DEF_SIG_IN(N) LOCALSDK_FORWARD(N, (const void* in), Execute(LOCALSDK_ROW(N), 0, in, nullptr))
#define LOCALSDK_DEF_SIG_CH_REC(N) \
  LOCALSDK_FORWARD(N, (int ch, void* rec), Execute(LOCALSDK_ROW(N), ch, rec, rec))
#define LOCALSDK_DEF_SIG_CH_IN(N) \
  LOCALSDK_FORWARD(N, (int ch, const void* in), Execute(LOCALSDK_ROW(N), ch, in, nullptr))
// The _V1 and _V2 rows fix useV2 at 0 or 1.
#define LOCALSDK_DEF_SIG_REC_V1(N) LOCALSDK_FORWARD(N, (void* rec), Execute(LOCALSDK_ROW(N), 0, rec, rec, 0))
#define LOCALSDK_DEF_SIG_REC_V2(N) LOCALSDK_FORWARD(N, (void* rec), Execute(LOCALSDK_ROW(N), 0, rec, rec, 1))
#define LOCALSDK_DEF_SIG_GENGET(N) \
  LOCALSDK_FORWARD(N, (int ch, void* rec), ExecuteGenGet(LOCALSDK_ROW(N), ch, rec, false))
#define LOCALSDK_DEF_SIG_GENGET_V2(N) \
  LOCALSDK_FORWARD(N, (int ch, void* rec), ExecuteGenGet(LOCALSDK_ROW(N), ch, rec, true))
#define LOCALSDK_DEF_SIG_GENSET(N) \
  LOCALSDK_FORWARD(N, (int ch, const void* in), ExecuteGenSet(LOCALSDK_ROW(N), ch, in, false))
#define LOCALSDK_DEF_SIG_GENSET_V2(N) \
  LOCALSDK_FORWARD(N, (int ch, const void* in), ExecuteGenSet(LOCALSDK_ROW(N), ch, in, true))
// MANUAL rows expand to nothing, since their methods are hand-written.
#define LOCALSDK_DEF_SIG_MANUAL(N)
#define LOCALSDK_OP(Name, Sig, ...) LOCALSDK_DEF_##Sig(Name)
#include "LocalSDKManage/LocalSdkOps.def"
#undef LOCALSDK_OP
