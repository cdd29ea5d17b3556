/*
 * Checks one stream's media packets as they arrive. Each one is decoded and classified as audio,
 * live video or recorded video, checked against the session's playback flag and its own H.264
 * content, and folded into running counters in stats_. Video payloads can also be copied to a file
 * chosen with SetOutput. The checker has no lock; in TransferServer its calls run under the loop
 * mutex.
 */
#include "platsim/StreamStats.h"

#include <utility>

#include "platsim/H264Info.h"

namespace platsim {

namespace {
// Only the first eight messages are kept; headerErrors keeps counting past that.
constexpr size_t kMaxErrorSamples = 8;
}

StreamChecker::StreamChecker(std::string sxtId, bool playback) {
  stats_.sxtId = std::move(sxtId);
  stats_.playback = playback;
}

StreamChecker::~StreamChecker() {
  if (out_) std::fclose(out_);
}

bool StreamChecker::SetOutput(const std::string& path) {
  if (out_) std::fclose(out_);
  out_ = std::fopen(path.c_str(), "wb");
  // On failure outputPath is cleared and later writes are skipped, since out_ is null.
  stats_.outputPath = out_ ? path : std::string();
  return out_ != nullptr;
}

void StreamChecker::Flush() {
  if (out_) std::fflush(out_);
}

void StreamChecker::AddError(const std::string& e) {
  ++stats_.headerErrors;
  if (stats_.errorSamples.size() < kMaxErrorSamples) stats_.errorSamples.push_back(e);
}

void StreamChecker::OnMedia(const uint8_t* payload, size_t len, int64_t nowMs) {
  ++stats_.mediaPackets;
  // The gap is measured over every packet, including audio and packets whose header fails to
  // decode.
  if (lastArrival_ >= 0 && nowMs - lastArrival_ > stats_.maxArrivalGapMs)
    stats_.maxArrivalGapMs = nowMs - lastArrival_;
  lastArrival_ = nowMs;

  MediaHeader h;
  std::string error;
  if (!DecodeMediaPayload(payload, len, &h, &error)) {
    AddError(error);
    return;
  }
  if (h.kind == kKindAudio) {
    // Audio in a playback stream counts as the wrong kind; the audio fields hold the latest
    // packet's values.
    if (stats_.playback) ++stats_.wrongKind;
    ++stats_.audioPackets;
    stats_.audioSampleRate = h.sampleRate;
    stats_.audioBits = h.bitsPerSample;
    stats_.audioChannels = h.channels;
    stats_.audioCodec = h.codec;
    return;
  }
  // Video must be recorded exactly when the session is playback; a live frame in playback, or a
  // recorded frame in live, counts as the wrong kind.
  if ((h.kind == kKindRecorded) != stats_.playback) ++stats_.wrongKind;

  const uint8_t* media = payload + MediaOffset(h.kind);
  FrameNals nals = InspectFrame(media, h.mediaLen);
  // The header's key flag must agree with whether the frame really holds an IDR NAL unit.
  if (nals.hasIdr != h.key) ++stats_.keyFlagMismatches;
  if (nals.width > 0) {
    stats_.spsWidth = nals.width;
    stats_.spsHeight = nals.height;
  }

  if (stats_.videoFrames == 0) {
    stats_.firstFrameAtMs = nowMs;
    stats_.firstFrameKey = h.key;
    stats_.firstFrameNo = h.frameNo;
    stats_.firstTimestamp = h.timestamp;
    stats_.firstRecordTime = h.recordTime;
  } else {
    // A repeated or backward number counts once; a forward jump adds the numbers skipped, so going
    // from 10 to 14 adds 3.
    if (h.frameNo <= stats_.lastFrameNo)
      ++stats_.frameNoRepeats;
    else
      stats_.frameNoGaps += h.frameNo - stats_.lastFrameNo - 1;
    // Expected spacing comes from the header rate, or 12 when it is 0: at 25 fps it is 40 ms, and
    // a step above 120 ms counts as a gap.
    int interval = 1000 / (h.frameRate > 0 ? h.frameRate : 12);
    // The unsigned difference cast to int32 survives wraparound; a backward step goes negative and
    // is never counted.
    int32_t step = int32_t(h.timestamp - stats_.lastTimestamp);
    if (step > 3 * interval) ++stats_.timestampGaps;
  }
  ++stats_.videoFrames;
  if (h.key) ++stats_.keyFrames;
  stats_.videoBytes += h.mediaLen;
  stats_.lastFrameNo = h.frameNo;
  stats_.lastTimestamp = h.timestamp;
  stats_.lastRecordTime = h.recordTime;
  stats_.width = h.width;
  stats_.height = h.height;
  stats_.headerFrameRate = h.frameRate;
  uint32_t span = stats_.lastTimestamp - stats_.firstTimestamp;
  // A span at or above 2^31 is taken as time going backwards and skipped. For example, 11 frames
  // over 1000 ms gives 10 fps.
  if (stats_.videoFrames > 1 && span > 0 && span < 0x80000000u)
    stats_.measuredFps = double(stats_.videoFrames - 1) * 1000.0 / double(span);
  // Only the media bytes are written, without the header, so the file is a bare H.264 stream.
  if (out_) std::fwrite(media, 1, h.mediaLen, out_);
}

}  // namespace platsim
