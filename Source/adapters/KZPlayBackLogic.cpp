/*
 * Runs a playback session against the record device while several threads take part. Enter and
 * Leave count the threads inside the session. m_Opening admits one opener at a time, and m_Closing
 * lists the handles being closed so that their waiting callbacks wake. QueryRecord searches,
 * stores the file records, opens the first file and turns delivery on. HandleEnd opens the
 * following file when the current one ends. SeekTo opens the file holding a moment and repositions
 * it. Frame callbacks wait on m_Cv while paused and for a pacing delay before forwarding. Stop
 * refuses new entries and waits until none remain.
 */
#include "adapters/KZPlayBackLogic.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "media/H264FrameInfo.h"

namespace {

// The parser stamps key frames with seconds since the epoch, while the packet
// timestamp counts milliseconds (non-key frames add 1000 / rate to it). Taken
// as they are, the key frames' stamps would fall back behind the frames before
// them at every key frame; in milliseconds the sequence keeps rising.
uint32_t KeyTimestampMs(int32_t seconds) {
  // The multiplication is unsigned, so a large second count wraps modulo 2^32 rather than
  // overflowing; e.g. 5 s gives 5000.
  return static_cast<uint32_t>(seconds) * 1000u;
}

// GBK texts of the platform's answers: "time error" and "search failed".
const char kTimeError[] = "\xCA\xB1\xBC\xE4\xB4\xED\xCE\xF3";
const char kSearchFailed[] = "\xCB\xD1\xCB\xF7\xCA\xA7\xB0\xDC";

}  // namespace

// A null device selects LocalSdkRecordDevice().
KZPlayBackLogic::KZPlayBackLogic(int channelIndex, IPlayBackNotify* notify, IRecordDevice* device,
                                 const SessionTiming& timing)
    : PlayBackLogic(channelIndex, notify, timing),
      m_Device(device != nullptr ? device : LocalSdkRecordDevice()) {}

KZPlayBackLogic::~KZPlayBackLogic() {
  // The connection thread calls into this part of the object; it goes first.
  Shutdown();
  // Stop waits until m_Busy is zero, so no callback still uses the members destroyed after this
  // body.
  Stop();
}

// ---- entry bookkeeping ----

bool KZPlayBackLogic::Enter() {
  std::lock_guard<std::mutex> lock(m_Lock);
  // Refusing entry once stopped lets Stop's wait on m_Busy finish.
  if (m_Stopped) return false;
  ++m_Busy;
  return true;
}

void KZPlayBackLogic::Leave() {
  std::lock_guard<std::mutex> lock(m_Lock);
  --m_Busy;
  // Wakes Stop, which waits for m_Busy to reach zero.
  m_Cv.notify_all();
}

bool KZPlayBackLogic::BeginOpenLocked(std::unique_lock<std::mutex>& lock) {
  // A Stop during the wait wakes this opener, which then returns false without taking m_Opening.
  m_Cv.wait(lock, [this] { return !m_Opening || m_Stopped; });
  if (m_Stopped) return false;
  m_Opening = true;
  return true;
}

void KZPlayBackLogic::EndOpen() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Opening = false;
  m_Cv.notify_all();
}

bool KZPlayBackLogic::IsClosingLocked(void* handle) const {
  return std::find(m_Closing.begin(), m_Closing.end(), handle) != m_Closing.end();
}

// Closes a playback that is already marked closing.
void KZPlayBackLogic::CloseHandle(void* handle) {
  // The device close runs without m_Lock, because it waits for a running callback that may itself
  // need m_Lock.
  m_Device->StopPlayBack(handle);
  std::lock_guard<std::mutex> lock(m_Lock);
  auto it = std::find(m_Closing.begin(), m_Closing.end(), handle);
  if (it != m_Closing.end()) m_Closing.erase(it);
  m_Cv.notify_all();
}

void KZPlayBackLogic::CloseCurrent() {
  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Taking m_Handle and listing it in m_Closing under one lock releases this handle's callbacks
    // from their waits before the device close.
    std::swap(handle, m_Handle);
    if (handle == nullptr) return;
    m_Closing.push_back(handle);
    m_Cv.notify_all();
  }
  CloseHandle(handle);
}

bool KZPlayBackLogic::OpenFile(int i) {
  FileRecord rec;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    // An index outside m_Files returns false and leaves m_FileIndex unchanged.
    if (i < 0 || i >= static_cast<int>(m_Files.size())) return false;
    m_FileIndex = i;
    rec = m_Files[static_cast<size_t>(i)];
  }
  void* handle = nullptr;
  // The open runs without m_Lock, because callbacks for the new handle may start before it
  // returns.
  int rc = m_Device->GetFileByName(rec.data(), &KZPlayBackLogic::OnRecordFrame, this,
                                   &KZPlayBackLogic::OnRecordEnd, this, &handle, kStreamTypeDetect);
  if (rc != 0 || handle == nullptr) {
    printf("LOCALSDK_GetFileByNameV2 fail: %d --%d ---%s \n", rc, GetChannelIndex(),
           FileRecordName(rec.data()).c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    // If Stop ran during the open, the handle is never made current; it is closed here, so nothing
    // keeps playing after Stop.
    if (!m_Stopped) {
      m_Handle = handle;
      // The record now names its worker, which a seek needs.
      memcpy(m_Files[static_cast<size_t>(i)].data(), rec.data(), 4);
      m_Cv.notify_all();
      return true;
    }
    m_Closing.push_back(handle);
    m_Cv.notify_all();
  }
  CloseHandle(handle);
  return false;
}

// ---- viewer operations ----

int KZPlayBackLogic::QueryRecord(std::string startTime, std::string stopTime, RecordMap& result,
                                 std::string& errorMsg) {
  // Entry fails only after Stop; the viewer gets the search-failed text.
  if (!Enter()) {
    errorMsg = kSearchFailed;
    return 0;
  }
  {
    std::unique_lock<std::mutex> lock(m_Lock);
    if (!BeginOpenLocked(lock)) {
      lock.unlock();
      Leave();
      errorMsg = kSearchFailed;
      return 0;
    }
  }
  // As opener, the previous search's playback is closed before its file list is replaced.
  CloseCurrent();

  int ok = 0;
  RecordTime start, stop;
  if (!ParseTimeText(startTime, &start) || !ParseTimeText(stopTime, &stop)) {
    errorMsg = kTimeError;
  } else {
    uint8_t query[kSearchQueryLen];
    BuildSearchQuery(query, GetChannelIndex(), start, stop);
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_Files.clear();
      m_FileIndex = 0;
    }
    // Room for kFileCapacity zeroed records; the device reports in found.count how many it filled.
    std::vector<uint8_t> list(static_cast<size_t>(kFileCapacity) * kFileRecordLen, 0);
    LOCALSDK_LIST found = {list.data(), kFileCapacity, 0};
    int rc = m_Device->FindFile(query, &found, kSearchWaitSeconds);
    // The count is clamped so the loop never reads past list.
    int count = std::min(found.count, kFileCapacity);
    if (rc != 0 || count <= 0) {
      errorMsg = kSearchFailed;
    } else {
      std::vector<FileRecord> files(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        const uint8_t* rec = list.data() + static_cast<size_t>(i) * kFileRecordLen;
        memcpy(files[static_cast<size_t>(i)].data(), rec, kFileRecordLen);
        // Each found file's start and end time blocks are added to the viewer's result.
        AddRecordInterval(result, GetTimeBlock(rec + kFileStartOffset), GetTimeBlock(rec + kFileEndOffset));
      }
      {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Files.swap(files);
      }
      // The open's outcome is not checked: the answer stays 1 with the intervals found, and
      // HasOpenPlayBack reads false.
      OpenFile(0);
      {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Delivery is turned on so a pause left from an earlier search does not hold the new
        // frames.
        m_Deliver = true;
        m_Cv.notify_all();
      }
      SetSpeed(1.0);
      ok = 1;
    }
  }
  // Reached on every path after BeginOpenLocked succeeded, including a bad time text.
  EndOpen();
  Leave();
  return ok;
}

void KZPlayBackLogic::Seek(std::string posTime) {
  SeekTo(posTime);
}

bool KZPlayBackLogic::SeekTo(const std::string& posTime) {
  RecordTime pos;
  if (!ParseTimeText(posTime, &pos)) return false;
  if (!Enter()) return false;
  int index = -1;
  {
    std::unique_lock<std::mutex> lock(m_Lock);
    if (!BeginOpenLocked(lock)) {
      lock.unlock();
      Leave();
      return false;
    }
    // The first file in search order whose interval contains pos is chosen.
    for (size_t i = 0; i < m_Files.size(); ++i) {
      const uint8_t* rec = m_Files[i].data();
      if (RecordContains(GetTimeBlock(rec + kFileStartOffset), GetTimeBlock(rec + kFileEndOffset), pos)) {
        index = static_cast<int>(i);
        break;
      }
    }
  }
  bool ok = false;
  if (index < 0) {
    puts("no find recodrFile");
  } else {
    CloseCurrent();
    // Without an open playback word 0 would name some other worker.
    if (OpenFile(index)) {
      FileRecord rec;
      {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Only a copy gets pos as its start time; the stored record keeps its original start.
        rec = m_Files[static_cast<size_t>(index)];
      }
      PutTimeBlock(rec.data() + kFileStartOffset, pos);
      m_Device->SetSeekPlayBack(rec.data());
      ok = true;
    }
  }
  EndOpen();
  Leave();
  return ok;
}

void KZPlayBackLogic::Resume() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Deliver = true;
  m_Cv.notify_all();
}

void KZPlayBackLogic::Pause() {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Deliver = false;
  m_Cv.notify_all();
}

void KZPlayBackLogic::SpeedUp() {
  SetSpeed(SpeedUpFactor(GetSpeed()));
}

void KZPlayBackLogic::SlowDown() {
  SetSpeed(SlowDownFactor(GetSpeed()));
}

void KZPlayBackLogic::Stop() {
  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Stopped = true;
    m_Deliver = true;  // releases a callback held by a pause
    std::swap(handle, m_Handle);
    if (handle != nullptr) m_Closing.push_back(handle);
    m_Cv.notify_all();
  }
  if (handle != nullptr) CloseHandle(handle);
  std::unique_lock<std::mutex> lock(m_Lock);
  // Stopped and deliver both being set make every callback wait return, so m_Busy can reach zero.
  m_Cv.wait(lock, [this] { return m_Busy == 0; });
}

// ---- playback worker callbacks ----

int KZPlayBackLogic::OnRecordFrame(RealPlayHandle handle, H264_FRAME_INFO* frame, void* user) {
  if (user == nullptr || frame == nullptr) return 0;
  // The worker's handle is passed on as a pointer, so it compares against m_Handle and m_Closing.
  static_cast<KZPlayBackLogic*>(user)->HandleFrame(reinterpret_cast<void*>(handle), frame);
  return 0;
}

int KZPlayBackLogic::OnRecordEnd(void* handle, void* user) {
  if (user == nullptr) return 0;
  static_cast<KZPlayBackLogic*>(user)->HandleEnd(handle);
  return 0;
}

void KZPlayBackLogic::HandleFrame(void* handle, H264_FRAME_INFO* frame) {
  // Non-video frames are dropped before entry and never counted in m_Busy.
  if (frame->type != kFrameTypeVideo) return;
  if (!Enter()) return;
  bool go;
  {
    std::unique_lock<std::mutex> lock(m_Lock);
    auto released = [this, handle] { return m_Stopped || IsClosingLocked(handle); };
    // Held while paused; the device waits for our acknowledgement meanwhile.
    m_Cv.wait(lock, [&] { return m_Deliver || released(); });
    go = !released();
    if (go) {
      m_LastFrameRate = frame->framerate;
      int pauseMs = PacingPauseMs(GetSpeed(), frame->framerate);
      // wait_for returns true when the playback was released during the pacing pause, and the
      // frame is then dropped.
      go = !m_Cv.wait_for(lock, std::chrono::milliseconds(pauseMs), released);
    }
  }
  if (go) {
    OnPlayBackFrame(frame->width, frame->height, reinterpret_cast<const uint8_t*>(frame->pcontent),
                    frame->framelen, frame->subtype == kVideoIFrame, frame->framerate, frame->year,
                    frame->month, frame->day, frame->hour, frame->minute, frame->second,
                    KeyTimestampMs(frame->timestamp));
  }
  // Runs on every path after a successful Enter, including a dropped frame.
  Leave();
}

void KZPlayBackLogic::HandleEnd(void* handle) {
  if (!Enter()) return;
  int next = -1;
  {
    std::unique_lock<std::mutex> lock(m_Lock);
    // An opener may still be about to make this playback current.
    m_Cv.wait(lock, [&] { return !m_Opening || m_Stopped || IsClosingLocked(handle); });
    // Only the end of the current, non-closing playback advances; ends of closed or stale handles
    // are ignored.
    if (!m_Stopped && !IsClosingLocked(handle) && handle != nullptr && handle == m_Handle) {
      printf("EndCallBack index:%d!!!\n", m_FileIndex);
      m_Handle = nullptr;  // the manager has ended it
      next = m_FileIndex + 1;
      // The callback makes itself the opener, so no seek or search interleaves; past the last file
      // OpenFile returns false and m_Handle stays null.
      m_Opening = true;
    }
  }
  if (next >= 0) {
    OpenFile(next);
    EndOpen();
  }
  Leave();
}

// ---- views ----

std::string KZPlayBackLogic::CurrentFile() {
  std::lock_guard<std::mutex> lock(m_Lock);
  // Empty when no playback is open or the index lies outside m_Files.
  if (!m_Handle || m_FileIndex < 0 || static_cast<size_t>(m_FileIndex) >= m_Files.size())
    return std::string();
  return FileRecordName(m_Files[static_cast<size_t>(m_FileIndex)].data());
}

int KZPlayBackLogic::GetFileIndex() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_FileIndex;
}

int KZPlayBackLogic::GetFileCount() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return static_cast<int>(m_Files.size());
}

bool KZPlayBackLogic::HasOpenPlayBack() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Handle != nullptr;
}

int KZPlayBackLogic::GetLastFrameRate() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_LastFrameRate;
}
