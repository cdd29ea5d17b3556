/*
 * Appends one H.264 access unit to an output buffer in one of two device frame layouts, chosen per
 * call by FrameWrapper::Wrap; the wrapper's counter numbers each frame and advances after every
 * wrap, whatever the layout. The start-code layout puts size, rate, dimensions and time in a
 * 16-byte header on key frames and uses an 8-byte header otherwise. The TQAV layout has a 24-byte
 * checksummed header, an 8-byte extension only on key frames, and an 8-byte trailer that repeats
 * the total length.
 */
#include "FrameWrapper.h"

#include "TimeMath.h"
#include "Wire.h"

namespace devsim {
namespace {

// Little-endian, keeping only the low 24 bits of v.
void PutU24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}

void WrapStartCode(uint32_t seq, const uint8_t* au, size_t len, const FrameMeta& m,
                   std::vector<uint8_t>* out) {
  // Sized for the key header; a non-key frame uses only its first 8 bytes, which begin with the 00
  // 00 01 start code.
  uint8_t h[FrameWrapper::kStartCodeKeyHeader] = {0, 0, 1, 0};
  size_t hl;
  if (m.key) {
    // Dimensions are stored in units of 8 pixels, with bits 8-9 of the width in the high nibble of
    // byte 4: a width of 1920 gives w8 = 240, byte 4 = 0 and byte 6 = 240.
    const uint32_t w8 = static_cast<uint32_t>(m.width / 8);
    const uint32_t h8 = static_cast<uint32_t>(m.height / 8);
    h[3] = 0xFC;
    h[4] = static_cast<uint8_t>(((w8 >> 8) & 3) << 4);
    h[5] = static_cast<uint8_t>(m.fps & 0x1F);
    h[6] = static_cast<uint8_t>(w8);
    h[7] = static_cast<uint8_t>(h8);
    PutU32(h + 8, PackDateTime(m.time));
    PutU24(h + 12, static_cast<uint32_t>(len));
    // Only the low 8 bits of the sequence fit here, so sequence 300 is written as 44.
    h[15] = static_cast<uint8_t>(seq);
    hl = FrameWrapper::kStartCodeKeyHeader;
  } else {
    h[3] = 0xFD;
    PutU24(h + 4, static_cast<uint32_t>(len));
    h[7] = static_cast<uint8_t>(seq);
    hl = FrameWrapper::kStartCodeHeader;
  }
  out->insert(out->end(), h, h + hl);
  out->insert(out->end(), au, au + len);
}

void WrapTqav(uint32_t seq, const uint8_t* au, size_t len, const FrameMeta& m, std::vector<uint8_t>* out) {
  uint8_t h[FrameWrapper::kTqavHeader + FrameWrapper::kTqavKeyExtension] = {'T', 'Q', 'A', 'V'};
  const size_t ext = m.key ? FrameWrapper::kTqavKeyExtension : 0;
  // Covers header, extension, payload and trailer: a 1000-byte key frame gives 24 + 8 + 1000 + 8 =
  // 1040.
  const uint32_t total =
      static_cast<uint32_t>(FrameWrapper::kTqavHeader + ext + len + FrameWrapper::kTqavTrailer);
  h[4] = m.key ? 0xFC : 0xFD;
  PutU32(h + 8, seq);
  PutU32(h + 12, total);
  PutU32(h + 16, PackDateTime(m.time));
  h[22] = static_cast<uint8_t>(ext);
  // The checksum is 0x27 plus bytes 4 through 22, truncated to a byte; it covers only the fixed
  // header, not the extension filled in below.
  unsigned sum = 0x27;
  for (int i = 4; i <= 22; ++i) sum += h[i];
  h[23] = static_cast<uint8_t>(sum);
  if (m.key) {
    uint8_t* e = h + FrameWrapper::kTqavHeader;
    e[0] = 0x80;  // scan code 1: progressive
    e[1] = 1;
    e[2] = static_cast<uint8_t>(m.width / 8);
    e[3] = static_cast<uint8_t>(m.height / 8);
    e[4] = 0x81;  // video encode code 1: H.264
    e[5] = 0;
    e[6] = 1;
    e[7] = static_cast<uint8_t>(m.fps);
  }
  out->insert(out->end(), h, h + FrameWrapper::kTqavHeader + ext);
  out->insert(out->end(), au, au + len);
  uint8_t trailer[FrameWrapper::kTqavTrailer] = {0};
  // The trailer is four zero bytes followed by the same total as the header.
  PutU32(trailer + 4, total);
  out->insert(out->end(), trailer, trailer + sizeof trailer);
}

}  // namespace

void FrameWrapper::Wrap(FrameFormat format, const uint8_t* au, size_t len, const FrameMeta& meta,
                        std::vector<uint8_t>* out) {
  if (format == FrameFormat::kTqav)
    WrapTqav(seq_, au, len, meta, out);
  else
    WrapStartCode(seq_, au, len, meta, out);
  // Advancing after the wrap means the first frame after Reset is numbered 0.
  ++seq_;
}

}  // namespace devsim
