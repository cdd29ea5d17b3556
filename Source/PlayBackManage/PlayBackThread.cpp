#include "PlayBackManage/PlayBackThread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "PlayBackManage/PlayBackWire.h"
#include "media/H264StreamParser.h"

namespace {
// Bounds of the worker's wait; new data, an open or a stop wake it at once.
const auto kOpenWait = std::chrono::milliseconds(10);
const auto kIdleWait = std::chrono::milliseconds(1000);
}  // namespace

CPlayBackThread::CPlayBackThread(int index, IPlayBackLink* link)
    : CThread("PlayBackT", 39, 0, 0), m_Index(index), m_Link(link), m_Parser(new H264StreamParser(0)) {}

CPlayBackThread::~CPlayBackThread() {
  Shutdown();
}

void CPlayBackThread::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Quit = true;
    DetachLocked();  // the manager is going away: nothing is answered any more
    m_State = State::kIdle;
  }
  m_Cond.notify_all();
  if (m_bLoop) DestroyThread(true);
}

bool CPlayBackThread::TryReserve() {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_State != State::kIdle || m_Processing) return false;
  m_State = State::kOpening;
  m_Queue.clear();
  return true;
}

void CPlayBackThread::CancelReserve() {
  std::deque<Message> dropped;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_State == State::kOpening) m_State = State::kIdle;
    dropped.swap(m_Queue);
  }
  AckDropped(dropped);
}

void CPlayBackThread::Open(Setup setup) {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Not open and not processing: the worker thread does not touch the parser.
    m_Parser.reset(new H264StreamParser(0));
    m_Parser->SetStreamType(setup.streamType);
    m_Request.reset(new uint8_t[playback::kRequestLen]);
    std::memset(m_Request.get(), 0, playback::kRequestLen);
    std::memcpy(m_Request.get(), setup.request.data(), std::min(setup.request.size(), playback::kRequestLen));
    m_Setup = std::move(setup);
    m_Setup.request.clear();  // kept in m_Request
    ++m_Session;
    m_State = State::kOpen;
    m_Quit = false;
  }
  m_Cond.notify_all();
  if (!m_bLoop) {
    // A failed start still leaves the playback open (nothing will play).
    puts(CreateThread() ? "PlayBack start ok " : "PlayBack start failed ");
  }
}

CPlayBackThread::Queued CPlayBackThread::Enqueue(const uint8_t* msg, size_t len) {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_State != State::kOpening && m_State != State::kOpen) return Queued::kNotOpen;
    if (m_Queue.size() >= kQueueLimit) return Queued::kFull;
    m_Queue.push_back(Message{std::vector<uint8_t>(msg, msg + len)});
  }
  m_Cond.notify_all();
  return Queued::kYes;
}

void CPlayBackThread::AckDropped(const std::deque<Message>& dropped) {
  for (const Message& m : dropped) {
    playback::DataMessage data;
    if (playback::ParseDataMessage(m.bytes.data(), m.bytes.size(), &data))
      m_Link->SendAck(data.channel, data.msgId, data.endMark != 0);
  }
}

std::deque<CPlayBackThread::Message> CPlayBackThread::DetachLocked() {
  m_Setup = Setup();
  m_Request.reset();
  ++m_Session;
  std::deque<Message> dropped;
  dropped.swap(m_Queue);
  return dropped;
}

int CPlayBackThread::BeginClose() {
  std::deque<Message> dropped;
  {
    std::unique_lock<std::mutex> lock(m_Lock);
    if (!m_Request) return playback::kErrNoRequest;
    const int32_t word0 = playback::GetWord(m_Request.get(), 0);
    if (word0 != m_Index) {
      printf("\n___error lHandle?__%d,%d____\n", word0, m_Index);
      printf("\n___%p_%p___\n", static_cast<void*>(&m_Request), static_cast<void*>(m_Request.get()));
    }
    dropped = DetachLocked();
    m_State = State::kClosing;
    // A callback that closes its own playback must not wait for itself.
    if (m_ProcessingThread != std::this_thread::get_id()) {
      m_Cond.wait(lock, [this] { return !m_Processing; });
    }
  }
  // Answered before the close goes out, in the order they came.
  AckDropped(dropped);
  return 0;
}

void CPlayBackThread::EndClose() {
  std::deque<Message> dropped;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_State == State::kClosing) m_State = State::kIdle;
    dropped.swap(m_Queue);
  }
  AckDropped(dropped);
}

bool CPlayBackThread::IsBusy() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_State != State::kIdle || m_Processing;
}

size_t CPlayBackThread::QueuedForTest() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Queue.size();
}

bool CPlayBackThread::ClosingForTest() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_State == State::kClosing;
}

bool CPlayBackThread::SessionOpen(uint32_t session) {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_State == State::kOpen && m_Session == session;
}

void CPlayBackThread::ThreadProc() {
  while (m_bLoop) {
    Message msg;
    Snapshot snap;
    {
      std::unique_lock<std::mutex> lock(m_Lock);
      auto ready = [this] { return m_Quit || (m_State == State::kOpen && !m_Queue.empty()); };
      if (!ready()) m_Cond.wait_for(lock, m_State == State::kOpen ? kOpenWait : kIdleWait, ready);
      if (m_Quit) break;
      if (m_State != State::kOpen || m_Queue.empty()) continue;
      msg = std::move(m_Queue.front());
      m_Queue.pop_front();
      snap.callbacks = m_Setup;
      snap.session = m_Session;
      snap.parser = m_Parser.get();
      m_Processing = true;
      m_ProcessingThread = std::this_thread::get_id();
    }
    Process(msg, snap);
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_Processing = false;
      m_ProcessingThread = std::thread::id();
    }
    m_Cond.notify_all();
  }
}

void CPlayBackThread::Process(const Message& msg, const Snapshot& snap) {
  playback::DataMessage data;
  if (!playback::ParseDataMessage(msg.bytes.data(), msg.bytes.size(), &data)) return;
  const Setup& cb = snap.callbacks;
  void* handle = Handle();

  if (data.endMark == 1) {
    if (cb.endCallback != nullptr) cb.endCallback(handle, cb.endUser);
  } else if (cb.rawCallback != nullptr || cb.frameCallback != nullptr || cb.downloadCallback != nullptr) {
    snap.parser->InputData(reinterpret_cast<const char*>(data.payload), static_cast<int>(data.payloadLen));
    while (H264_FRAME_INFO* frame = snap.parser->GetNextFrame()) {
      if (frame->framelen <= 0) continue;  // damaged: nobody may use it
      if (cb.rawCallback != nullptr) {
        cb.rawCallback(handle, frame->pcontent, frame->framelen, cb.user);
      } else if (cb.frameCallback != nullptr) {
        cb.frameCallback(reinterpret_cast<RealPlayHandle>(handle), frame, cb.user);
      } else {
        cb.downloadCallback(reinterpret_cast<RealPlayHandle>(handle), frame, cb.user);
      }
      // Closed from inside the callback: the rest of the message is not ours.
      if (!SessionOpen(snap.session)) break;
    }
  }

  // Acknowledged even when the playback was closed meanwhile (by the
  // callback or another thread): the device sent it before it learnt of the
  // close and waits for the answer. At the end of the file the worker is
  // freed before the acknowledgement goes out; it cannot be reserved again
  // until this message is done.
  std::deque<Message> dropped;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (data.endMark != 0 && m_State == State::kOpen && m_Session == snap.session) {
      dropped = DetachLocked();
      m_State = State::kIdle;
    }
  }
  m_Link->SendAck(data.channel, data.msgId, data.endMark != 0);
  AckDropped(dropped);
}
