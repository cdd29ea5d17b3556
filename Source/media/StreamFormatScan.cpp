/*
 * Slides a four-byte window over a chunk and matches it against each known format's signature,
 * then checks the bytes behind a signature for plausibility. Each plausible match sets its flag,
 * and matches keep accumulating, so several flags can end up set. The scan stops at an AVI header,
 * at ASF media after an ASF header, or at any match past kEarlyEnd bytes.
 */
#include "media/StreamFormatScan.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {
constexpr int kEarlyEnd = 51200;

constexpr uint32_t kTqav = 0x54514156;
constexpr uint32_t kRiff = 0x52494646;
constexpr uint32_t kDhpt = 0x44485054;
constexpr uint32_t kAsfHeader = 0x3026B275;
constexpr uint32_t kAsfVideo = 0xC0EF19BC;
constexpr uint32_t kAsfAudio = 0x409E69F8;

// The 12 bytes that complete each ASF GUID behind its first four.
constexpr uint8_t kAsfHeaderRest[12] = {0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9,
                                        0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// The video and audio media GUIDs share their last 12 bytes.
constexpr uint8_t kAsfMediaRest[12] = {0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD,
                                       0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

constexpr int kOtherWidths[] = {176, 352, 600, 704, 720};
constexpr int kOtherHeights[] = {120, 144, 240, 288, 480, 576};

template <typename Table>
bool InTable(const Table& t, int v) {
  return std::find(std::begin(t), std::end(t), v) != std::end(t);
}

// b: the bytes behind the signature; r: how many there are.
bool StartCodeHeaderPlausible(uint32_t v, const uint8_t* b, int r) {
  if (r < 12) return false;
  // Only FB and FC headers have their size and rate checked; the other codes pass once 12 bytes
  // follow them. A width byte of 44 gives 352.
  if (v != 0x000001FB && v != 0x000001FC) return true;
  const int w = 8 * b[2];
  const int h = 8 * b[3];
  const int rate = b[1] & 0x1F;
  return w >= 160 && w <= 2592 && h >= 120 && h <= 1944 && rate >= 1 && rate <= 100;
}

bool TqavHeaderPlausible(const uint8_t* b, int r) {
  if (r < 20) return false;
  // The same checksum that StdStream::ParseHeader checks: the low byte of 0x27 plus the first 19
  // bytes.
  unsigned sum = 0x27;
  for (int i = 0; i < 19; ++i) sum += b[i];
  return (sum & 0xFF) == b[19];
}

bool OtherHeaderPlausible(const uint8_t* b, int r) {
  if (r < 12) return false;
  // b[2..3] is little-endian: width is 2 * (w & 0x1F8) and height is 16 * (w >> 9), so b[2] = 0xB0
  // and b[3] = 0x24 give 352 by 288.
  const unsigned w = b[2] | (b[3] << 8);
  const int rate = b[1] >> 3;
  return InTable(kOtherWidths, 2 * (w & 0x1F8)) && InTable(kOtherHeights, 16 * (w >> 9)) && rate >= 1 &&
         rate <= 100;
}
}  // namespace

StreamFormatScan ScanStreamFormat(const uint8_t* data, int len) {
  StreamFormatScan out;
  if (data == nullptr || len <= 0) return out;
  // All ones, so that no signature can match before four real bytes are in the window.
  uint32_t v = 0xFFFFFFFF;
  bool asfHeaderSeen = false;
  for (int i = 0; i < len; ++i) {
    v = (v << 8) | data[i];
    const int n = i + 1;
    const int r = len - n;
    const uint8_t* b = data + n;
    bool found = false;
    bool stop = false;
    if (v >= 0x000001F9 && v <= 0x000001FE) {
      found = StartCodeHeaderPlausible(v, b, r);
      out.startCode |= found;
    } else if (v == kTqav) {
      found = TqavHeaderPlausible(b, r);
      out.tqav |= found;
    } else if (v == 0x000001F0) {
      found = true;
      out.provisional = true;
    } else if (v == 0x000001F2) {
      found = OtherHeaderPlausible(b, r);
    } else if (v == 0x000001B6 || v == 0x000001BA) {
      found = true;
    } else if (v == kRiff) {
      found = r >= 9 && memcmp(b + 4, "AVI ", 4) == 0;
      stop = found;
    } else if (v == kAsfHeader) {
      found = r >= 131 && memcmp(b, kAsfHeaderRest, 12) == 0;
      asfHeaderSeen |= found;
    } else if ((v == kAsfVideo || v == kAsfAudio) && asfHeaderSeen) {
      found = r >= 81 && memcmp(b, kAsfMediaRest, 12) == 0;
      stop = found;
    } else if (v == kDhpt) {
      continue;  // a marker that says nothing about the format
    }
    if (!found) continue;
    if (v == 0x000001F2 || v == 0x000001B6 || v == 0x000001BA || v == kRiff || v == kAsfHeader ||
        v == kAsfVideo || v == kAsfAudio)
      out.unsupported = true;
    // A match after the first kEarlyEnd bytes ends the scan, while earlier matches let it
    // continue.
    if (stop || n > kEarlyEnd) break;
  }
  return out;
}
