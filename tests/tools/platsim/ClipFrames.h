// Splits a committed Annex-B clip into frames the way a camera delivers them:
// parameter sets and SEI travel with the slice that follows them.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platsim/H264Info.h"

namespace platsimtest {

struct ClipFrame {
  std::string bytes;  // Annex-B, start codes included
  bool key = false;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<ClipFrame> LoadClip(const std::string& path) {
  std::string data = ReadFile(path);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  std::vector<ClipFrame> frames;
  ClipFrame cur;
  for (const platsim::NalUnit& u : platsim::FindNalUnits(p, data.size())) {
    cur.bytes += std::string("\0\0\0\1", 4) + data.substr(u.offset, u.size);
    if (u.type == 5) cur.key = true;
    if (u.type >= 1 && u.type <= 5) {
      frames.push_back(cur);
      cur = ClipFrame();
    }
  }
  return frames;
}

}  // namespace platsimtest
