// One device media stream measured: the LocalSDK data messages of one live
// stream (or one recording) fed in arrival order, cut into frames with the
// agent's own stream parser, and counted. Not thread-safe: one owner feeds it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "media/H264StreamParser.h"

class CStreamStats {
 public:
  using Clock = std::chrono::steady_clock;

  CStreamStats();

  // One data message: its header's sequence number, its payload, when it came.
  void AddMessage(uint32_t sequence, const uint8_t* payload, size_t len, Clock::time_point at);

  std::string Format() const;  // "start code", "TQAV" or "unknown"
  uint64_t messages() const { return m_Messages; }
  uint64_t frames() const { return m_Frames; }
  uint64_t keyFrames() const { return m_KeyFrames; }
  uint64_t damaged() const { return m_Damaged; }
  uint64_t sequenceGaps() const { return m_Gaps; }
  uint64_t largest() const { return m_Largest; }
  int width() const { return m_Width; }
  int height() const { return m_Height; }
  int declaredFps() const { return m_DeclaredFps; }
  double MeasuredFps() const;
  double MeanKeyInterval() const;
  double Kbps() const;

  // Video frames whose payload exceeds limit bytes are counted (set before feeding).
  void SetLargeLimit(uint64_t limit) { m_Limit = limit; }
  uint64_t overLimit() const { return m_OverLimit; }

 private:
  void Frame(const H264_FRAME_INFO& frame, Clock::time_point at);

  std::unique_ptr<H264StreamParser> m_Parser;
  bool m_HaveSequence = false;
  uint32_t m_LastSequence = 0;
  uint64_t m_Messages = 0;
  uint64_t m_Gaps = 0;
  uint64_t m_Frames = 0;
  uint64_t m_KeyFrames = 0;
  uint64_t m_Damaged = 0;
  uint64_t m_Largest = 0;
  uint64_t m_Limit = 0;
  uint64_t m_OverLimit = 0;
  uint64_t m_PayloadBytes = 0;
  uint64_t m_SinceKey = 0;
  uint64_t m_KeyIntervals = 0;
  uint64_t m_KeyIntervalSum = 0;
  int m_Width = 0;
  int m_Height = 0;
  int m_DeclaredFps = 0;
  Clock::time_point m_First;
  Clock::time_point m_Last;
};
