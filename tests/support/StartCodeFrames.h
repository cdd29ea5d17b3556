// Device media in the start-code frame format, built by hand for the media
// manager tests: one frame = header + payload, the payload free of start codes.
#pragma once

#include <cstdint>
#include <vector>

namespace testframes {

// I-frame: 00 00 01 FC, 16-byte header (352x288, 25 fps).
inline std::vector<uint8_t> IFrame(uint8_t seq, size_t payload = 64, uint8_t fill = 0x11) {
  std::vector<uint8_t> f = {0, 0, 1, 0xFC, 0, 25, 352 / 8, 288 / 8};
  const uint32_t when = (24u << 26) | (1u << 22) | (1u << 17);  // 2024-01-01 00:00:00
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(when >> (8 * i)));
  f.push_back(static_cast<uint8_t>(payload));
  f.push_back(static_cast<uint8_t>(payload >> 8));
  f.push_back(static_cast<uint8_t>(payload >> 16));
  f.push_back(seq);
  f.insert(f.end(), payload, fill);
  return f;
}

// P-frame: 00 00 01 FD, 8-byte header.
inline std::vector<uint8_t> PFrame(uint8_t seq, size_t payload = 32, uint8_t fill = 0x22) {
  std::vector<uint8_t> f = {0,
                            0,
                            1,
                            0xFD,
                            static_cast<uint8_t>(payload),
                            static_cast<uint8_t>(payload >> 8),
                            static_cast<uint8_t>(payload >> 16),
                            seq};
  f.insert(f.end(), payload, fill);
  return f;
}

// Audio: 00 00 01 FA, 8-byte header (encode 14, 8000 Hz).
inline std::vector<uint8_t> AudioFrame(size_t payload = 16) {
  std::vector<uint8_t> f = {
      0, 0, 1, 0xFA, 14, 2, static_cast<uint8_t>(payload), static_cast<uint8_t>(payload >> 8)};
  f.insert(f.end(), payload, 0x33);
  return f;
}

}  // namespace testframes
