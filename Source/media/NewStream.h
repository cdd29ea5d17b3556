#pragma once

#include <cstdint>

#include "media/StreamParser.h"

// The start-code device format: frames open with 00 00 01 FC (I-frame,
// 16-byte header), FD (P-frame), FA (audio) or F9 (information), 8-byte
// headers. P-frames carry no time of their own: it is advanced from the last
// I-frame by an estimated frame interval.
class NewStream : public StreamParser {
 public:
  explicit NewStream(char* buf) : StreamParser(buf) {}
  ~NewStream() override = default;

  bool IsHeader(const uint32_t* sync) override;
  bool ParseHeader() override;
  bool CheckNext() override;

 private:
  bool ParseIFrame(const uint8_t* b);
  bool ParsePFrame(const uint8_t* b);
  bool ParseAudio(const uint8_t* b);
  bool ParseInfo(const uint8_t* b);
  void Advance(int headerBytes, int payload);

  int m_interval = 0;
  int m_msPerFrame = 0;
  int64_t m_lastITime = 0;
  int64_t m_curTime = 0;
  int m_msAccum = 0;
  int m_framerate = 25;
  int m_width = 352;
  int m_height = 288;
};
