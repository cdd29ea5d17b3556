#pragma once

#include <cstdint>
#include <vector>

// Builds bit streams most significant bit first, for hand-made headers.
class BitWriter {
 public:
  BitWriter& U(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
    return *this;
  }
  BitWriter& Ue(uint64_t v) {
    uint64_t code = v + 1;
    int bits = 0;
    for (uint64_t c = code; c != 0; c >>= 1) ++bits;
    U(bits - 1, 0);
    return U(bits, code);
  }
  BitWriter& Se(int64_t v) { return Ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
  BitWriter& Zeros(int n) { return U(n, 0); }
  // Completes the last byte with a stop bit and zeros (rbsp trailing bits).
  std::vector<uint8_t> Finish() {
    Bit(1);
    while (m_Bits % 8 != 0) Bit(0);
    return m_Bytes;
  }
  std::vector<uint8_t> Bytes() const { return m_Bytes; }

 private:
  void Bit(uint64_t b) {
    if (m_Bits % 8 == 0) m_Bytes.push_back(0);
    if (b) m_Bytes.back() |= uint8_t(0x80 >> (m_Bits % 8));
    ++m_Bits;
  }
  std::vector<uint8_t> m_Bytes;
  size_t m_Bits = 0;
};

// Inserts emulation-prevention bytes as an encoder would.
inline std::vector<uint8_t> Escape(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = (b == 0) ? zeros + 1 : 0;
  }
  return out;
}
