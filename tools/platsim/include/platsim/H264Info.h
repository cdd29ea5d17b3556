// Just enough H.264 to check relayed frames: NAL unit types of an Annex-B
// frame and the picture size in a sequence parameter set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platsim {

struct NalUnit {
  int type = 0;
  size_t offset = 0;  // first byte after the start code
  size_t size = 0;
};

// NAL units of one Annex-B buffer (3- or 4-byte start codes).
std::vector<NalUnit> FindNalUnits(const uint8_t* data, size_t len);

struct FrameNals {
  bool hasIdr = false;
  bool hasSlice = false;      // any coded slice (types 1-5)
  int width = 0, height = 0;  // from an SPS in the frame, 0 when none or unreadable
};

FrameNals InspectFrame(const uint8_t* data, size_t len);

// Picture size from one SPS NAL unit (header byte included). False when the
// bit stream ends early or holds values out of range.
bool ParseSpsSize(const uint8_t* nal, size_t len, int* width, int* height);

}  // namespace platsim
