// Picture size from a key frame's H.264 sequence parameter set or MPEG-4
// visual headers: bounded by the span, and a size only within the limits.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "media/PictureSize.h"

namespace {

void CheckSize(bool ok, int w, int h) {
  if (ok) FUZZ_CHECK(w >= 1 && w <= kMaxPictureSide && h >= 1 && h <= kMaxPictureSide);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7fffffff) return 0;
  const int len = static_cast<int>(size);
  int w = -7, h = -7;
  const int r = DetectPictureSize(reinterpret_cast<const char*>(data), len, &w, &h);
  FUZZ_CHECK(r == 0 || r == -1);
  if (r == 0) {
    CheckSize(true, w, h);
  } else {
    FUZZ_CHECK(w == -7 && h == -7);
  }

  const int p = FindStartCode(data, len);
  FUZZ_CHECK(p == -1 || (p >= 0 && p <= kHeaderSearchLimit && p + 4 < len));

  // The size is read after the parse: arguments of one call may be
  // evaluated in any order.
  w = h = 0;
  const bool sps = ParseH264SpsSize(data, size, &w, &h);
  CheckSize(sps, w, h);
  w = h = 0;
  const bool vol = ParseMpeg4VolSize(data, size, &w, &h);
  CheckSize(vol, w, h);
  return 0;
}
