// Picture-size detection over arbitrary frame bytes: never reads outside the
// frame, and any size it reports is within the accepted range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "adapters/PictureSize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int w = 0, h = 0;
  int len = static_cast<int>(size > 1 << 20 ? 1 << 20 : size);
  if (DetectPictureSize(reinterpret_cast<const char*>(data), len, &w, &h) == 0) {
    if (w < 1 || w > kMaxPictureSide || h < 1 || h > kMaxPictureSide) abort();
  }
  FindStartCode(data, len);
  if (size > 0) {
    ParseH264SpsSize(data, size, &w, &h);
    ParseMpeg4VolSize(data, size, &w, &h);
  }
  return 0;
}
