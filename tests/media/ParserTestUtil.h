/*
 * Builders for the parser tests. Filler makes payload bytes; Cat joins byte vectors; ScI, ScP, TqI
 * and TqP wrap filler payloads in start-code or TQAV frame headers through the support library.
 * FeedSplit feeds one stream cut at given offsets, draining the parser after each piece, and Good
 * counts the frames that came out with a payload.
 */
#pragma once

// Small builders shared by the parser tests of this folder.

#include <string>
#include <vector>

#include "media/H264StreamParser.h"
#include "support/DeviceFrames.h"
#include "support/FrameCollector.h"

namespace parser_test {

using camlink_test::Bytes;

// Payload bytes that can never be mistaken for a frame header of either format.
inline Bytes Filler(size_t n, unsigned salt = 0) {
  Bytes b(n);
  // Each byte lies in 0x80 to 0xDF, since the remainder is below 0x60, so no 00 or 01 byte ever
  // appears. salt shifts the pattern: with salt 0 the first bytes are 0x80 and 0x87.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0x80 + (i * 7 + salt) % 0x60);
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes ScI(uint8_t seq, size_t n, int width = 640, int height = 360, int rate = 25) {
  camlink_test::StartCodeVideo v;
  v.key = true;
  v.seq = seq;
  v.width = width;
  v.height = height;
  v.frameRate = rate;
  const Bytes p = Filler(n, seq);
  return camlink_test::StartCodeVideoFrame(v, p.data(), p.size());
}

// A P-frame sets only key and seq; every other field keeps the StartCodeVideo default.
inline Bytes ScP(uint8_t seq, size_t n) {
  camlink_test::StartCodeVideo v;
  v.key = false;
  v.seq = seq;
  const Bytes p = Filler(n, seq + 1);
  return camlink_test::StartCodeVideoFrame(v, p.data(), p.size());
}

inline Bytes TqI(uint32_t seq, size_t n) {
  camlink_test::TqavHeader h;
  h.kind = camlink_test::kTqavIFrame;
  h.seq = seq;
  h.extension = camlink_test::TqavVideoExtension(1, 640, 360, 1, 25);
  const Bytes p = Filler(n, seq);
  return camlink_test::TqavFrame(h, p.data(), p.size());
}

inline Bytes TqP(uint32_t seq, size_t n, uint8_t kind = camlink_test::kTqavPFrame) {
  camlink_test::TqavHeader h;
  h.kind = kind;
  h.seq = seq;
  const Bytes p = Filler(n, seq + 1);
  return camlink_test::TqavFrame(h, p.data(), p.size());
}

inline std::vector<camlink_test::CollectedFrame> FeedSplit(H264StreamParser& parser, const Bytes& s,
                                                           std::vector<size_t> cuts) {
  std::vector<camlink_test::CollectedFrame> out;
  // The added end offset makes the last piece run to the end of s. Cuts must be ascending, because
  // a cut at or before pos feeds nothing.
  cuts.push_back(s.size());
  size_t pos = 0;
  for (size_t cut : cuts) {
    if (cut > pos) {
      parser.InputData(reinterpret_cast<const char*>(s.data() + pos), static_cast<int>(cut - pos));
      camlink_test::DrainFrames(parser, out);
    }
    pos = cut;
  }
  return out;
}

// Count of frames with a usable payload.
inline size_t Good(const std::vector<camlink_test::CollectedFrame>& frames) {
  size_t n = 0;
  // A frame given up by the parser arrives with framelen 0 and is not counted.
  for (const auto& f : frames) n += f.info.framelen > 0;
  return n;
}

}  // namespace parser_test
