// What a transfer server learns from the media of one registered session:
// header checks, frame counts, picture size, pace and gaps. Optionally writes
// the H.264 payload to a file a player can open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platsim/Wire.h"

namespace platsim {

struct StreamStats {
  std::string sxtId;
  bool playback = false;
  uint64_t mediaPackets = 0;
  uint64_t videoFrames = 0;
  uint64_t keyFrames = 0;
  uint64_t audioPackets = 0;
  uint64_t videoBytes = 0;
  uint64_t headerErrors = 0;              // packets whose header did not check out (not counted as frames)
  std::vector<std::string> errorSamples;  // the first few header errors, for messages
  uint64_t wrongKind = 0;                 // live video on a playback session or the reverse
  uint64_t frameNoGaps = 0;               // frame numbers skipped (lost frames)
  uint64_t frameNoRepeats = 0;            // numbers that did not increase
  uint64_t timestampGaps = 0;             // steps above three frame intervals
  uint64_t keyFlagMismatches = 0;         // key bit set without IDR, or IDR without key bit
  bool firstFrameKey = false;
  uint32_t firstFrameNo = 0, lastFrameNo = 0;
  uint32_t firstTimestamp = 0, lastTimestamp = 0;
  int width = 0, height = 0;        // from the last media header
  int spsWidth = 0, spsHeight = 0;  // from the last SPS seen in the payload
  int headerFrameRate = 0;
  double measuredFps = 0;  // from the timestamps of the frames received
  int64_t maxArrivalGapMs = 0;
  int64_t firstFrameAtMs = -1;  // loop clock (SimLoop::NowMs) when the first video frame arrived
  RecordTime firstRecordTime, lastRecordTime;  // recorded video only
  int audioSampleRate = 0, audioBits = 0, audioChannels = 0, audioCodec = 0;
  std::string outputPath;
};

// Feeds one session's media packets through the checks. Not thread-safe:
// its owner serialises calls.
class StreamChecker {
 public:
  StreamChecker(std::string sxtId, bool playback);
  ~StreamChecker();
  StreamChecker(const StreamChecker&) = delete;
  StreamChecker& operator=(const StreamChecker&) = delete;

  // Opens (truncates) the file that receives the video payload.
  bool SetOutput(const std::string& path);
  void Flush();
  // payload starts at the type byte; nowMs is the arrival time.
  void OnMedia(const uint8_t* payload, size_t len, int64_t nowMs);
  void AddError(const std::string& e);
  const StreamStats& Stats() const { return stats_; }

 private:
  StreamStats stats_;
  std::FILE* out_ = nullptr;
  int64_t lastArrival_ = -1;
};

}  // namespace platsim
