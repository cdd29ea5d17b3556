#include "PlayBackManage/PlayBackManager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "LocalSDKManage/MediaSinks.h"
#include "PlayBackManage/PlayBackWire.h"
#include "TPBase/TPSocket/TPSocket.h"
#include "camlink_config.h"

namespace {

const char kModule[] = "Source/PlayBackManage";
const int kReadSize = 65536;
const int kSelectWaitMs = 3000;
// Without a connection the thread waits this long (a connect wakes it).
const int kIdleWaitMs = 1000;
const int kStreamTypeDetect = 2;

void SetCloexecNonblock(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

CPlayBackManager* CPlayBackManager::instance() {
  static CPlayBackManager* manager = new CPlayBackManager(CAMLINK_DEVICE_DIR);
  return manager;
}

void CPlayBackManager::BindToLocalSdk() {
  LocalSdkBindPlayBackSink(instance());
}

CPlayBackManager::CPlayBackManager(const std::string& deviceDir)
    : CThread("PlayBack", 39, 0, 0),
      m_DeviceDir(deviceDir),
      m_AnswerTimeoutMs(kAnswerTimeoutMs),
      m_Quit(false),
      m_RxBuf(LOCALSDK_BUF_LEN),
      m_WorkerCount(0) {
  for (auto& seq : m_Seq) seq.store(1);
  if (pipe(m_WakeFds) == 0) {
    SetCloexecNonblock(m_WakeFds[0]);
    SetCloexecNonblock(m_WakeFds[1]);
  } else {
    m_WakeFds[0] = m_WakeFds[1] = -1;
  }
}

CPlayBackManager::~CPlayBackManager() {
  Stop();
  for (int& fd : m_WakeFds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void CPlayBackManager::SetDeviceDir(const std::string& deviceDir) {
  std::lock_guard<std::mutex> lock(m_SendLock);
  m_DeviceDir = deviceDir;
}

void CPlayBackManager::SetAnswerTimeout(int ms) {
  m_AnswerTimeoutMs.store(ms);
}

std::string CPlayBackManager::SocketPath() {
  std::lock_guard<std::mutex> lock(m_SendLock);
  return m_DeviceDir + "/.localsdkplayback";
}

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
  if (!m_bLoop) {
    m_Quit = false;
    if (!CreateThread()) {
      puts("CPlayBackManager start failed ");
      return -1;
    }
    puts("CPlayBackManager start ok ");
  }
  m_WorkerCount.store(count);
  return 1;
}

void CPlayBackManager::DeleteWorkers(int from) {
  std::unique_ptr<CPlayBackThread> removed[kMaxWorkers];
  {
    std::lock_guard<std::mutex> request(m_RequestLock);
    std::lock_guard<std::mutex> workers(m_WorkersLock);
    if (m_WorkerCount.load() > from) m_WorkerCount.store(from);
    for (int i = from; i < kMaxWorkers; ++i) removed[i] = std::move(m_Workers[i]);
  }
  // Joined outside the locks: a callback still running may be opening the
  // next file, which needs them.
  for (auto& worker : removed) worker.reset();
}

int CPlayBackManager::Stop() {
  if (m_bLoop) {
    m_Quit = true;
    Wake();
    DestroyThread(true);
  }
  DeleteWorkers(0);
  std::lock_guard<std::mutex> lock(m_SendLock);
  for (int fd : m_Retired) close(fd);
  m_Retired.clear();
  if (m_Fd >= 0) {
    close(m_Fd);
    m_Fd = -1;
    ++m_FdGeneration;
  }
  return 1;
}

uint32_t CPlayBackManager::NextSequence(int index) {
  if (index < 0 || index >= kMaxWorkers) index = 0;
  return m_Seq[index].fetch_add(1);
}

// --- connection ---

bool CPlayBackManager::ConnectLocked() {
  const std::string path = m_DeviceDir + "/.localsdkplayback";
  if (access(path.c_str(), F_OK) != 0) return false;
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const int fd = tp_socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  const socklen_t len = static_cast<socklen_t>(std::strlen(addr.sun_path) + 2);
  if (tp_connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len) != 0) {
    close(fd);
    return false;
  }
  m_Fd = fd;
  ++m_FdGeneration;
  Wake();
  return true;
}

void CPlayBackManager::RetireLocked() {
  if (m_Fd < 0) return;
  // Wakes a select on it; the "PlayBack" thread closes it.
  shutdown(m_Fd, SHUT_RDWR);
  m_Retired.push_back(m_Fd);
  m_Fd = -1;
  ++m_FdGeneration;
  Wake();
}

void CPlayBackManager::Wake() {
  if (m_WakeFds[1] < 0) return;
  const char byte = 1;
  ssize_t ignored = write(m_WakeFds[1], &byte, 1);  // a full pipe is awake already
  (void)ignored;
}

bool CPlayBackManager::Send(const std::vector<uint8_t>& msg) {
  std::lock_guard<std::mutex> lock(m_SendLock);
  // A connection the device closed is noticed here at the latest: one more
  // try on a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (m_Fd < 0 && !ConnectLocked()) return false;
    if (tp_send_all(m_Fd, msg.data(), static_cast<int>(msg.size())) == static_cast<int>(msg.size()))
      return true;
    RetireLocked();
  }
  return false;
}

bool CPlayBackManager::Request(uint16_t msgId, const std::vector<uint8_t>& msg, int* result) {
  {
    std::lock_guard<std::mutex> lock(m_AnswerLock);
    m_PendingId = msgId;
    m_Answered = false;
    m_Result = 0;
  }
  bool answered = false;
  if (Send(msg)) {
    std::unique_lock<std::mutex> lock(m_AnswerLock);
    answered = m_AnswerCond.wait_for(lock, std::chrono::milliseconds(m_AnswerTimeoutMs.load()),
                                     [this] { return m_Answered; });
  }
  std::lock_guard<std::mutex> lock(m_AnswerLock);
  // An answer arriving from now on belongs to no caller.
  m_PendingId = 0;
  *result = m_Result;
  return answered;
}

// --- requests ---

int CPlayBackManager::GetFileByName(void* request, RealPlayDataCallback frameCb, void* user,
                                    PlayBackEndCallback endCb, void* endUser, void** handle, int streamType) {
  OpenCall call{playback::kOpenByName,
                "GetFileByName Fail",
                DataKind::kFrames,
                frameCb,
                nullptr,
                user,
                endCb,
                endUser,
                streamType,
                false};
  return Open(call, request, handle);
}

int CPlayBackManager::GetFileByNameRaw(void* request, PlayBackRawCallback rawCb, void* user,
                                       PlayBackEndCallback endCb, void* endUser, void** handle) {
  OpenCall call{playback::kOpenByName,
                "GetFileByName Fail",
                DataKind::kRaw,
                nullptr,
                rawCb,
                user,
                endCb,
                endUser,
                kStreamTypeDetect,
                true};
  return Open(call, request, handle);
}

int CPlayBackManager::PlayBackByName(void* request, PlayBackRawCallback rawCb, void* user,
                                     PlayBackEndCallback endCb, void* endUser, void** handle) {
  OpenCall call{playback::kPlayByName,
                "PlayBackByName Fail",
                DataKind::kRaw,
                nullptr,
                rawCb,
                user,
                endCb,
                endUser,
                kStreamTypeDetect,
                false};
  return Open(call, request, handle);
}

int CPlayBackManager::DownLoadFileByTime(void* query, RealPlayDataCallback downloadCb, void* user,
                                         PlayBackEndCallback endCb, void* endUser, void** handle) {
  OpenCall call{playback::kDownloadByTime,
                "DownLoadFileByTime Fail",
                DataKind::kDownload,
                downloadCb,
                nullptr,
                user,
                endCb,
                endUser,
                kStreamTypeDetect,
                false};
  return Open(call, query, handle);
}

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

  uint8_t* bytes = static_cast<uint8_t*>(record);
  const bool download = call.kind == DataKind::kDownload;
  std::vector<uint8_t> msg;
  if (download) {
    msg = playback::BuildMessage(call.msgId, NextSequence(index), static_cast<uint8_t>(index + 1), bytes,
                                 playback::kQueryLen);
  } else {
    playback::SetWord(bytes, 0, index);
    msg = playback::BuildMessage(call.msgId, NextSequence(index), 0, bytes, playback::kRequestLen);
  }
  int result = 0;
  const bool answered = Request(call.msgId, msg, &result);
  if (download) playback::SetWord(bytes, 0, index);
  if (!answered) {
    if (call.traceTimeout) printf("tracepoint: %s,%d\n", kModule, 637);
    puts(call.failText);
    worker->CancelReserve();
    return LOCALSDK_ERR_TIMEOUT;
  }
  if (result != 0) {
    worker->CancelReserve();
    return result;
  }

  CPlayBackThread::Setup setup;
  switch (call.kind) {
    case DataKind::kFrames:
      setup.frameCallback = call.frameCb;
      break;
    case DataKind::kRaw:
      setup.rawCallback = call.rawCb;
      break;
    case DataKind::kDownload:
      setup.downloadCallback = call.frameCb;
      break;
  }
  setup.user = call.user;
  setup.endCallback = call.endCb;
  setup.endUser = call.endUser;
  setup.streamType = call.streamType;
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
  Send(playback::BuildAck(NextSequence(channel), channel, dataId, endOfFile));
}

// --- receiving ("PlayBack" thread) ---

void CPlayBackManager::ThreadProc() {
  CLocalSdkReassembler reassembler(m_RxBuf.data(), m_RxBuf.size());
  std::vector<uint8_t> chunk(kReadSize);
  uint64_t generation = ~0ull;
  while (m_bLoop && !m_Quit) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(m_SendLock);
      for (int retired : m_Retired) close(retired);
      m_Retired.clear();
      fd = m_Fd;
      if (generation != m_FdGeneration) {
        // Bytes of an earlier connection never join a new one's.
        reassembler.Clear();
        generation = m_FdGeneration;
      }
    }
    fd_set readSet;
    FD_ZERO(&readSet);
    int maxFd = -1;
    if (m_WakeFds[0] >= 0 && m_WakeFds[0] < FD_SETSIZE) {
      FD_SET(m_WakeFds[0], &readSet);
      maxFd = m_WakeFds[0];
    }
    const bool watch = fd >= 0 && fd < FD_SETSIZE;
    if (watch) {
      FD_SET(fd, &readSet);
      if (fd > maxFd) maxFd = fd;
    }
    const int waitMs = watch ? kSelectWaitMs : kIdleWaitMs;
    struct timeval timeout = {waitMs / 1000, (waitMs % 1000) * 1000};
    const int ready = tp_selectfd(maxFd + 1, &readSet, nullptr, nullptr, &timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      puts("tp_select eeror");
      std::lock_guard<std::mutex> lock(m_SendLock);
      if (m_Fd == fd && m_FdGeneration == generation && fd >= 0) {
        close(m_Fd);
        m_Fd = -1;
        ++m_FdGeneration;
      }
      continue;
    }
    if (ready == 0) continue;
    if (m_WakeFds[0] >= 0 && FD_ISSET(m_WakeFds[0], &readSet)) {
      char drain[64];
      while (read(m_WakeFds[0], drain, sizeof(drain)) > 0) {
      }
    }
    if (!watch || !FD_ISSET(fd, &readSet)) continue;
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard<std::mutex> lock(m_SendLock);
      if (m_Fd == fd && m_FdGeneration == generation) {
        close(m_Fd);
        m_Fd = -1;
        ++m_FdGeneration;
      }
      continue;
    }
    reassembler.Feed(chunk.data(), static_cast<size_t>(n), *this);
  }
}

void CPlayBackManager::OnMessage(const LocalSdkHeader& head, const uint8_t* msg, size_t len) {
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

void CPlayBackManager::OnAnswer(const LocalSdkHeader& head) {
  {
    std::lock_guard<std::mutex> lock(m_AnswerLock);
    // Late answers (their caller gave up) and strays complete nothing.
    if (m_PendingId == 0 || m_Answered || !playback::AnswersRequest(head.MsgId, m_PendingId)) return;
    m_Result = head.Result;
    m_Answered = true;
  }
  m_AnswerCond.notify_all();
}

void CPlayBackManager::OnData(const LocalSdkHeader& head, const uint8_t* msg, size_t len) {
  const int channel = head.Channel;
  {
    std::lock_guard<std::mutex> lock(m_WorkersLock);
    if (channel >= m_WorkerCount.load() || !m_Workers[channel]) {
      printf("\n__err ch[%d]__id[]__\n", channel);
      return;
    }
    if (m_Workers[channel]->Enqueue(msg, len) != CPlayBackThread::Queued::kNotOpen) return;
  }
  // Data for a worker without an opening or open playback is an old file's,
  // sent before the device learnt of the close: it is answered all the same,
  // as the device sends nothing more on the channel until it is.
  playback::DataMessage data;
  if (playback::ParseDataMessage(msg, len, &data)) SendAck(data.channel, data.msgId, data.endMark != 0);
}
