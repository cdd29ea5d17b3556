/*
 * Each open creates a Playback, which m_Playbacks owns until destruction and which is handed out
 * as a raw handle. Its worker thread wraps every callback in BeginCallback and EndCallback under
 * the playback's own mutex. StopPlayBack sets closed, then waits on the condition variable until
 * inCallback clears, but skips the wait when it is called on the worker itself. The public fields
 * shape the next search or open, and the observation methods return copies taken under m_Lock.
 */
#pragma once

// A scripted recorded-playback device for the playback adapter: a file
// search answer, and for every open a worker thread that calls the frame
// callback for each frame and then the end callback, with the recorded
// playback manager's closing rule (a close returns once no callback of that
// playback runs or can start; at once from the playback's own callback).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/PlayBackTime.h"
#include "adapters/RecordDevice.h"
#include "adapters/RecordWords.h"
#include "media/H264FrameInfo.h"

class FakeRecordDevice : public IRecordDevice {
 public:
  typedef std::array<uint8_t, kFileRecordLen> Record;

  // Gives a zero-filled record with the name cut to kFileNameLen bytes and the start and end times
  // written in their blocks.
  static Record MakeFile(const std::string& name, const RecordTime& start, const RecordTime& end) {
    Record r{};
    memcpy(r.data() + kFileNameOffset, name.data(), std::min(name.size(), kFileNameLen));
    PutTimeBlock(r.data() + kFileStartOffset, start);
    PutTimeBlock(r.data() + kFileEndOffset, end);
    return r;
  }

  // Moves the playbacks out under m_Lock, then closes and joins each one without holding it, since
  // workers take m_Lock to store frame times.
  ~FakeRecordDevice() override {
    std::vector<std::unique_ptr<Playback>> all;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      all.swap(m_Playbacks);
    }
    for (auto& pb : all) {
      {
        std::lock_guard<std::mutex> lock(pb->m);
        pb->closed = true;
        pb->cv.notify_all();
      }
      if (pb->thread.joinable()) pb->thread.join();
    }
  }

  // ---- configuration (before use) ----
  std::vector<Record> files;
  // A nonzero findResult or openResult is returned from FindFile or GetFileByName in place of
  // doing the work.
  int findResult = 0;
  int openResult = 0;
  int framesPerFile = 5;
  int frameRate = 25;
  std::atomic<bool> hold{false};  // workers wait before each frame while set

  // ---- observations ----
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Opened;
  }
  std::vector<Record> Seeks() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Seeks;
  }
  std::vector<uint8_t> LastQuery() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_LastQuery;
  }
  int Closes() { return m_Closes.load(); }
  int FramesCalled() { return m_Frames.load(); }  // frame callbacks that returned
  int EndsCalled() { return m_Ends.load(); }
  int RunningCallbacks() { return m_Running.load(); }
  // Times at which frame callbacks returned, in order.
  std::vector<std::chrono::steady_clock::time_point> FrameTimes() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_FrameTimes;
  }

  // Polls cond every 2 ms and returns false once the deadline passes with cond still false.
  bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // ---- IRecordDevice ----
  int FindFile(const void* query, LOCALSDK_LIST* list, int waitSeconds) override {
    (void)waitSeconds;
    std::lock_guard<std::mutex> lock(m_Lock);
    // Copies exactly kSearchQueryLen bytes, so the query must be at least that long.
    m_LastQuery.assign(static_cast<const uint8_t*>(query),
                       static_cast<const uint8_t*>(query) + kSearchQueryLen);
    if (findResult != 0) return findResult;
    // Returns at most list->capacity records; e.g. 3 files with capacity 2 give count 2.
    int n = std::min(static_cast<int>(files.size()), list->capacity);
    for (int i = 0; i < n; ++i)
      memcpy(static_cast<uint8_t*>(list->pList) + static_cast<size_t>(i) * kFileRecordLen,
             files[size_t(i)].data(), kFileRecordLen);
    list->count = n;
    return 0;
  }

  int GetFileByName(void* record, RealPlayDataCallback frameCb, void* user, PlayBackEndCallback endCb,
                    void* endUser, void** handle, int streamType) override {
    (void)streamType;
    if (openResult != 0) return openResult;
    auto pb = std::make_unique<Playback>();
    Playback* raw = pb.get();
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      // Writes 10 plus the number of earlier opens into the record's first word before the name is
      // read out of it.
      int worker = static_cast<int>(m_Playbacks.size()) + 10;
      PutLe32(static_cast<uint8_t*>(record), 0, worker);
      m_Opened.push_back(FileRecordName(static_cast<uint8_t*>(record)));
      m_Playbacks.push_back(std::move(pb));
    }
    *handle = raw;
    // The worker starts only after the playback is in m_Playbacks and the handle is set, so a
    // StopPlayBack from inside its first callback finds it.
    raw->thread =
        std::thread([this, raw, frameCb, user, endCb, endUser] { Run(raw, frameCb, user, endCb, endUser); });
    return 0;
  }

  int SetSeekPlayBack(void* record) override {
    Record r;
    memcpy(r.data(), record, kFileRecordLen);
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Seeks.push_back(r);
    return 0;
  }

  int StopPlayBack(void* handle) override {
    Playback* pb = static_cast<Playback*>(handle);
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      bool known = false;
      // An unknown handle returns -1006 without being used; known playbacks are removed only by
      // the destructor, so pb stays valid after m_Lock is released.
      for (auto& p : m_Playbacks) known = known || p.get() == pb;
      if (!known) return -1006;
    }
    std::unique_lock<std::mutex> lock(pb->m);
    pb->closed = true;
    pb->cv.notify_all();
    // On the worker's own thread inCallback is true and would never clear, so the wait is skipped
    // there.
    if (std::this_thread::get_id() != pb->workerId) pb->cv.wait(lock, [pb] { return !pb->inCallback; });
    ++m_Closes;
    return 0;
  }

 private:
  struct Playback {
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    bool inCallback = false;
    std::thread::id workerId;  // set by the worker itself
  };

  // Marks the callback running unless the playback is closed.
  bool BeginCallback(Playback* pb) {
    std::unique_lock<std::mutex> lock(pb->m);
    while (hold.load() && !pb->closed) pb->cv.wait_for(lock, std::chrono::milliseconds(2));
    if (pb->closed) return false;
    pb->inCallback = true;
    ++m_Running;
    return true;
  }
  void EndCallback(Playback* pb) {
    std::lock_guard<std::mutex> lock(pb->m);
    pb->inCallback = false;
    --m_Running;
    pb->cv.notify_all();
  }

  void Run(Playback* pb, RealPlayDataCallback frameCb, void* user, PlayBackEndCallback endCb, void* endUser) {
    static const char kPayload[] = "\x00\x00\x00\x01\x65\x88\x84\x00";
    {
      std::lock_guard<std::mutex> lock(pb->m);
      pb->workerId = std::this_thread::get_id();
    }
    // Frame 0 is a key frame and the rest are inter frames; timestamps count up from 1000.
    for (int i = 0; i < framesPerFile; ++i) {
      H264_FRAME_INFO frame{};
      frame.type = kFrameTypeVideo;
      frame.subtype = i == 0 ? kVideoIFrame : kVideoPFrame;
      frame.pcontent = kPayload;
      frame.framelen = sizeof(kPayload) - 1;
      frame.framerate = frameRate;
      frame.width = 640;
      frame.height = 360;
      frame.year = 2015;
      frame.month = 6;
      frame.day = 1;
      frame.timestamp = 1000 + i;
      // A close ends the worker at once, with no further frame and no end callback.
      if (!BeginCallback(pb)) return;
      frameCb(reinterpret_cast<RealPlayHandle>(pb), &frame, user);
      {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Taken after the callback returns, so gaps between entries include each callback's run
        // time.
        m_FrameTimes.push_back(std::chrono::steady_clock::now());
      }
      ++m_Frames;
      EndCallback(pb);
    }
    if (!BeginCallback(pb)) return;
    endCb(pb, endUser);
    ++m_Ends;
    EndCallback(pb);
  }

  std::mutex m_Lock;
  std::vector<std::unique_ptr<Playback>> m_Playbacks;
  std::vector<std::string> m_Opened;
  std::vector<Record> m_Seeks;
  std::vector<uint8_t> m_LastQuery;
  std::vector<std::chrono::steady_clock::time_point> m_FrameTimes;
  // m_Running counts callbacks in progress across all playbacks.
  std::atomic<int> m_Closes{0}, m_Frames{0}, m_Ends{0}, m_Running{0};
};
