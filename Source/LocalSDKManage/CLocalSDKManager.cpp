#include "LocalSDKManage/CLocalSDKManager.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LocalSDKManage/LocalSdkDispatch.h"
#include "LocalSDKManage/LocalSdkGeneration.h"
#include "LocalSDKManage/LocalSdkMessageIds.h"
#include "LocalSDKManage/LocalSdkTap.h"
#include "TPBase/TPSocket/TPSocket.h"
#include "camlink_config.h"

namespace {

constexpr char kControlSocketName[] = ".localsdk";
constexpr int kHandshakeWaitMs = 1000;
constexpr int kSelectSeconds = 3;
constexpr size_t kNotify1005Len = 44;
constexpr int kDevQueryTextLen = 16384;
constexpr int kBufferCount = LOCALSDK_MAX_CHANNELS + 1;  // channels, control
// A device that is still away is looked for again this often.
constexpr uint32_t kRestartRetryMs = 1000;
constexpr int kLiveSlots = LOCALSDK_MAX_CHANNELS * 2;

uint64_t ChannelBit(int channel) {
  return uint64_t{1} << channel;
}

}  // namespace

// Feeds one connection's messages to the dispatcher.
struct CLocalSDKManager::ConnectionSink : ILocalSdkMessageSink {
  ConnectionSink(CLocalSDKManager* mgr, int idx) : manager(mgr), index(idx) {}
  void OnMessage(const LocalSdkHeader& head, const uint8_t* msg, size_t len) override {
    if (LocalSdkTapSet()) {
      const std::string path = index < 0 ? std::string(kControlSocketName) : manager->ChannelPath(index);
      LocalSdkTapMessage(LocalSdkSocketName(path.c_str()), LocalSdkTapDirection::kReceived, msg, len);
    }
    manager->Dispatch(index < 0 ? 0 : index, head, msg);
  }
  void OnCorrupt() override {
    if (index >= 0) printf("\n__________error data____________");
  }
  CLocalSDKManager* manager;
  int index;
};

CLocalSDKManager* CLocalSDKManager::instance() {
  static CLocalSDKManager* manager = new CLocalSDKManager();
  return manager;
}

CLocalSDKManager::CLocalSDKManager() : CThread("LocalSDK", 39, 0, 0), m_DeviceDir(CAMLINK_DEVICE_DIR) {
  for (auto& fd : m_ChanSocket) fd = -1;
  m_Block = static_cast<uint8_t*>(calloc(kBufferCount, LOCALSDK_BUF_LEN));
  if (m_Block == nullptr) abort();
  for (int i = 0; i < LOCALSDK_MAX_CHANNELS; ++i) {
    m_ChanReassembler[i].reset(
        new CLocalSdkReassembler(m_Block + static_cast<size_t>(i) * LOCALSDK_BUF_LEN, LOCALSDK_BUF_LEN));
  }
  m_CtrlReassembler.reset(new CLocalSdkReassembler(
      m_Block + static_cast<size_t>(LOCALSDK_MAX_CHANNELS) * LOCALSDK_BUF_LEN, LOCALSDK_BUF_LEN));
  std::memset(&m_DevInfo, 0, sizeof(m_DevInfo));
  m_Restart.reset(new CLiveRestart([this] { return RestartLiveStreams(); }, kRestartRetryMs));
  if (pipe(m_WakeFd) == 0) {
    for (int fd : m_WakeFd) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  } else {
    m_WakeFd[0] = m_WakeFd[1] = -1;
  }
  puts("\n===========CLocalSDKManager===========");
}

CLocalSDKManager::~CLocalSDKManager() {
  Stop();
  for (int fd : m_WakeFd) {
    if (fd >= 0) close(fd);
  }
  free(m_Block);
}

void CLocalSDKManager::SetDeviceDir(const std::string& dir) {
  m_DeviceDir = dir;
}

// ---------------------------------------------------------------- start / stop

int CLocalSDKManager::Start() {
  CGuard life(m_LifeLock);
  if (!m_Answer.Open()) return 0;
  static const Handler kByKind[] = {
      &CLocalSDKManager::cbCommon,      &CLocalSDKManager::cbLiveData, &CLocalSDKManager::cbRecordList,
      &CLocalSDKManager::cbRecordCount, &CLocalSDKManager::cbSerial,   &CLocalSDKManager::cbUpgrade,
      &CLocalSDKManager::cbSnapDone,    &CLocalSDKManager::cbVoice,    &CLocalSDKManager::cbNotify2506,
      &CLocalSDKManager::cbPreRecord,
  };
  m_Handlers.clear();
  for (const auto& entry : LocalSdkDispatchTable())
    m_Handlers[entry.first] = kByKind[static_cast<int>(entry.second)];
  {
    CGuard guard(m_PreRecordLock);
    m_PreRecordParser.reset(LocalSdkCreatePreRecordParser());
  }
  m_Upgrade.SetUser(reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
  m_Stopping = false;
  if (!CreateThread()) {
    puts("CLocalSDKManager start failed ");
    return 0;
  }
  m_Started = true;
  m_Restart->Start();
  puts("CLocalSDKManager start ok ");
  // The device application may come up long after us: ask until it answers
  // (or until Stop from another thread gives up).
  // Each round is a request of its own: it waits for 1004 alone.
  while (!m_Ready && !m_Stopping) {
    CGuard request(m_ReqLock);
    m_Answer.Arm(kMsgHandshakeAck, nullptr, 0, -1);
    SendMessage(kMsgHandshake, 0, 0, nullptr, 0);
    int result;
    m_Answer.Wait(EffectiveWait(kHandshakeWaitMs), &result);
  }
  SendMessage(kMsgHello, 0, 0, nullptr, 0);
  return 1;
}

int CLocalSDKManager::Stop() {
  m_Stopping = true;
  Wake();
  // A restart waiting for an answer gives up now.
  if (m_Started) m_Answer.Cancel();
  m_Restart->Stop();
  // A Start still in its handshake on another thread leaves it now; wait for
  // that before the event and connections go away.
  CGuard life(m_LifeLock);
  if (m_bLoop) DestroyThread(true);
  {
    CGuard guard(m_PreRecordLock);
    m_PreRecordParser.reset();
  }
  if (m_Started.exchange(false)) {
    m_Answer.Close();
    CloseAll();
    LocalSdkLiveStreamSink().Stop();
    LocalSdkPlayBackSink().Stop();
  }
  return 1;
}

// ---------------------------------------------------------------- connections

std::string CLocalSDKManager::ChannelPath(int channel) const {
  if (channel == 9) return m_DeviceDir + "/.localsdkten";
  return m_DeviceDir + "/.localsdk" + std::to_string(channel + 1);
}

int CLocalSDKManager::ConnectPath(const std::string& path) {
  if (access(path.c_str(), F_OK) != 0) return -1;
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  // select() cannot watch descriptors at or above FD_SETSIZE.
  if (fd >= FD_SETSIZE || connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void CLocalSDKManager::Wake() {
  if (m_WakeFd[1] >= 0) {
    char byte = 1;
    ssize_t n = write(m_WakeFd[1], &byte, 1);
    (void)n;  // a full pipe already holds a wake-up
  }
}

bool CLocalSDKManager::SendMessage(uint16_t msgId, uint8_t channel, uint8_t stream, const void* payload,
                                   size_t len) {
  uint8_t bare[LOCALSDK_HEAD_LEN];
  std::unique_ptr<uint8_t[]> block;
  uint8_t* msg = bare;
  if (len > 0) {
    block.reset(new uint8_t[LOCALSDK_HEAD_LEN + len]);
    msg = block.get();
    std::memcpy(msg + LOCALSDK_HEAD_LEN, payload, len);
  }
  CGuard guard(m_SendLock);
  LocalSdkHeader head = LocalSdkRequestHeader(msgId, static_cast<uint32_t>(len), channel, m_Seq++);
  head.Stream = stream;
  LocalSdkEncodeHeader(head, msg);
  if (!EnsureControlLocked()) return false;  // dropped; the caller runs into its time-out
  int total = static_cast<int>(LOCALSDK_HEAD_LEN + len);
  const bool sent = tp_send_all(m_CtrlSocket, msg, total) == total;
  if (sent)
    LocalSdkTapMessage(kControlSocketName, LocalSdkTapDirection::kSent, msg, static_cast<size_t>(total));
  return sent;
}

bool CLocalSDKManager::EnsureControlLocked() {
  if (m_CtrlSocket >= 0) return true;
  int fd = ConnectPath(m_DeviceDir + "/" + kControlSocketName);
  if (fd < 0) return false;
  m_CtrlSocket = fd;
  Wake();  // let the receive thread watch the new connection at once
  return true;
}

bool CLocalSDKManager::EnsureChannel(int channel) {
  if (m_ChanSocket[channel] < 0) {
    CGuard guard(m_ChanLock);
    if (m_ChanSocket[channel] < 0) {
      int fd = ConnectPath(ChannelPath(channel));
      if (fd < 0) return false;
      m_ChanSocket[channel] = fd;
    }
    Wake();
  }
  return true;
}

void CLocalSDKManager::NoteLoss(int index) {
  if (index < 0) {
    m_CtrlLost = true;
  } else {
    m_ChanLost.fetch_or(ChannelBit(index));
  }
  m_Restart->Trigger();
}

void CLocalSDKManager::CloseControl(int fd) {
  CGuard guard(m_SendLock);
  if (m_CtrlSocket == fd && fd >= 0) {
    close(fd);
    m_CtrlSocket = -1;
    m_CtrlReassembler->Clear();
  }
}

void CLocalSDKManager::CloseChannel(int index, int fd) {
  CGuard guard(m_ChanLock);
  if (m_ChanSocket[index] == fd && fd >= 0) {
    close(fd);
    m_ChanSocket[index] = -1;
    m_ChanReassembler[index]->Clear();
  }
}

void CLocalSDKManager::CloseAll() {
  CloseControl(m_CtrlSocket);
  for (int i = 0; i < LOCALSDK_MAX_CHANNELS; ++i) CloseChannel(i, m_ChanSocket[i]);
}

// ---------------------------------------------------------------- receive thread

void CLocalSDKManager::ThreadProc() {
  while (m_bLoop && !m_Stopping) {
    fd_set readSet;
    FD_ZERO(&readSet);
    int maxFd = -1;
    auto watch = [&](int fd) {
      if (fd >= 0 && fd < FD_SETSIZE) {
        FD_SET(fd, &readSet);
        maxFd = std::max(maxFd, fd);
      }
    };
    watch(m_WakeFd[0]);
    int ctrl = m_CtrlSocket;
    watch(ctrl);
    int chans[LOCALSDK_MAX_CHANNELS];
    for (int i = 0; i < LOCALSDK_MAX_CHANNELS; ++i) {
      chans[i] = m_ChanSocket[i];
      watch(chans[i]);
    }
    timeval timeout{kSelectSeconds, 0};
    int ready = tp_selectfd(maxFd + 1, &readSet, nullptr, nullptr, &timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      puts("tp_select eeror");
      CloseAll();
      NoteLoss(-1);
      continue;
    }
    if (ready == 0) continue;
    if (m_WakeFd[0] >= 0 && FD_ISSET(m_WakeFd[0], &readSet)) {
      char drain[64];
      while (read(m_WakeFd[0], drain, sizeof(drain)) > 0) {
      }
    }
    if (ctrl >= 0 && FD_ISSET(ctrl, &readSet)) ReadConnection(-1, ctrl);
    for (int i = 0; i < LOCALSDK_MAX_CHANNELS; ++i) {
      if (chans[i] >= 0 && FD_ISSET(chans[i], &readSet)) ReadConnection(i, chans[i]);
    }
  }
}

void CLocalSDKManager::ReadConnection(int index, int fd) {
  CLocalSdkReassembler& reassembler = index < 0 ? *m_CtrlReassembler : *m_ChanReassembler[index];
  // Straight into the connection's reassembly buffer: the media stream is
  // copied once less on its way to the live stream manager.
  size_t room = 0;
  uint8_t* space = reassembler.Space(&room);
  if (room == 0) {  // cannot happen: a drained buffer always has room
    reassembler.Clear();
    space = reassembler.Space(&room);
  }
  ssize_t n = read(fd, space, room);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    if (index < 0) {
      CloseControl(fd);
    } else {
      CloseChannel(index, fd);
    }
    NoteLoss(index);
    return;
  }
  ConnectionSink sink(this, index);
  reassembler.Commit(static_cast<size_t>(n), sink);
}

void CLocalSDKManager::Dispatch(int channel, const LocalSdkHeader& head, const uint8_t* msg) {
  auto it = m_Handlers.find(head.MsgId);
  if (it == m_Handlers.end()) return;  // not ours: skipped silently
  (this->*(it->second))(channel, head, msg + LOCALSDK_HEAD_LEN);
}

// ---------------------------------------------------------------- live restart

bool CLocalSDKManager::RestartLiveStreams() {
  if (m_Stopping || !m_Started) return true;
  ILiveStreamSink& live = LocalSdkLiveStreamSink();
  int channels[kLiveSlots];
  int streams[kLiveSlots];
  const int open = std::min(live.GetOpenStreams(channels, streams, kLiveSlots), kLiveSlots);
  const bool ctrlLost = m_CtrlLost;
  const uint64_t chanLost = m_ChanLost;
  // The streams whose way to us was cut: every one when the control
  // connection went (the device application restarted), else those of the
  // channels whose live connection went.
  int count = 0;
  for (int i = 0; i < open; ++i) {
    const int ch = channels[i];
    if (ch < 0 || ch >= LOCALSDK_MAX_CHANNELS || streams[i] < 0 || streams[i] > 1) continue;
    if (!ctrlLost && (chanLost & ChannelBit(ch)) == 0) continue;
    channels[count] = ch;
    streams[count] = streams[i];
    ++count;
  }
  if (count > 0) {
    CGuard guard(m_SendLock);
    if (!EnsureControlLocked()) return false;  // still away
  }
  // Reachable again: a loss from here on starts another round.
  if (ctrlLost) m_CtrlLost = false;
  m_ChanLost.fetch_and(~chanLost);
  // A channel whose socket does not answer yet stays lost for the next round;
  // it does not hold back the others.
  bool done = true;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    if (!EnsureChannel(channels[i])) {
      m_ChanLost.fetch_or(ChannelBit(channels[i]));
      done = false;
      continue;
    }
    channels[ready] = channels[i];
    streams[ready] = streams[i];
    ++ready;
  }
  count = ready;
  if (count == 0) return done;

  printf("LocalSDK: device back, restarting %d live streams\n", count);
  const SdkOp& start = kLocalSdkOps[OP_StartRealPlay];
  const SdkOp& stop = kLocalSdkOps[OP_StopRealPlay];
  for (int i = 0; i < count && !m_Stopping; ++i) {
    const int ch = channels[i];
    const int st = streams[i];
    live.RestartStream(ch, st);
    const int rc = Request(start, static_cast<uint8_t>(ch), static_cast<uint8_t>(st), nullptr, 0, nullptr, 0,
                           -1, start.waitMs);
    if (rc == LOCALSDK_ERR_TIMEOUT) {
      m_ChanLost.fetch_or(ChannelBit(ch));  // asked again in the next round
      done = false;
      continue;
    }
    // The last consumer may have left while the start was on its way; its
    // stop request may then have gone before ours. Stop the stream again.
    int stillChannels[kLiveSlots];
    int stillStreams[kLiveSlots];
    const int still = std::min(live.GetOpenStreams(stillChannels, stillStreams, kLiveSlots), kLiveSlots);
    bool isOpen = false;
    for (int k = 0; k < still; ++k) isOpen = isOpen || (stillChannels[k] == ch && stillStreams[k] == st);
    if (rc == 0 && !isOpen) {
      Request(stop, static_cast<uint8_t>(ch), static_cast<uint8_t>(st), nullptr, 0, nullptr, 0, -1,
              stop.waitMs);
    }
  }
  return done;
}

// ---------------------------------------------------------------- request shapes

int CLocalSDKManager::EffectiveWait(int waitMs) const {
  int limit = m_WaitLimit;
  return limit > 0 ? std::min(waitMs, limit) : waitMs;
}

int CLocalSDKManager::Request(const SdkOp& op, uint8_t channel, uint8_t stream, const void* payload,
                              size_t len, void* rspBuf, size_t rspCap, int useV2, int waitMs) {
  // Answers are read by the receive thread: a device callback running there
  // that waited for one (or for the request lock of a caller that does)
  // would stall the whole device link.
  if (waitMs >= 0 && OnReceiveThread()) {
    printf("LocalSDK: %s refused: a device callback cannot wait for an answer\n", op.name);
    return LOCALSDK_ERR_NOT_STARTED;
  }
  CGuard guard(m_ReqLock);
  return RequestLocked(op, channel, stream, payload, len, rspBuf, rspCap, useV2, waitMs);
}

int CLocalSDKManager::RequestLocked(const SdkOp& op, uint8_t channel, uint8_t stream, const void* payload,
                                    size_t len, void* rspBuf, size_t rspCap, int useV2, int waitMs) {
  if (len > LOCALSDK_MAX_DATA_LEN) return LOCALSDK_ERR_ARG;  // the device could never frame it
  if (waitMs >= 0) m_Answer.Arm(op.rsp, rspBuf, rspCap, useV2);
  SendMessage(op.req, channel, stream, payload, len);
  if (waitMs < 0) return 0;
  int result = 0;
  if (!m_Answer.Wait(EffectiveWait(waitMs), &result)) {
    if (op.failMsg[0] != '\0') puts(op.failMsg);
    return LOCALSDK_ERR_TIMEOUT;
  }
  return result;
}

bool CLocalSDKManager::OnReceiveThread() const {
  return m_bLoop && GetThreadID() == CThread::GetCurrentThreadID();
}

void CLocalSDKManager::Answer(LocalSdkHandler handler, const LocalSdkHeader& head, const uint8_t* payload) {
  bool undefined = false;
  const bool awaited = m_Answer.Offer(head.MsgId, [&](LocalSdkAnswerTarget target) {
    target.deviceV2 = g_LocalVersions == 1;
    const LocalSdkAnswerOutcome out = LocalSdkShapeAnswer(handler, head, payload, target);
    if (out.ready) m_Ready = true;
    undefined = out.undefined;
    if (head.MsgId == kMsgPreRecordStartRsp && out.result == 0) {
      // Accepted: the data that follows this answer goes to the new function,
      // through a parser that starts afresh.
      CGuard guard(m_PreRecordLock);
      m_PreRecord = m_PreRecordOffered;
      if (m_PreRecordParser) m_PreRecordParser->Reset();
    }
    return out.result;
  });
  if (!awaited) {
    // Not the answer the waiting caller's record is shaped for (or nobody
    // waits): it must not touch that record nor end that wait.
    printf("LocalSDK: answer %u (result %d) matches no waiting request, dropped\n",
           static_cast<unsigned>(head.MsgId), static_cast<int>(head.Result));
  } else if (undefined) {
    printf("==================>undefined msgID:%d\n", head.MsgId);
  }
}

int CLocalSDKManager::CheckChannel(LocalSdkChan rule, int channel) const {
  int count = m_DevInfo.VideoChnNum;
  switch (rule) {
    case CH_ZERO:
    case CH_SPECIAL:
      return 0;
    case CH_CALLER:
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
  bool copies = op.rule == RSP_COPY || op.rule == RSP_COPY_AT8 || op.rule == RSP_SPECIAL;
  if (op.payload > 0 && in == nullptr) return LOCALSDK_ERR_ARG;
  if (copies && out == nullptr) return LOCALSDK_ERR_ARG;
  size_t cap = LocalSdkCallerRecordLen(op, useV2 == 1);
  uint8_t headChannel = op.chan == CH_ZERO ? 0 : static_cast<uint8_t>(channel);
  int waitMs = op.rule == RSP_NONE ? -1 : op.waitMs;
  return Request(op, headChannel, 0, in, op.payload, copies ? out : nullptr, cap, useV2, waitMs);
}

int CLocalSDKManager::ExecuteGenGet(const SdkOp& op, int channel, void* rec, bool useV2) {
  int rc = CheckChannel(op.chan, channel);
  if (rc != 0) return rc;
  if (rec == nullptr) return LOCALSDK_ERR_ARG;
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
  if (useV2 && g_LocalVersions == 1) {
    len = cfg->v2Len();
  } else if (useV2) {
    v1.resize(cfg->v1Len);
    LocalSdkConfigToV1(cfg->prefix, static_cast<const uint8_t*>(rec), cfg->v2Len(), v1.data());
    payload = v1.data();
  }
  return Request(op, static_cast<uint8_t>(channel), 0, payload, len, nullptr, 0, useV2 ? 1 : 0, op.waitMs);
}

#define LOCALSDK_DEF_SIG_NONE(Name)                               \
  int CLocalSDKManager::Name() {                                  \
    return Execute(kLocalSdkOps[OP_##Name], 0, nullptr, nullptr); \
  }
#define LOCALSDK_DEF_SIG_REC(Name)                        \
  int CLocalSDKManager::Name(void* rec) {                 \
    return Execute(kLocalSdkOps[OP_##Name], 0, rec, rec); \
  }
#define LOCALSDK_DEF_SIG_IN(Name)                             \
  int CLocalSDKManager::Name(const void* rec) {               \
    return Execute(kLocalSdkOps[OP_##Name], 0, rec, nullptr); \
  }
#define LOCALSDK_DEF_SIG_CH_REC(Name)                           \
  int CLocalSDKManager::Name(int channel, void* rec) {          \
    return Execute(kLocalSdkOps[OP_##Name], channel, rec, rec); \
  }
#define LOCALSDK_DEF_SIG_CH_IN(Name)                                \
  int CLocalSDKManager::Name(int channel, const void* rec) {        \
    return Execute(kLocalSdkOps[OP_##Name], channel, rec, nullptr); \
  }
#define LOCALSDK_DEF_SIG_REC_V1(Name)                        \
  int CLocalSDKManager::Name(void* rec) {                    \
    return Execute(kLocalSdkOps[OP_##Name], 0, rec, rec, 0); \
  }
#define LOCALSDK_DEF_SIG_REC_V2(Name)                        \
  int CLocalSDKManager::Name(void* rec) {                    \
    return Execute(kLocalSdkOps[OP_##Name], 0, rec, rec, 1); \
  }
#define LOCALSDK_DEF_SIG_GENGET(Name)                                   \
  int CLocalSDKManager::Name(int channel, void* rec) {                  \
    return ExecuteGenGet(kLocalSdkOps[OP_##Name], channel, rec, false); \
  }
#define LOCALSDK_DEF_SIG_GENGET_V2(Name)                               \
  int CLocalSDKManager::Name(int channel, void* rec) {                 \
    return ExecuteGenGet(kLocalSdkOps[OP_##Name], channel, rec, true); \
  }
#define LOCALSDK_DEF_SIG_GENSET(Name)                                   \
  int CLocalSDKManager::Name(int channel, const void* rec) {            \
    return ExecuteGenSet(kLocalSdkOps[OP_##Name], channel, rec, false); \
  }
#define LOCALSDK_DEF_SIG_GENSET_V2(Name)                               \
  int CLocalSDKManager::Name(int channel, const void* rec) {           \
    return ExecuteGenSet(kLocalSdkOps[OP_##Name], channel, rec, true); \
  }
#define LOCALSDK_DEF_SIG_MANUAL(Name)
#define LOCALSDK_OP(Name, Sig, ...) LOCALSDK_DEF_##Sig(Name)
#include "LocalSDKManage/LocalSdkOps.def"
#undef LOCALSDK_OP

// ---------------------------------------------------------------- handlers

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
