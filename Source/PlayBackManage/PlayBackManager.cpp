/*
 * Runs recorded playback over one device connection. Callers build a request from their record and
 * wait on the single answer slot; on success the reserved worker gets a Setup, and its Handle
 * becomes the caller's handle. The "PlayBack" thread only waits on the link, completes answers and
 * queues data messages on the worker named by the header's Channel. Workers send their
 * acknowledgements through SendAck on the same link. m_RequestLock keeps one request in flight;
 * workers are destroyed, and closes wait, outside both manager locks, so a running callback can
 * open its next file.
 */
#include "PlayBackManage/PlayBackManager.h"

#include <cstdio>
#include <cstring>

#include "LocalSDKManage/MediaSinks.h"
#include "PlayBackManage/PlayBackWire.h"
#include "camlink_config.h"

// The four ways to open a playback: the request, the line printed when it is
// not answered, which callback receives the data and whether a time-out is
// traced first.
enum class PlayBackData { kFrames, kRaw, kDownload };
// Each kind constant below fills this: msgId picks the request and, plus one, its answer; failText
// is printed when no answer comes; data picks the Setup field that gets the caller's callback;
// traceTimeout only adds a tracepoint line.
struct PlayBackOpenKind {
  uint16_t msgId;
  const char* failText;
  PlayBackData data;
  bool traceTimeout;
};

namespace {

const char kModule[] = "Source/PlayBackManage";
// Longest single wait of the receive loop; a timeout only starts the next wait.
const int kSelectWaitMs = 3000;
// Without a connection the thread waits this long (a connect wakes it).
const int kIdleWaitMs = 1000;
// Used by every open except GetFileByName, whose caller chooses the stream type.
const int kStreamTypeDetect = 2;
const char kSocketName[] = "/.localsdkplayback";

// Frames and raw data by name share the request and fail text; only the raw form prints a
// tracepoint on a timeout.
const PlayBackOpenKind kFramesByName{playback::kOpenByName, "GetFileByName Fail", PlayBackData::kFrames,
                                     false};
const PlayBackOpenKind kRawByName{playback::kOpenByName, "GetFileByName Fail", PlayBackData::kRaw, true};
const PlayBackOpenKind kPlayByName{playback::kPlayByName, "PlayBackByName Fail", PlayBackData::kRaw, false};
const PlayBackOpenKind kDownload{playback::kDownloadByTime, "DownLoadFileByTime Fail",
                                 PlayBackData::kDownload, false};

LocalSdkLinkPolicy LinkPolicy() {
  LocalSdkLinkPolicy policy;
  // Acknowledgements come from the workers while requests go out: a send that
  // finds the connection broken is tried once more on a fresh one.
  policy.resendOnFreshConnection = true;
  // A playback that cannot reach the device says so on the console.
  policy.reportSocketErrors = true;
  return policy;
}

}  // namespace

// A function-local static, created once on the first call and never deleted, so its destructor's
// Stop never runs.
CPlayBackManager* CPlayBackManager::instance() {
  static CPlayBackManager* manager = new CPlayBackManager(CAMLINK_DEVICE_DIR);
  return manager;
}

void CPlayBackManager::BindToLocalSdk() {
  LocalSdkBindPlayBackSink(instance());
}

// m_RxBuf and m_Loop are declared before m_Link, so both exist when the link is built on them; the
// answer slot is opened here and closed only in the destructor.
CPlayBackManager::CPlayBackManager(const std::string& deviceDir)
    : CThread("PlayBack", 39, 0, 0),
      m_Quit(false),
      m_RxBuf(LOCALSDK_BUF_LEN),
      m_Link(m_RxBuf.data(), m_RxBuf.size(), &m_Loop, LinkPolicy()),
      m_Answer(playback::CompletesAnyRequest),
      m_AnswerTimeoutMs(kAnswerTimeoutMs),
      m_WorkerCount(0) {
  // Each worker's sequence starts at 1; NextSequence returns the value before the increment.
  for (auto& seq : m_Seq) seq.store(1);
  m_Link.SetPath(deviceDir + kSocketName);
  m_Answer.Open();
}

CPlayBackManager::~CPlayBackManager() {
  Stop();
  m_Answer.Close();
}

void CPlayBackManager::SetDeviceDir(const std::string& deviceDir) {
  m_Link.SetPath(deviceDir + kSocketName);
}

void CPlayBackManager::SetAnswerTimeout(int ms) {
  m_AnswerTimeoutMs.store(ms);
}

std::string CPlayBackManager::SocketPath() {
  return m_Link.Path();
}

// Clamps count to 0..kMaxWorkers (80 becomes 64, and -3 becomes 0, which stops everything).
// Workers below count are kept, missing ones are created, and DeleteWorkers(count) removes the
// rest, so Start(2) after Start(4) keeps workers 0 and 1 with their playbacks.
int CPlayBackManager::Start(int count) {
  if (count < 0) count = 0;
  if (count > kMaxWorkers) count = kMaxWorkers;
  if (count == 0) {
    Stop();
    return 0;
  }
  {
    std::lock_guard<std::mutex> request(m_RequestLock);
    std::lock_guard<std::mutex> workers(m_WorkersLock);
    for (int i = 0; i < count; ++i) {
      if (!m_Workers[i]) m_Workers[i].reset(new CPlayBackThread(i, this));
    }
  }
  DeleteWorkers(count);
  // The receive thread is created only once; later calls only resize the worker table.
  if (!m_bLoop) {
    m_Quit = false;
    if (!CreateThread()) {
      puts("CPlayBackManager start failed ");
      return -1;
    }
    puts("CPlayBackManager start ok ");
  }
  // When growing, the count rises only after the new workers exist; when shrinking, DeleteWorkers
  // has already lowered it.
  m_WorkerCount.store(count);
  return 1;
}

// Both locks are held while the slots are emptied, so no Open or OnData can reach a slot at or
// above from once the count is lowered.
void CPlayBackManager::DeleteWorkers(int from) {
  std::unique_ptr<CPlayBackThread> removed[kMaxWorkers];
  {
    std::lock_guard<std::mutex> request(m_RequestLock);
    std::lock_guard<std::mutex> workers(m_WorkersLock);
    // The count is only ever lowered here: DeleteWorkers(4) with two workers leaves it at 2.
    if (m_WorkerCount.load() > from) m_WorkerCount.store(from);
    for (int i = from; i < kMaxWorkers; ++i) removed[i] = std::move(m_Workers[i]);
  }
  // Joined outside the locks: a callback still running may be opening the
  // next file, which needs them.
  for (auto& worker : removed) worker.reset();
}

// The thread is told to quit and woken before the join; without the Wake, the join would wait for
// the current WaitReady to time out. The workers go next, then the connection.
int CPlayBackManager::Stop() {
  if (m_bLoop) {
    m_Quit = true;
    m_Loop.Wake();
    DestroyThread(true);
  }
  DeleteWorkers(0);
  m_Link.Close();
  return 1;
}

// An index outside 0..63 uses worker 0's counter; fetch_add gives distinct values to requests and
// to worker acknowledgements that arrive at the same time.
uint32_t CPlayBackManager::NextSequence(int index) {
  if (index < 0 || index >= kMaxWorkers) index = 0;
  return m_Seq[index].fetch_add(1);
}

bool CPlayBackManager::Request(uint16_t msgId, const std::vector<uint8_t>& msg, int* result) {
  // Armed before the send: the answer may come before the wait starts.
  m_Answer.Arm(static_cast<uint16_t>(msgId + 1), nullptr, 0, -1);
  if (!m_Link.Send(msg.data(), msg.size())) {
    m_Answer.Abandon();  // nothing went out, so nothing is awaited
    return false;
  }
  // The timeout is read on each call, so SetAnswerTimeout applies from the next request.
  return m_Answer.Wait(m_AnswerTimeoutMs.load(), result);
}

// --- requests ---

int CPlayBackManager::GetFileByName(void* request, RealPlayDataCallback frameCb, void* user,
                                    PlayBackEndCallback endCb, void* endUser, void** handle, int streamType) {
  // Each public open only picks its kind and the slot that carries the caller's callback; only
  // GetFileByName passes the caller's streamType.
  return Open({kFramesByName, frameCb, nullptr, user, endCb, endUser, streamType}, request, handle);
}

int CPlayBackManager::GetFileByNameRaw(void* request, PlayBackRawCallback rawCb, void* user,
                                       PlayBackEndCallback endCb, void* endUser, void** handle) {
  return Open({kRawByName, nullptr, rawCb, user, endCb, endUser, kStreamTypeDetect}, request, handle);
}

int CPlayBackManager::PlayBackByName(void* request, PlayBackRawCallback rawCb, void* user,
                                     PlayBackEndCallback endCb, void* endUser, void** handle) {
  return Open({kPlayByName, nullptr, rawCb, user, endCb, endUser, kStreamTypeDetect}, request, handle);
}

int CPlayBackManager::DownLoadFileByTime(void* query, RealPlayDataCallback downloadCb, void* user,
                                         PlayBackEndCallback endCb, void* endUser, void** handle) {
  return Open({kDownload, downloadCb, nullptr, user, endCb, endUser, kStreamTypeDetect}, query, handle);
}

// m_RequestLock is held for the whole exchange, so only one open, seek or close uses the answer
// slot at a time. The first worker in 0..count-1 whose TryReserve succeeds is taken; any failure
// below cancels the reservation so that worker can be picked again.
int CPlayBackManager::Open(const OpenCall& call, void* record, void** handle) {
  if (record == nullptr || handle == nullptr) return LOCALSDK_ERR_ARG;
  std::lock_guard<std::mutex> request(m_RequestLock);
  const int count = m_WorkerCount.load();
  if (count == 0) return LOCALSDK_ERR_NOT_STARTED;

  CPlayBackThread* worker = nullptr;
  for (int i = 0; i < count && worker == nullptr; ++i) {
    if (m_Workers[i] && m_Workers[i]->TryReserve()) worker = m_Workers[i].get();
  }
  if (worker == nullptr) return LOCALSDK_ERR_NO_SLOT;
  const int index = worker->Index();

  // The caller's record is written to. A name request gets the worker index in word 0 before
  // sending. A download query is sent as given, with index + 1 passed to BuildMessage where name
  // requests pass 0 (worker 2 gives 3).
  uint8_t* bytes = static_cast<uint8_t*>(record);
  const PlayBackOpenKind& kind = call.kind;
  const bool download = kind.data == PlayBackData::kDownload;
  std::vector<uint8_t> msg;
  if (download) {
    msg = playback::BuildMessage(kind.msgId, NextSequence(index), static_cast<uint8_t>(index + 1), bytes,
                                 playback::kQueryLen);
  } else {
    playback::SetWord(bytes, 0, index);
    msg = playback::BuildMessage(kind.msgId, NextSequence(index), 0, bytes, playback::kRequestLen);
  }
  int result = 0;
  const bool answered = Request(kind.msgId, msg, &result);
  // The download query gets the worker index in word 0 after the exchange, whatever its outcome.
  if (download) playback::SetWord(bytes, 0, index);
  if (!answered) {
    if (kind.traceTimeout) printf("tracepoint: %s,%d\n", kModule, 637);
    puts(kind.failText);
    worker->CancelReserve();
    return LOCALSDK_ERR_TIMEOUT;
  }
  // A nonzero Result is the device's own code and is returned unchanged.
  if (result != 0) {
    worker->CancelReserve();
    return result;
  }

  // The caller's single callback goes into the Setup field this kind reads; a download's data
  // callback travels in OpenCall's frameCb.
  CPlayBackThread::Setup setup;
  switch (kind.data) {
    case PlayBackData::kFrames:
      setup.frameCallback = call.frameCb;
      break;
    case PlayBackData::kRaw:
      setup.rawCallback = call.rawCb;
      break;
    case PlayBackData::kDownload:
      setup.downloadCallback = call.frameCb;
      break;
  }
  setup.user = call.user;
  setup.endCallback = call.endCb;
  setup.endUser = call.endUser;
  setup.streamType = call.streamType;
  // The worker keeps a kRequestLen record: a copy of the name record, with word 1 as fileRef, or
  // for a download a zeroed record with only word 0 set.
  setup.request.assign(playback::kRequestLen, 0);
  if (download) {
    playback::SetWord(setup.request.data(), 0, index);
  } else {
    std::memcpy(setup.request.data(), bytes, playback::kRequestLen);
    setup.fileRef = playback::GetWord(bytes, 1);
  }
  worker->Open(std::move(setup));
  *handle = worker->Handle();
  return 0;
}

// Word 0 must be below the current worker count: 3 with two workers gives LOCALSDK_ERR_ARG. Unlike
// Open, no worker is reserved and none is checked for an open playback.
int CPlayBackManager::SetSeekPlayBack(void* request) {
  if (request == nullptr) return LOCALSDK_ERR_ARG;
  std::lock_guard<std::mutex> lock(m_RequestLock);
  const int count = m_WorkerCount.load();
  if (count == 0) return LOCALSDK_ERR_NOT_STARTED;
  const uint8_t* bytes = static_cast<const uint8_t*>(request);
  const int32_t index = playback::GetWord(bytes, 0);
  if (index < 0 || index >= count) return LOCALSDK_ERR_ARG;
  int result = 0;
  const std::vector<uint8_t> msg =
      playback::BuildMessage(playback::kSeek, NextSequence(index), 0, bytes, playback::kRequestLen);
  if (!Request(playback::kSeek, msg, &result)) {
    puts("SetSeekPlayBack Fail");
    return LOCALSDK_ERR_TIMEOUT;
  }
  return result;
}

// The worker is found by handle under m_RequestLock and the lock is released before BeginClose.
// The close is then sent under the lock, and EndClose runs whether or not the device answered.
int CPlayBackManager::StopPlayBack(void* handle) {
  int index = 0;
  CPlayBackThread* worker = nullptr;
  if (handle != nullptr) {
    {
      std::lock_guard<std::mutex> lock(m_RequestLock);
      for (int i = 0; i < kMaxWorkers && worker == nullptr; ++i) {
        if (m_Workers[i] && m_Workers[i]->Handle() == handle) worker = m_Workers[i].get();
      }
    }
    if (worker == nullptr) return playback::kErrUnknownHandle;
    index = worker->Index();
    // Waits for a running callback without any manager lock: that callback
    // may be opening the next file.
    const int begun = worker->BeginClose();
    // A nonzero BeginClose result returns before anything is sent, and EndClose is not called.
    if (begun != 0) return begun;
  }
  std::lock_guard<std::mutex> lock(m_RequestLock);
  const std::vector<uint8_t> msg =
      playback::BuildMessage(playback::kClose, NextSequence(index), static_cast<uint8_t>(index), nullptr, 0);
  int result = 0;
  const bool answered = Request(playback::kClose, msg, &result);
  if (worker != nullptr) worker->EndClose();
  return answered ? result : LOCALSDK_ERR_TIMEOUT;
}

// Each test accessor takes only m_WorkersLock and gives 0 or false for an index outside 0..63 or
// an empty slot.
size_t CPlayBackManager::QueuedForTest(int worker) {
  std::lock_guard<std::mutex> lock(m_WorkersLock);
  if (worker < 0 || worker >= kMaxWorkers || !m_Workers[worker]) return 0;
  return m_Workers[worker]->QueuedForTest();
}

bool CPlayBackManager::ClosingForTest(int worker) {
  std::lock_guard<std::mutex> lock(m_WorkersLock);
  return worker >= 0 && worker < kMaxWorkers && m_Workers[worker] && m_Workers[worker]->ClosingForTest();
}

bool CPlayBackManager::IdleForTest(int worker) {
  std::lock_guard<std::mutex> lock(m_WorkersLock);
  return worker >= 0 && worker < kMaxWorkers && m_Workers[worker] && !m_Workers[worker]->IsBusy();
}

// --- acknowledgements (worker threads) ---

void CPlayBackManager::SendAck(uint8_t channel, uint16_t dataId, bool endOfFile) {
  // Runs on worker threads without m_RequestLock. The Send result is ignored, so a lost
  // acknowledgement is not sent again here.
  const std::vector<uint8_t> ack = playback::BuildAck(NextSequence(channel), channel, dataId, endOfFile);
  m_Link.Send(ack.data(), ack.size());
}

// --- receiving ("PlayBack" thread) ---

void CPlayBackManager::ThreadProc() {
  // The loop ends at the first check after the current wait once either flag stops it.
  CLocalSdkLink* const links[] = {&m_Link};
  while (m_bLoop && !m_Quit) {
    switch (m_Loop.WaitReady(links, 1, kSelectWaitMs, kIdleWaitMs)) {
      case CLocalSdkReceiveLoop::Wait::kError:
        // A failed wait drops the connection instead of waiting on it again.
        m_Link.Drop();
        break;
      case CLocalSdkReceiveLoop::Wait::kReady:
        m_Link.ReadReady(*this);  // a closed connection is reopened by the next send
        break;
      case CLocalSdkReceiveLoop::Wait::kTimeout:
        break;
    }
  }
}

void CPlayBackManager::OnMessage(const LocalSdkHeader& head, const uint8_t* msg, size_t len) {
  // The route depends only on the message id; an open answer only prints a tracepoint before the
  // same completion as any other answer.
  switch (playback::RouteOf(head.MsgId)) {
    case playback::Route::kData:
      OnData(head, msg, len);
      break;
    case playback::Route::kOpenAnswer:
      printf("tracepoint: %s,%d\n", kModule, 566);
      OnAnswer(head);
      break;
    case playback::Route::kAnswer:
      OnAnswer(head);
      break;
    case playback::Route::kIgnore:
      break;
  }
}

// The answer's Result becomes the waiting caller's *result, so 0 lets Open go on to set up the
// worker.
void CPlayBackManager::OnAnswer(const LocalSdkHeader& head) {
  // Late answers (their caller gave up) and strays complete nothing.
  m_Answer.Offer(head.MsgId, [&](LocalSdkAnswerTarget) { return static_cast<int>(head.Result); });
}

// The header's Channel must be below the current worker count. The check and Enqueue both run
// under m_WorkersLock, the lock DeleteWorkers holds while it empties slots.
void CPlayBackManager::OnData(const LocalSdkHeader& head, const uint8_t* msg, size_t len) {
  const int channel = head.Channel;
  {
    std::lock_guard<std::mutex> lock(m_WorkersLock);
    // Data for a worker outside the count, or for a deleted one, gets no acknowledgement, unlike
    // data for a worker with nothing open.
    if (channel >= m_WorkerCount.load() || !m_Workers[channel]) {
      printf("\n__err ch[%d]__id[]__\n", channel);
      return;
    }
    // Any result other than kNotOpen means the worker took the message, and its acknowledgement is
    // left to the worker.
    if (m_Workers[channel]->Enqueue(msg, len) != CPlayBackThread::Queued::kNotOpen) return;
  }
  // Data for a worker without an opening or open playback is an old file's,
  // sent before the device learnt of the close: it is answered all the same,
  // as the device sends nothing more on the channel until it is.
  playback::DataMessage data;
  // The acknowledgement uses the channel and id parsed from the payload, not from the header, and
  // marks end of file when the end mark is nonzero; a message that does not parse gets none.
  if (playback::ParseDataMessage(msg, len, &data)) SendAck(data.channel, data.msgId, data.endMark != 0);
}
