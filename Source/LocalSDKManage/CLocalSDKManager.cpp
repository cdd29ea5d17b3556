#include "LocalSDKManage/CLocalSDKManager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LocalSDKManage/LocalSdkDispatch.h"
#include "LocalSDKManage/LocalSdkGeneration.h"
#include "LocalSDKManage/LocalSdkMessageIds.h"
#include "camlink_config.h"

namespace {

constexpr int kHandshakeWaitMs = 1000;
constexpr int kSelectMs = 3000;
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

CLocalSDKManager::CLocalSDKManager()
    : CThread("LocalSDK", 39, 0, 0),
      m_Block(static_cast<uint8_t*>(calloc(kLinkCount, LOCALSDK_BUF_LEN)), free) {
  if (!m_Block) abort();
  // Link 0 is the control connection, link 1 + N channel N's.
  for (int i = 0; i < kLinkCount; ++i) {
    m_Links[i].reset(new CLocalSdkLink(m_Block.get() + static_cast<size_t>(i) * LOCALSDK_BUF_LEN,
                                       LOCALSDK_BUF_LEN, &m_Loop));
    m_Watched[i] = m_Links[i].get();
  }
  SetDeviceDir(CAMLINK_DEVICE_DIR);
  std::memset(&m_DevInfo, 0, sizeof(m_DevInfo));
  m_Restart.reset(new CLiveRestart([this] { return RestartLiveStreams(); }, kRestartRetryMs));
  puts("\n===========CLocalSDKManager===========");
}

CLocalSDKManager::~CLocalSDKManager() {
  Stop();
}

void CLocalSDKManager::SetDeviceDir(const std::string& dir) {
  m_DeviceDir = dir;
  Control().SetPath(dir + "/.localsdk");
  for (int ch = 0; ch < LOCALSDK_MAX_CHANNELS; ++ch) {
    // Channel 9 has a name of its own; the numbered form is not used for it.
    Channel(ch).SetPath(ch == 9 ? dir + "/.localsdkten" : dir + "/.localsdk" + std::to_string(ch + 1));
  }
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
  m_Loop.Wake();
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
  LocalSdkHeader head = LocalSdkRequestHeader(msgId, static_cast<uint32_t>(len), channel, 0);
  head.Stream = stream;
  // Numbered under the link's lock, so the numbers follow the order on the
  // wire. Without a connection the message is dropped and its caller runs
  // into its time-out.
  return Control().Send(msg, LOCALSDK_HEAD_LEN + len, [&](uint8_t* out) {
    head.Sequence = m_Seq++;
    LocalSdkEncodeHeader(head, out);
  });
}

bool CLocalSDKManager::EnsureChannel(int channel) {
  return Channel(channel).Connect();
}

CLocalSDKManager::Stats CLocalSDKManager::GetStats() const {
  Stats st;
  st.control = !m_Links[0]->Connected() ? "down" : (m_Ready ? "ready" : "connected");
  st.requests = m_RequestsSent.load(std::memory_order_relaxed);
  st.timeouts = m_Timeouts.load(std::memory_order_relaxed);
  st.controlLosses = m_ControlLosses.load(std::memory_order_relaxed);
  return st;
}

void CLocalSDKManager::NoteLoss(int index) {
  if (index < 0) {
    m_ControlLosses.fetch_add(1, std::memory_order_relaxed);
    m_CtrlLost = true;
  } else {
    m_ChanLost.fetch_or(ChannelBit(index));
  }
  m_Restart->Trigger();
}

void CLocalSDKManager::CloseAll() {
  for (auto& link : m_Links) link->Close();
}

// ---------------------------------------------------------------- receive thread

void CLocalSDKManager::ThreadProc() {
  while (m_bLoop && !m_Stopping) {
    const CLocalSdkReceiveLoop::Wait wait = m_Loop.WaitReady(m_Watched, kLinkCount, kSelectMs, kSelectMs);
    if (wait == CLocalSdkReceiveLoop::Wait::kError) {
      CloseAll();  // reopened on demand
      NoteLoss(-1);
      continue;
    }
    if (wait != CLocalSdkReceiveLoop::Wait::kReady) continue;
    // The control connection first, then the channels in order.
    for (int i = 0; i < kLinkCount; ++i) {
      const int index = i - 1;  // -1: the control connection
      ConnectionSink sink(this, index);
      if (m_Links[i]->ReadReady(sink) == CLocalSdkLink::Read::kClosed) NoteLoss(index);
    }
  }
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
  if (count > 0 && !Control().Connect()) return false;  // still away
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
  if (SendMessage(op.req, channel, stream, payload, len))
    m_RequestsSent.fetch_add(1, std::memory_order_relaxed);
  if (waitMs < 0) return 0;
  int result = 0;
  if (!m_Answer.Wait(EffectiveWait(waitMs), &result)) {
    m_Timeouts.fetch_add(1, std::memory_order_relaxed);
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
