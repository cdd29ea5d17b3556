#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/PlayBackTime.h"
#include "adapters/RecordDevice.h"
#include "platform/PlayBackLogic.h"

struct H264_FRAME_INFO;

// The device side of a playback session: searches the channel's recordings
// for the viewer's time range, answers with the recorded minutes per day,
// then plays the found files one after the other through the recorded
// playback manager, pacing frames by their frame rate and the session's
// speed factor and holding them while the viewer has paused.
//
// Threads: QueryRecord, Seek, Pause, Resume, SpeedUp and SlowDown run on the
// session's connection thread; Stop and the destructor on the server
// session's thread; OnRecordFrame and OnRecordEnd on playback worker
// threads. All state below is guarded by m_Lock; no device call is made
// with it held.
//
// Opening: one thread at a time is the opener (m_Opening): it closes the
// current playback, opens the next one and makes it current. A close marks
// its handle as closing first, which releases that playback's callbacks from
// a pause or pacing wait, so the manager's close (which waits for a running
// callback) always completes.
//
// Ending: Stop marks the session stopped, closes the current playback and
// waits until no callback or opener is inside (m_Busy). From then on every
// entry returns at once, and an opener that still obtained a playback closes
// it itself, so once Stop has returned nothing of this session runs on a
// playback worker.
class KZPlayBackLogic : public PlayBackLogic {
 public:
  // device: null for the LocalSDK function layer.
  KZPlayBackLogic(int channelIndex, IPlayBackNotify* notify, IRecordDevice* device = nullptr,
                  const SessionTiming& timing = SessionTiming());
  ~KZPlayBackLogic() override;

  void Stop() override;
  void Seek(std::string posTime) override;
  int QueryRecord(std::string startTime, std::string stopTime, RecordMap& result,
                  std::string& errorMsg) override;
  void Resume() override;
  void Pause() override;
  void SpeedUp() override;
  void SlowDown() override;
  std::string CurrentFile() override;

  // Seek with its outcome: false for a malformed moment, a moment outside
  // every found file, or a file that could not be opened.
  bool SeekTo(const std::string& posTime);

  // The recorded playback manager's callbacks; user is the session.
  static int OnRecordFrame(RealPlayHandle handle, H264_FRAME_INFO* frame, void* user);
  static int OnRecordEnd(void* handle, void* user);

  // Views for tests and diagnostics.
  int GetFileIndex();
  int GetFileCount();
  bool HasOpenPlayBack();
  int GetLastFrameRate();

  // Search limits of the device conversation.
  static constexpr int kFileCapacity = 64;
  static constexpr int kSearchWaitSeconds = 20;
  static constexpr int kStreamTypeDetect = 2;

 private:
  typedef std::array<uint8_t, kFileRecordLen> FileRecord;

  void HandleFrame(void* handle, H264_FRAME_INFO* frame);
  void HandleEnd(void* handle);

  // Counts a thread inside the session; false once stopped.
  bool Enter();
  void Leave();
  // Becomes the opener; false once stopped. Caller holds m_Lock.
  bool BeginOpenLocked(std::unique_lock<std::mutex>& lock);
  void EndOpen();
  // Opener only: closes the current playback.
  void CloseCurrent();
  // Opener only: opens file i and makes it current. False when there is no
  // such file, the open failed, or the session stopped meanwhile.
  bool OpenFile(int i);
  // Caller holds m_Lock.
  bool IsClosingLocked(void* handle) const;
  void CloseHandle(void* handle);

  IRecordDevice* const m_Device;

  std::mutex m_Lock;
  std::condition_variable m_Cv;  // any change of the fields below
  std::vector<FileRecord> m_Files;
  int m_FileIndex = 0;
  void* m_Handle = nullptr;  // the current playback; null: none
  bool m_Deliver = true;     // false while the viewer has paused
  bool m_Stopped = false;
  bool m_Opening = false;
  int m_Busy = 0;                // callbacks and operations inside the session
  std::vector<void*> m_Closing;  // playbacks being closed
  int m_LastFrameRate = 0;
};
