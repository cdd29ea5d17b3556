// Wraps H.264 access units in one of the two device frame formats. One wrapper per
// stream: it carries the video sequence number from frame to frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devsim/DeviceSim.h"

namespace devsim {

struct FrameMeta {
  bool key = false;
  int fps = 25;
  int width = 0;
  int height = 0;
  DateTime time;
};

class FrameWrapper {
 public:
  /// Appends the wrapped frame to `out`.
  void Wrap(FrameFormat format, const uint8_t* au, size_t len, const FrameMeta& meta,
            std::vector<uint8_t>* out);
  void Reset() { seq_ = 0; }
  /// Leaves a gap in the frame numbers, as a frame lost inside the device would.
  void SkipSequence() { ++seq_; }
  uint32_t nextSequence() const { return seq_; }

  static constexpr size_t kStartCodeKeyHeader = 16;
  static constexpr size_t kStartCodeHeader = 8;
  static constexpr size_t kTqavHeader = 24;
  static constexpr size_t kTqavKeyExtension = 8;
  static constexpr size_t kTqavTrailer = 8;

 private:
  uint32_t seq_ = 0;
};

}  // namespace devsim
