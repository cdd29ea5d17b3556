/*
 * Picks a sub-parser for each stream. While the type is unknown, every chunk is scanned; a TQAV or
 * start-code match installs the matching sub-parser over the shared buffer. Once the type is
 * kStartCode or kTqav, chunks go straight to that sub-parser. A provisional start-code match keeps
 * one sub-parser across chunks until a scan confirms it or rejects it.
 */
#include "media/H264StreamParser.h"

#include "media/NewStream.h"
#include "media/StdStream.h"
#include "media/StreamFormatScan.h"

H264StreamParser::H264StreamParser(int streamType) : m_buf(StreamParser::kBufferSize) {
  if (streamType == kStartCode) UseStartCode(kStartCode);
}

H264StreamParser::~H264StreamParser() = default;

void H264StreamParser::UseStartCode(int streamType) {
  // The old sub-parser is destroyed before the new one is built, so the two never work on m_buf at
  // the same time.
  m_sub.reset();
  m_sub.reset(new NewStream(m_buf.data()));
  m_streamType = streamType;
}

void H264StreamParser::UseTqav() {
  m_sub.reset();
  m_sub.reset(new StdStream(m_buf.data()));
  m_streamType = kTqav;
}

int H264StreamParser::InputData(const char* data, int len) {
  // With the type fixed there is no more scanning; the result is -1 only when no sub-parser
  // exists.
  if (m_streamType == kStartCode || m_streamType == kTqav) return m_sub ? m_sub->InputData(data, len) : -1;

  const StreamFormatScan scan = ScanStreamFormat(reinterpret_cast<const uint8_t*>(data), len);
  if (scan.tqav) {
    UseTqav();
  } else if (scan.startCode) {
    UseStartCode(kStartCode);
  } else if (scan.provisional) {
    // Another provisional match keeps the existing sub-parser and its state instead of rebuilding
    // it.
    if (m_streamType != kStartCodeProvisional || !m_sub) UseStartCode(kStartCodeProvisional);
  } else {
    if (scan.unsupported) m_sub.reset();
    if (m_streamType == kStartCodeProvisional && m_sub) {
      // A provisional sub-parser still gets the chunk, but the call reports the format as unknown.
      m_sub->InputData(data, len);
      return -1;
    }
    // Frames of an earlier chunk expire with every chunk, fed or not.
    if (m_sub) m_sub->DropFrames();
    return -1;
  }
  return m_sub->InputData(data, len);
}

H264_FRAME_INFO* H264StreamParser::GetNextFrame() {
  return m_sub ? m_sub->GetNextFrame() : nullptr;
}

int H264StreamParser::SetStreamType(int streamType) {
  // While detecting, only kStartCode changes anything; any other value leaves everything as it is.
  if (m_streamType == kDetecting) {
    if (streamType == kStartCode) UseStartCode(kStartCode);
    return -1;
  }
  if (streamType == kStartCode)
    UseStartCode(kStartCode);
  else
    m_streamType = kDetecting;
  return 0;
}
