/*
 * Measures one device stream. AddMessage counts messages and sequence gaps, then feeds each
 * payload to a parser that starts in detecting mode and hands every frame it cuts to Frame. Frame
 * tallies video frames, key frames, damage, sizes and the picture size. MeasuredFps, Kbps and
 * MeanKeyInterval are worked out on demand from running sums and the arrival times of the first
 * and last video frames, not from timestamps inside the stream.
 */
#include "StreamStats.h"

#include <algorithm>

#include "media/PictureSize.h"

CStreamStats::CStreamStats() : m_Parser(new H264StreamParser(H264StreamParser::kDetecting)) {}

void CStreamStats::AddMessage(uint32_t sequence, const uint8_t* payload, size_t len, Clock::time_point at) {
  ++m_Messages;
  // Devices number the data messages of a stream one by one; a number
  // skipped is a message lost between the device's encoder and its socket.
  if (m_HaveSequence && sequence != m_LastSequence + 1 && sequence != m_LastSequence) ++m_Gaps;
  // The first message only sets the baseline. A repeated number is not a gap, and 5 followed by 8
  // counts one gap even though two messages are missing.
  m_HaveSequence = true;
  m_LastSequence = sequence;
  if (len == 0) return;
  // The parser takes an int length, so longer payloads are capped at INT32_MAX.
  m_Parser->InputData(reinterpret_cast<const char*>(payload),
                      static_cast<int>(std::min<size_t>(len, INT32_MAX)));
  while (H264_FRAME_INFO* frame = m_Parser->GetNextFrame()) Frame(*frame, at);
}

void CStreamStats::Frame(const H264_FRAME_INFO& frame, Clock::time_point at) {
  if (frame.framelen == 0) {
    // The parser's mark for a frame nobody can decode (lost bytes before it).
    ++m_Damaged;
    return;
  }
  if (frame.type != kFrameTypeVideo) return;
  if (m_Frames == 0) m_First = at;
  m_Last = at;
  ++m_Frames;
  m_PayloadBytes += static_cast<uint64_t>(frame.framelen);
  // Keeps the larger of the two lengths the parser reports.
  const uint64_t size = static_cast<uint64_t>(std::max(frame.length, frame.framelen));
  m_Largest = std::max(m_Largest, size);
  // A limit of 0 turns this count off.
  if (m_Limit != 0 && static_cast<uint64_t>(frame.framelen) > m_Limit) ++m_OverLimit;
  if (frame.framerate > 0) m_DeclaredFps = frame.framerate;
  if (frame.subtype == kVideoIFrame) {
    if (m_KeyFrames > 0) {
      // m_SinceKey includes the previous key frame itself, so key, 29 others, key adds 30.
      m_KeyIntervalSum += m_SinceKey;
      ++m_KeyIntervals;
    }
    ++m_KeyFrames;
    m_SinceKey = 0;
    int w = 0, h = 0;
    // The size is taken from the latest key frame whose size can be read.
    if (DetectPictureSize(frame.pcontent, frame.framelen, &w, &h) == 0) {
      m_Width = w;
      m_Height = h;
    }
  }
  ++m_SinceKey;
}

std::string CStreamStats::Format() const {
  switch (m_Parser->GetStreamType()) {
    case H264StreamParser::kStartCode:
    case H264StreamParser::kStartCodeProvisional:
      return "start code";
    case H264StreamParser::kTqav:
      return "TQAV";
    default:
      return "unknown";
  }
}

double CStreamStats::MeasuredFps() const {
  const double seconds = std::chrono::duration<double>(m_Last - m_First).count();
  // There are frames-1 intervals between the first and last frame: 31 frames over 1.5 s give 20
  // fps.
  return m_Frames > 1 && seconds > 0 ? static_cast<double>(m_Frames - 1) / seconds : 0;
}

double CStreamStats::MeanKeyInterval() const {
  return m_KeyIntervals > 0 ? static_cast<double>(m_KeyIntervalSum) / static_cast<double>(m_KeyIntervals) : 0;
}

double CStreamStats::Kbps() const {
  const double seconds = std::chrono::duration<double>(m_Last - m_First).count();
  // For example, 250000 payload bytes over 2 s give 1000 kbps.
  return seconds > 0 ? static_cast<double>(m_PayloadBytes) * 8.0 / seconds / 1000.0 : 0;
}
