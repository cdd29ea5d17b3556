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
#include "TPBase/TPSocket/TPSocket.h"
#include "camlink_config.h"

namespace {

constexpr uint16_t kMsgHello = 1000;
constexpr uint16_t kMsgHandshake = 1003;
constexpr uint16_t kMsgHandshakeAck = 1004;
constexpr uint16_t kMsgDevInfo = 1002;
constexpr uint16_t kMsgNotify1005 = 1005;
constexpr uint16_t kMsgNotify1105 = 1105;
constexpr uint16_t kMsgDevQuery = 1152;
constexpr uint16_t kMsgDevQueryReply = 1153;
constexpr uint16_t kMsgCamName = 1209;
constexpr uint16_t kMsgAlarmOut = 1185;
constexpr uint16_t kMsgWorkState = 1061;
constexpr uint16_t kMsgChannelInfo = 2565;
constexpr uint16_t kMsgWlanList = 2609;
constexpr uint16_t kMsgTimeSyn = 2625;
constexpr uint16_t kMsgVoiceData = 1228;
constexpr uint16_t kMsgPreRecordData = 2509;
constexpr uint16_t kMsgPreRecordAck = 2510;
constexpr uint16_t kMsgMotionRsp = 1059;
constexpr uint16_t kMsgRs485Data = 1092;
constexpr uint16_t kMsgRs232Data = 1097;
constexpr uint16_t kMsgGpsData = 1576;
constexpr uint16_t kMsgUpgradeProgress = 1134;
constexpr uint16_t kMsgPreRecordStartRsp = 2508;

constexpr int kHandshakeWaitMs = 1000;
constexpr int kSelectSeconds = 3;
constexpr size_t kNotify1005Len = 44;
constexpr int kDevQueryTextLen = 16384;
constexpr int kBufferCount = LOCALSDK_MAX_CHANNELS + 1;  // channels, control
// A device that is still away is looked for again this often.
constexpr uint32_t kRestartRetryMs = 1000;
constexpr int kLiveSlots = LOCALSDK_MAX_CHANNELS * 2;

// Bytes of the record a catalogue operation's caller hands in: the answer's
// size for plain copies, the descriptor for list-shaped and two-layout answers.
size_t CallerRecordLen(const SdkOp& op, int useV2) {
  switch (op.rsp) {
    case kMsgWorkState:
      return useV2 == 1 ? sizeof(LOCALSDK_WORK_STATE_V2) : LOCALSDK_WORK_STATE_LEN;
    case kMsgAlarmOut:
      return useV2 == 1 ? sizeof(LOCALSDK_ALARMOUT_CFG_ALL) : op.rspSize;
    case kMsgWlanList:
      return sizeof(LOCALSDK_LIST);
    case kMsgTimeSyn:
      return sizeof(LOCALSDK_TIMESYN_LIST);
    default:
      return op.rule == RSP_COPY_AT8 ? 8 + op.rspSize : op.rspSize;
  }
}

uint64_t ChannelBit(int channel) {
  return uint64_t{1} << channel;
}

}  // namespace

// Feeds one connection's messages to the dispatcher.
struct CLocalSDKManager::ConnectionSink : ILocalSdkMessageSink {
  ConnectionSink(CLocalSDKManager* mgr, int idx) : manager(mgr), index(idx) {}
  void OnMessage(const LocalSdkHeader& head, const uint8_t* msg, size_t) override {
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
  if (m_RspEvent.Create(0, 0) != 0) return 0;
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
  {
    CGuard guard(m_CallbackLock);
    m_UpgradeUser = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  }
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
    {
      CGuard guard(m_RspLock);
      ArmLocked(kMsgHandshakeAck, nullptr, 0, -1);
    }
    m_RspEvent.Reset();
    SendMessage(kMsgHandshake, 0, 0, nullptr, 0);
    m_RspEvent.Wait(EffectiveWait(kHandshakeWaitMs));
    m_RspEvent.Reset();
    CGuard guard(m_RspLock);
    DisarmLocked();
  }
  SendMessage(kMsgHello, 0, 0, nullptr, 0);
  return 1;
}

int CLocalSDKManager::Stop() {
  m_Stopping = true;
  Wake();
  // A restart waiting for an answer gives up now.
  if (m_Started) m_RspEvent.Signal();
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
    m_RspEvent.Close();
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
  return tp_send_all(m_CtrlSocket, msg, total) == total;
}

bool CLocalSDKManager::EnsureControlLocked() {
  if (m_CtrlSocket >= 0) return true;
  int fd = ConnectPath(m_DeviceDir + "/.localsdk");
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
  if (waitMs >= 0) {
    CGuard guard(m_RspLock);
    ArmLocked(op.rsp, rspBuf, rspCap, useV2);
  }
  if (waitMs >= 0) m_RspEvent.Reset();  // a signal left from an earlier answer must not end this wait
  SendMessage(op.req, channel, stream, payload, len);
  if (waitMs < 0) return 0;
  m_RspEvent.Wait(EffectiveWait(waitMs));
  m_RspEvent.Reset();
  int result;
  bool answered;
  {
    CGuard guard(m_RspLock);
    answered = m_RspDone;
    result = m_Result;
    DisarmLocked();  // a late answer must never reach the caller's record
  }
  if (!answered) {
    if (op.failMsg[0] != '\0') puts(op.failMsg);
    return LOCALSDK_ERR_TIMEOUT;
  }
  return result;
}

void CLocalSDKManager::ArmLocked(uint16_t answerId, void* rspBuf, size_t rspCap, int useV2) {
  m_RspWant = answerId;
  m_RspDone = false;
  m_RspBuf = rspBuf;
  m_RspCap = rspBuf != nullptr ? rspCap : 0;
  if (useV2 >= 0) m_UseV2 = useV2;
}

void CLocalSDKManager::DisarmLocked() {
  m_RspWant = 0;
  m_RspBuf = nullptr;
  m_RspCap = 0;
}

bool CLocalSDKManager::OnReceiveThread() const {
  return m_bLoop && GetThreadID() == CThread::GetCurrentThreadID();
}

template <typename Apply>
void CLocalSDKManager::Answer(const LocalSdkHeader& head, Apply&& apply) {
  bool awaited;
  {
    CGuard guard(m_RspLock);
    awaited = m_RspWant != 0 && m_RspWant == head.MsgId && !m_RspDone;
    if (awaited) {
      m_Result = head.Result;
      apply();
      m_RspDone = true;
      DisarmLocked();
    }
  }
  if (!awaited) {
    // Not the answer the waiting caller's record is shaped for (or nobody
    // waits): it must not touch that record nor end that wait.
    printf("LocalSDK: answer %u (result %d) matches no waiting request, dropped\n",
           static_cast<unsigned>(head.MsgId), static_cast<int>(head.Result));
    return;
  }
  m_RspEvent.Signal();
}

void CLocalSDKManager::Answer(const LocalSdkHeader& head) {
  Answer(head, [] {});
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
  size_t cap = CallerRecordLen(op, useV2);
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
  uint16_t id = head.MsgId;
  if (id == kMsgNotify1005) {
    // A device notification, never an answer: it neither releases nor
    // changes the result of a waiting request.
    LocalSdkNotify1005Callback fn;
    void* user;
    {
      CGuard guard(m_CallbackLock);
      fn = m_Notify1005;
      user = m_Notify1005User;
    }
    if (head.DataLen == kNotify1005Len && fn != nullptr) {
      uint8_t record[kNotify1005Len];
      std::memcpy(record, payload, sizeof(record));
      fn(record, user);
    }
    return;
  }
  if (id == kMsgNotify1105) {
    LocalSdkNotify1105Callback fn;
    void* user;
    {
      CGuard guard(m_CallbackLock);
      fn = m_Notify1105;
      user = m_Notify1105User;
      if (fn != nullptr) m_Notify1105User = nullptr;
    }
    if (fn != nullptr) fn(0, user);
    return;
  }
  if (id == kMsgDevQuery) {
    DevQuery();
    return;
  }
  Answer(head, [&] {
    if (m_Result == 0) ApplyResponseLocked(head, payload);
  });
}

void CLocalSDKManager::ApplyResponseLocked(const LocalSdkHeader& head, const uint8_t* payload) {
  uint16_t id = head.MsgId;
  if (id == kMsgHandshakeAck) {
    m_Ready = true;
    return;
  }
  if (id == kMsgDevInfo) {
    LOCALSDK_DEVICE_INFO_V2 info;
    int rc = LocalSdkDecodeDeviceInfo(payload, head.DataLen, &info);
    if (rc != 0) {
      m_Result = rc;
    } else if (m_RspBuf != nullptr && m_RspCap >= sizeof(info)) {
      std::memcpy(m_RspBuf, &info, sizeof(info));
    }
    m_RspBuf = nullptr;
    return;
  }
  if (id == kMsgCamName) {
    if (m_RspBuf != nullptr) std::memcpy(m_RspBuf, payload, std::min<size_t>(head.DataLen, m_RspCap));
    m_RspBuf = nullptr;
    return;
  }
  const LocalSdkGenConfig* gen = LocalSdkFindGenConfig(id);
  if (gen != nullptr && gen->getRsp == id) {
    GenConfigLocked(head, payload);
    return;
  }
  switch (id) {
    case kMsgAlarmOut:
      AlarmOutLocked(head, payload);
      return;
    case kMsgWorkState:
      WorkStateLocked(head, payload);
      return;
    case kMsgChannelInfo:
      ChannelInfoLocked(head, payload);
      return;
    case kMsgWlanList:
      ListLocked(head, payload, LOCALSDK_WLAN_RECORD_LEN);
      return;
    case kMsgTimeSyn: {
      if (!RecordFitsLocked(sizeof(LOCALSDK_TIMESYN_LIST))) return;
      if (m_RspBuf != nullptr) {
        auto* list = static_cast<LOCALSDK_TIMESYN_LIST*>(m_RspBuf);
        size_t n = std::min<size_t>(head.DataLen / 4, static_cast<size_t>(std::max(list->num, 0)));
        if (list->pList != nullptr && n > 0) std::memcpy(list->pList, payload, n * 4);
        list->num = list->pList != nullptr ? static_cast<int>(n) : 0;
        m_RspBuf = nullptr;
      }
      return;
    }
    default:
      break;
  }
  const SdkOp* rule = LocalSdkFindResponse(id);
  switch (rule ? rule->rule : RSP_UNHANDLED) {
    case RSP_ACK:
    case RSP_RESULT:
      return;
    case RSP_ACK_READY:
      m_Ready = true;
      return;
    case RSP_COPY:
      CopyFixedLocked(*rule, head, payload, 0);
      return;
    case RSP_COPY_AT8:
      CopyFixedLocked(*rule, head, payload, 8);
      return;
    default:
      printf("==================>undefined msgID:%d\n", id);
      return;
  }
}

bool CLocalSDKManager::RecordFitsLocked(size_t need) {
  if (m_RspBuf == nullptr || m_RspCap >= need) return true;
  m_Result = LOCALSDK_ERR_ARG;  // the caller's record is too small for this answer
  return false;
}

void CLocalSDKManager::CopyFixedLocked(const SdkOp& rule, const LocalSdkHeader& head, const uint8_t* payload,
                                       size_t offset) {
  if (head.DataLen != rule.rspSize) {
    m_Result = rule.mismatch;
    return;
  }
  if (m_RspBuf != nullptr && offset + rule.rspSize <= m_RspCap) {
    std::memcpy(static_cast<uint8_t*>(m_RspBuf) + offset, payload, rule.rspSize);
  }
  m_RspBuf = nullptr;
}

void CLocalSDKManager::GenConfigLocked(const LocalSdkHeader& head, const uint8_t* payload) {
  const LocalSdkGenConfig* cfg = LocalSdkFindGenConfig(head.MsgId);
  bool deviceV2 = g_LocalVersions == 1 && !cfg->answerAlwaysV1;
  bool callerV2 = m_UseV2 != 0;
  size_t expected = deviceV2 ? cfg->v2Len() : cfg->v1Len;
  if (head.DataLen != expected) {
    if (head.MsgId == kMsgMotionRsp) {
      printf("\n====pHead->DataLen[%d]=====size[%d]=====g_LocalVersions[%d]==\n",
             static_cast<int>(head.DataLen), static_cast<int>(cfg->v2Len()), g_LocalVersions.load());
    }
    m_Result = LOCALSDK_ERR_SIZE2;
    return;
  }
  size_t target = callerV2 ? cfg->v2Len() : cfg->v1Len;
  if (m_RspBuf != nullptr && m_RspCap >= target) {
    auto* out = static_cast<uint8_t*>(m_RspBuf);
    if (deviceV2 == callerV2) {
      std::memcpy(out, payload, expected);
    } else if (deviceV2) {
      LocalSdkConfigToV1(cfg->prefix, payload, expected, out);
    } else {
      LocalSdkConfigToV2(cfg->prefix, payload, expected, out);
    }
  }
  m_RspBuf = nullptr;
}

void CLocalSDKManager::AlarmOutLocked(const LocalSdkHeader& head, const uint8_t* payload) {
  constexpr size_t kEntry = sizeof(LOCALSDK_ALARMOUT_CFG);
  constexpr size_t kFull = kEntry * LOCALSDK_ALARMOUT_ENTRIES;
  size_t entries = head.DataLen / kEntry;
  bool fullAnswer = head.DataLen == kFull;
  if (!fullAnswer && g_LocalVersions != 1) {
    m_Result = LOCALSDK_ERR_SIZE2;
    return;
  }
  if (m_RspBuf == nullptr) return;
  if (m_UseV2 != 0 && !RecordFitsLocked(sizeof(LOCALSDK_ALARMOUT_CFG_ALL))) return;
  if (m_UseV2 == 0) {
    size_t n = std::min<size_t>(entries, LOCALSDK_ALARMOUT_ENTRIES);
    std::memcpy(m_RspBuf, payload, std::min(n * kEntry, m_RspCap));
  } else {
    auto* all = static_cast<LOCALSDK_ALARMOUT_CFG_ALL*>(m_RspBuf);
    if (!fullAnswer) {
      printf("\n=====DataLen[%d]=========sizeof(LOCALSDK_ALARMOUT_CFG),%d===\n",
             static_cast<int>(head.DataLen), static_cast<int>(kEntry));
      printf("\n========nRet: %d====pcfgall->maxChannelNum[%d]===========\n", static_cast<int>(entries),
             all->maxChannelNum);
    }
    size_t n = std::min<size_t>(entries, static_cast<size_t>(std::max(all->maxChannelNum, 0)));
    if (all->pCfg != nullptr && n > 0) std::memcpy(all->pCfg, payload, n * kEntry);
    all->count = all->pCfg != nullptr ? static_cast<int>(n) : 0;
  }
  if (fullAnswer) puts("cbCommon: LOCALSDK_GET_ALARM_OUTPUT_RSP");
  m_RspBuf = nullptr;
}

void CLocalSDKManager::WorkStateLocked(const LocalSdkHeader& head, const uint8_t* payload) {
  bool v1Answer = head.DataLen == LOCALSDK_WORK_STATE_LEN;
  if (!v1Answer && (g_LocalVersions != 1 || head.DataLen < LOCALSDK_WORK_STATE_TAIL_LEN)) {
    m_Result = LOCALSDK_ERR_SIZE2;
    return;
  }
  if (m_RspBuf == nullptr) return;
  if (!RecordFitsLocked(m_UseV2 == 0 ? LOCALSDK_WORK_STATE_LEN : sizeof(LOCALSDK_WORK_STATE_V2))) return;
  if (m_UseV2 == 0) {
    if (v1Answer) {
      std::memcpy(m_RspBuf, payload, LOCALSDK_WORK_STATE_LEN);
    } else {
      LocalSdkWorkStateV2ToV1(payload, head.DataLen, static_cast<uint8_t*>(m_RspBuf));
    }
  } else {
    auto* state = static_cast<LOCALSDK_WORK_STATE_V2*>(m_RspBuf);
    if (v1Answer) {
      LocalSdkWorkStateV1ToV2(payload, state);
    } else {
      printf("\n=LOCALSDK_HEAD_LEN: %d=\n", LOCALSDK_HEAD_LEN);
      LocalSdkWorkStateV2ToV2(payload, head.DataLen, state);
    }
  }
  m_RspBuf = nullptr;
}

void CLocalSDKManager::ChannelInfoLocked(const LocalSdkHeader& head, const uint8_t* payload) {
  size_t copy = 0;
  if (head.DataLen == LOCALSDK_CHANNEL_INFO_LEN && g_LocalVersions == 0) {
    copy = LOCALSDK_CHANNEL_INFO_LEN;
  } else if (head.DataLen == LOCALSDK_CHANNEL_INFO_V2_LEN && g_LocalVersions == 1) {
    copy = m_UseV2 ? LOCALSDK_CHANNEL_INFO_V2_LEN : LOCALSDK_CHANNEL_INFO_LEN;
  } else {
    m_Result = LOCALSDK_ERR_SIZE;
    return;
  }
  if (m_RspBuf != nullptr) std::memcpy(m_RspBuf, payload, std::min(copy, m_RspCap));
  m_RspBuf = nullptr;
}

void CLocalSDKManager::ListLocked(const LocalSdkHeader& head, const uint8_t* payload, size_t recordLen) {
  if (m_RspBuf == nullptr || !RecordFitsLocked(sizeof(LOCALSDK_LIST))) return;
  auto* list = static_cast<LOCALSDK_LIST*>(m_RspBuf);
  size_t n = std::min<size_t>(head.DataLen / recordLen, static_cast<size_t>(std::max(list->capacity, 0)));
  if (list->pList != nullptr && n > 0) std::memcpy(list->pList, payload, n * recordLen);
  list->count = list->pList != nullptr ? static_cast<int>(n) : 0;
  m_RspBuf = nullptr;
}

void CLocalSDKManager::DevQuery() {
  LocalSdkDevQueryCallback fn;
  void* user;
  {
    CGuard guard(m_CallbackLock);
    fn = m_DevQuery;
    user = m_DevQueryUser;
  }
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
  Answer(head, [&] {
    if (m_Result == 0) ListLocked(head, payload, LOCALSDK_FILE_RECORD_LEN);
  });
}

void CLocalSDKManager::cbRecordCount(int, const LocalSdkHeader& head, const uint8_t* payload) {
  Answer(head, [&] {
    const SdkOp* rule = LocalSdkFindResponse(head.MsgId);
    if (m_Result == 0 && rule != nullptr && rule->rule == RSP_COPY) CopyFixedLocked(*rule, head, payload, 0);
  });
}

void CLocalSDKManager::cbSerial(int, const LocalSdkHeader& head, const uint8_t* payload) {
  CMutex* lock = nullptr;
  LocalSdkSerialDataCallback* slot = nullptr;
  switch (head.MsgId) {
    case kMsgRs485Data:
      lock = &m_RS485Lock;
      slot = &m_RS485;
      break;
    case kMsgRs232Data:
      lock = &m_RS232Lock;
      slot = &m_RS232;
      break;
    case kMsgGpsData:
      lock = &m_GPSLock;
      slot = &m_GPS;
      break;
    default:
      break;
  }
  if (lock != nullptr) {
    // Data the device pushes: it answers no request.
    LocalSdkSerialDataCallback fn;
    {
      CGuard guard(*lock);
      fn = *slot;
    }
    if (fn != nullptr) fn(payload, static_cast<int>(head.DataLen), head.Channel);
    return;
  }
  Answer(head, [&] {
    switch (head.MsgId) {
      case kLocalSdkOps[OP_RS485Read].rsp:
      case kLocalSdkOps[OP_RS232Read].rsp:
        if (m_Result == 0 && head.DataLen >= 1) {
          // Never more than the answer holds, nor than the caller asked for.
          size_t n = std::min<size_t>(payload[0], head.DataLen - 1);
          if (m_RspBuf != nullptr) {
            n = std::min(n, m_RspCap);
            std::memcpy(m_RspBuf, payload + 1, n);
          }
          m_Result = static_cast<int>(n);
        }
        break;
      case kLocalSdkOps[OP_RS232Write].rsp:
      case kLocalSdkOps[OP_RS485CommStart].rsp:
      case kLocalSdkOps[OP_RS485CommStop].rsp:
      case kLocalSdkOps[OP_RS232CommStart].rsp:
      case kLocalSdkOps[OP_RS232CommStop].rsp:
        // The device's result code on these means nothing to the caller.
        m_Result = 0;
        break;
      default:
        break;
    }
  });
}

void CLocalSDKManager::cbUpgrade(int, const LocalSdkHeader& head, const uint8_t*) {
  if (head.MsgId == kMsgUpgradeProgress) {
    LocalSdkUpgradeCallback fn;
    void* user;
    {
      CGuard guard(m_CallbackLock);
      fn = m_Upgrade;
      user = m_UpgradeUser;
    }
    if (fn != nullptr) fn(head.Result, user);
    return;
  }
  Answer(head);
}

void CLocalSDKManager::cbSnapDone(int, const LocalSdkHeader& head, const uint8_t*) {
  Answer(head);
}

void CLocalSDKManager::cbVoice(int, const LocalSdkHeader& head, const uint8_t* payload) {
  if (head.MsgId == kMsgVoiceData) {
    if (head.Result != 0) return;
    LocalSdkVoiceDataCallback fn;
    void* user;
    {
      CGuard guard(m_VoiceLock);
      fn = m_Voice;
      user = m_VoiceUser;
    }
    if (fn != nullptr) fn(head.Channel, payload, static_cast<int>(head.DataLen), user);
    return;
  }
  Answer(head);
}

void CLocalSDKManager::cbNotify2506(int, const LocalSdkHeader& head, const uint8_t* payload) {
  LocalSdkNotify2506Callback fn;
  {
    CGuard guard(m_2506Lock);
    fn = m_2506;
  }
  if (fn != nullptr) fn(payload, static_cast<int>(head.DataLen));
}

void CLocalSDKManager::cbPreRecord(int, const LocalSdkHeader& head, const uint8_t* payload) {
  if (head.MsgId == kMsgPreRecordData) {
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
    return;
  }
  Answer(head, [&] {
    if (head.MsgId != kMsgPreRecordStartRsp || m_Result != 0) return;
    // Accepted: the data that follows this answer goes to the new function,
    // through a parser that starts afresh.
    CGuard guard(m_PreRecordLock);
    m_PreRecord = m_PreRecordOffered;
    if (m_PreRecordParser) m_PreRecordParser->Reset();
  });
}
