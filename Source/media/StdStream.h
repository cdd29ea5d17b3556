#pragma once

#include <cstdint>

#include "media/StreamParser.h"

// The "TQAV" device format: a 24-byte header with a checksum, an extension of
// the length given in the header, the payload and an 8-byte trailer.
class StdStream : public StreamParser {
 public:
  explicit StdStream(char* buf) : StreamParser(buf) {}
  ~StdStream() override = default;

  bool IsHeader(const uint32_t* sync) override;
  bool ParseHeader() override;
  bool CheckNext() override;

 private:
  // The four bytes behind the magic become a damaged frame; scanning resumes behind them.
  bool SkipDamagedHeader();
  bool ParseVideoExtension(const uint8_t* ext, int extLen, H264_FRAME_INFO* f);

  uint32_t m_lastseq = 0;
  int m_extlen = 0;
  int m_encode = 2;
  // Picture of the last I-frame. Inter frames carry no description of their
  // own; without these they would keep whatever an earlier use of their
  // record left (0 on a fresh one: no size, and no rate to pace them by).
  int m_framerate = 0;
  int m_width = 0;
  int m_height = 0;
};
