#pragma once

#include <cstddef>
#include <cstdint>

// Little-endian signed 32-bit words of the device's records, independent of
// the host's byte order and alignment.
inline void PutLe32(uint8_t* rec, size_t offset, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  rec[offset] = static_cast<uint8_t>(v);
  rec[offset + 1] = static_cast<uint8_t>(v >> 8);
  rec[offset + 2] = static_cast<uint8_t>(v >> 16);
  rec[offset + 3] = static_cast<uint8_t>(v >> 24);
}

inline int32_t GetLe32(const uint8_t* rec, size_t offset) {
  uint32_t v = static_cast<uint32_t>(rec[offset]) | (static_cast<uint32_t>(rec[offset + 1]) << 8) |
               (static_cast<uint32_t>(rec[offset + 2]) << 16) |
               (static_cast<uint32_t>(rec[offset + 3]) << 24);
  return static_cast<int32_t>(v);
}
