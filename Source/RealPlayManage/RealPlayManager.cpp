#include "RealPlayManage/RealPlayManager.h"

#include <time.h>

#include <cstdio>

#include "Infra/Assert.h"
#include "Infra/AutoBuffer.h"
#include "LocalSDKManage/LocalSdkWire.h"
#include "media/H264StreamParser.h"

namespace {
// Automatic format detection (start-code or "TQAV").
const int kStreamTypeDetect = 0;
const int kStreamTypeRedetect = 2;
}  // namespace

CRealPlayManager* CRealPlayManager::instance() {
  static CRealPlayManager* manager = new CRealPlayManager();
  return manager;
}

void CRealPlayManager::BindToLocalSdk() {
  instance()->SetDeliverOnArrival(true);
  LocalSdkBindLiveStreamSink(instance());
}

CRealPlayManager::CRealPlayManager() : CThread("RealPlay", 39, 0, 0), m_QueueSize(0), m_QueueSignal(0) {
  for (auto& active : m_Active) active.store(0, std::memory_order_relaxed);
}

CRealPlayManager::~CRealPlayManager() {
  Stop();
}

int CRealPlayManager::SlotOf(int channel, int stream) {
  if (channel < 0 || channel >= kMaxChannels || stream < 0 || stream > 1) return -1;
  return channel * 2 + stream;
}

int CRealPlayManager::SlotOfHandle(RealPlayHandle handle) {
  return handle >= 1 && handle <= kSlots ? static_cast<int>(handle - 1) : -1;
}

bool CRealPlayManager::Start(int channelCount) {
  // The tables hold 64 channels; a device reporting more gets the first 64.
  if (channelCount > kMaxChannels) channelCount = kMaxChannels;
  {
    CGuard guard(m_StreamsLock);
    for (int slot = 0; slot < channelCount * 2; ++slot) {
      if (!m_Parsers[slot]) m_Parsers[slot].reset(new H264StreamParser(kStreamTypeDetect));
    }
  }
  // A second start would block until the running thread ended, i.e. forever.
  if (m_bLoop) return true;
  m_Stopping.store(false);
  if (!CreateThread()) {
    puts("CRealPlayManager start failed ");
    return false;
  }
  puts("CRealPlayManager start ok ");
  return true;
}

bool CRealPlayManager::Stop() {
  if (m_bLoop) {
    // Wake the thread rather than wait for its idle bound to pass.
    m_Stopping.store(true);
    m_QueueSignal.Post();
    DestroyThread(true);
  }
  ClearStreams();
  ClearQueue();
  CGuard guard(m_StreamsLock);
  for (auto& parser : m_Parsers) parser.reset();
  return true;
}

void CRealPlayManager::ClearStreams() {
  CGuard guard(m_StreamsLock);
  m_Streams.clear();
}

void CRealPlayManager::ClearQueue() {
  CGuard guard(m_QueueLock);
  for (const Queued& entry : m_Queue) delete entry.buffer;
  m_Queue.clear();
  for (bool& pending : m_RestartPending) pending = false;
  m_QueueSize.store(0, std::memory_order_relaxed);
  m_QueueBytes.store(0, std::memory_order_relaxed);
}

RealPlayStream* CRealPlayManager::FindLocked(int channel, int stream) {
  for (auto& record : m_Streams) {
    if (record->channel == channel && record->stream == stream) return record.get();
  }
  return nullptr;
}

bool CRealPlayManager::AddCallback(int channel, int stream, RealPlayDataCallback fn, void* user,
                                   RealPlayHandle* handle) {
  const int slot = SlotOf(channel, stream);
  if (slot < 0 || handle == nullptr) return false;
  CGuard guard(m_StreamsLock);
  RealPlayStream* record = FindLocked(channel, stream);
  if (record == nullptr) return false;
  {
    CGuard recordGuard(record->lock);
    record->callbacks.push_back(RealPlayCallback{fn, user, false});
  }
  *handle = HandleOfSlot(slot);
  return true;
}

bool CRealPlayManager::AddStream(int channel, int stream, RealPlayDataCallback fn, void* user,
                                 RealPlayHandle* handle) {
  const int slot = SlotOf(channel, stream);
  if (slot < 0 || handle == nullptr) {
    if (handle != nullptr) *handle = REALPLAY_NO_HANDLE;
    return false;
  }
  CGuard guard(m_StreamsLock);
  RealPlayStream* record = FindLocked(channel, stream);
  if (record == nullptr) {
    std::unique_ptr<RealPlayStream> created(new RealPlayStream(channel, stream));
    record = created.get();
    // The next data of the slot is examined afresh for its format. Done under
    // the list lock: messages queued before an earlier close may still be
    // fed to this parser by the "RealPlay" thread.
    if (m_Parsers[slot]) {
      m_Parsers[slot]->SetStreamType(kStreamTypeRedetect);
    } else {
      // A channel beyond the count given to Start.
      m_Parsers[slot].reset(new H264StreamParser(kStreamTypeDetect));
    }
    m_Streams.push_back(std::move(created));
  }
  {
    CGuard recordGuard(record->lock);
    record->callbacks.push_back(RealPlayCallback{fn, user, false});
  }
  *handle = HandleOfSlot(slot);
  // The gate opens only once the record is in the list.
  m_Active[slot].store(1, std::memory_order_release);
  return true;
}

int CRealPlayManager::RemoveCallback(RealPlayHandle handle, RealPlayDataCallback fn, void* user, int* channel,
                                     int* stream) {
  const int slot = SlotOfHandle(handle);
  if (slot < 0) return LOCALSDK_ERR_ARG;
  CGuard guard(m_StreamsLock);
  RealPlayStream* record = FindLocked(slot / 2, slot % 2);
  if (record == nullptr) return LOCALSDK_ERR_ARG;
  {
    CGuard recordGuard(record->lock);
    if (channel != nullptr) *channel = record->channel;
    if (stream != nullptr) *stream = record->stream;
    for (auto it = record->callbacks.begin(); it != record->callbacks.end(); ++it) {
      if (it->fn == fn && it->user == user) {
        record->callbacks.erase(it);
        break;
      }
    }
    if (!record->callbacks.empty()) return 2;
  }
  m_Active[slot].store(0, std::memory_order_release);
  for (auto it = m_Streams.begin(); it != m_Streams.end(); ++it) {
    if (it->get() == record) {
      m_Streams.erase(it);
      break;
    }
  }
  return 1;
}

int CRealPlayManager::GetOpenStreams(int* channels, int* streams, int max) {
  if (channels == nullptr || streams == nullptr) return 0;
  CGuard guard(m_StreamsLock);
  int n = 0;
  for (const auto& record : m_Streams) {
    if (n >= max) break;
    channels[n] = record->channel;
    streams[n] = record->stream;
    ++n;
  }
  return n;
}

void CRealPlayManager::RestartStream(int channel, int stream) {
  const int slot = SlotOf(channel, stream);
  if (slot < 0) return;
  CGuard guard(m_StreamsLock);
  RealPlayStream* record = FindLocked(channel, stream);
  if (record == nullptr) return;
  CGuard recordGuard(record->lock);
  RestartLocked(slot, record);
}

void CRealPlayManager::RestartLocked(int slot, RealPlayStream* record) {
  // Whatever the parser held belongs to the stream that broke off.
  if (m_Parsers[slot]) m_Parsers[slot]->SetStreamType(kStreamTypeRedetect);
  for (RealPlayCallback& entry : record->callbacks) entry.started = false;
}

void CRealPlayManager::InsertDataToQueue(char* msg, int len) {
  if (msg == nullptr || len < LOCALSDK_HEAD_LEN) return;
  const LocalSdkHeader head = LocalSdkDecodeHeader(reinterpret_cast<const uint8_t*>(msg));
  const int slot = SlotOf(head.Channel, head.Stream);
  if (slot < 0 || m_Active[slot].load(std::memory_order_acquire) == 0) return;
  if (DeliverOnArrival(msg, len, slot)) return;

  bool wake = false;
  {
    CGuard guard(m_QueueLock);
    if (m_Queue.size() > static_cast<size_t>(kQueueLimit) ||
        m_QueueBytes.load(std::memory_order_relaxed) + static_cast<size_t>(len) > kQueueByteLimit) {
      puts("\n_______over size______");
      // The messages already queued stay whole; the stream breaks here.
      m_RestartPending[slot] = true;
      m_Dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    CAutoBuffer* pAutoBufer = CAutoBuffer::create(msg, len, true);
    if (pAutoBufer == nullptr) {
      infra::AssertFail("pAutoBufer != 0", "Source/RealPlayManage", 256,
                        "void CRealPlayManager::InsertDataToQueue(char*, int)");
    }
    m_Queue.push_back(Queued{pAutoBufer, m_RestartPending[slot]});
    m_RestartPending[slot] = false;
    m_QueueSize.store(static_cast<int>(m_Queue.size()), std::memory_order_relaxed);
    m_QueueBytes.fetch_add(static_cast<size_t>(len), std::memory_order_relaxed);
    // The thread empties the queue before it sleeps again: only the first
    // message after it went empty needs to wake it.
    wake = m_Queue.size() == 1;
  }
  if (wake) m_QueueSignal.Post();
}

CRealPlayManager::Queued CRealPlayManager::TakeFront() {
  CGuard guard(m_QueueLock);
  if (m_Queue.empty()) return Queued{nullptr, false};
  const Queued entry = m_Queue.front();
  m_Queue.pop_front();
  m_QueueSize.store(static_cast<int>(m_Queue.size()), std::memory_order_relaxed);
  m_QueueBytes.fetch_sub(static_cast<size_t>(entry.buffer->GetSize()), std::memory_order_relaxed);
  return entry;
}

namespace {
uint64_t MonotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

bool CRealPlayManager::DeliverOnArrival(const char* msg, int len, int slot) {
  if (!m_DeliverOnArrival.load() || m_Backlog.load() || !m_bLoop || m_Stopping.load()) return false;
  // Busy means the thread is delivering queued messages: join the queue.
  std::unique_lock<std::mutex> deliver(m_DeliverLock, std::try_to_lock);
  if (!deliver.owns_lock()) return false;
  bool restart = false;
  {
    CGuard guard(m_QueueLock);
    if (!m_Queue.empty()) return false;
    // Everything before the hole has been delivered: it lies just before this message.
    restart = m_RestartPending[slot];
    m_RestartPending[slot] = false;
  }
  const uint64_t start = MonotonicUs();
  Deliver(msg, len, restart);
  if (MonotonicUs() - start > kSlowDeliveryUs) m_Backlog.store(true);
  return true;
}

void CRealPlayManager::ThreadProc() {
  while (m_bLoop && !m_Stopping.load()) {
    // Posted when the queue turns non-empty (or on Stop); bounded all the same.
    m_QueueSignal.Pend(kIdleWaitMs);
    while (m_bLoop && !m_Stopping.load()) {
      std::unique_lock<std::mutex> deliver(m_DeliverLock);
      const Queued entry = TakeFront();
      if (entry.buffer == nullptr) {
        // Caught up: messages may be delivered on arrival again.
        m_Backlog.store(false);
        break;
      }
      Deliver(entry.buffer->GetBuffer(), entry.buffer->GetSize(), entry.restart);
      deliver.unlock();
      delete entry.buffer;
    }
  }
}

void CRealPlayManager::Deliver(const char* data, int size, bool restart) {
  if (data == nullptr || size < LOCALSDK_HEAD_LEN) return;
  const LocalSdkHeader head = LocalSdkDecodeHeader(reinterpret_cast<const uint8_t*>(data));
  const int slot = SlotOf(head.Channel, head.Stream);
  if (slot < 0) return;
  // Never read past the message, whatever the header claims.
  uint32_t payloadLen = head.DataLen;
  if (payloadLen > static_cast<uint32_t>(size - LOCALSDK_HEAD_LEN)) payloadLen = size - LOCALSDK_HEAD_LEN;

  CGuard guard(m_StreamsLock);
  RealPlayStream* record = FindLocked(head.Channel, head.Stream);
  H264StreamParser* parser = m_Parsers[slot].get();
  if (record == nullptr || parser == nullptr) return;

  CGuard recordGuard(record->lock);
  if (restart) RestartLocked(slot, record);
  parser->InputData(data + LOCALSDK_HEAD_LEN, static_cast<int>(payloadLen));
  const RealPlayHandle handle = HandleOfSlot(slot);
  while (H264_FRAME_INFO* frame = parser->GetNextFrame()) {
    for (RealPlayCallback& entry : record->callbacks) {
      if (frame->framelen == 0) break;  // a damaged frame reaches nobody
      if (entry.fn == nullptr) continue;
      if (!entry.started) {
        // Every consumer starts at a video I-frame (audio records keep the
        // sub-type of their previous use, so the kind is checked too).
        if (frame->type != kFrameTypeVideo || frame->subtype != kVideoIFrame) continue;
        entry.started = true;
      }
      entry.fn(handle, frame, entry.user);
    }
  }
}
