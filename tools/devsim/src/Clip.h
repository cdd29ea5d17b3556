// An H.264 clip held as access units, with its picture size read from the first
// sequence parameter set; the device loops it as its encoder output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

struct Clip {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> idr;
  int width = 0;
  int height = 0;
  int fps = 25;

  bool Load(const std::string& path, std::string* error);
  /// Index of the first IDR at or after `from` (wrapping); 0 when there is none.
  size_t NextIdr(size_t from) const;
  /// Index of the last IDR at or before `index`; 0 when there is none.
  size_t IdrAtOrBefore(size_t index) const;
};

/// Picture size from an SPS NAL unit (without start code). False when it cannot be read.
bool ReadSpsPictureSize(const uint8_t* nal, size_t len, int* width, int* height);

}  // namespace devsim
