#pragma once

#include <cstddef>
#include <cstdint>

// Most-significant-bit-first reader over a byte span that never reads past
// its end. Every read past the end (or an over-long Exp-Golomb code) marks
// the reader failed; a failed reader returns 0 from then on, so a parser can
// read a whole header and check Ok() once at the points where it matters.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t len) : m_Data(data), m_Bits(len * 8) {}

  bool Ok() const { return m_Ok; }
  size_t Position() const { return m_Pos; }
  size_t BitsLeft() const { return m_Ok ? m_Bits - m_Pos : 0; }

  // n bits (0..32) as an unsigned number.
  uint32_t Read(int n) {
    uint32_t v = Peek(n);
    if (m_Ok) m_Pos += static_cast<size_t>(n);
    return v;
  }

  // The next n bits (0..32) without consuming them.
  uint32_t Peek(int n) {
    if (!m_Ok || n < 0 || n > 32 || static_cast<size_t>(n) > m_Bits - m_Pos) {
      m_Ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      size_t bit = m_Pos + static_cast<size_t>(i);
      v = (v << 1) | ((m_Data[bit >> 3] >> (7 - (bit & 7))) & 1u);
    }
    return v;
  }

  void Skip(size_t n) {
    if (!m_Ok || n > m_Bits - m_Pos) {
      m_Ok = false;
      return;
    }
    m_Pos += n;
  }

  void AlignToByte() { Skip((8 - (m_Pos & 7)) & 7); }

  bool Flag() { return Read(1) != 0; }

  // Unsigned Exp-Golomb code. More than 31 leading zeros cannot be a value
  // of any field we read: the reader fails.
  uint32_t ReadUe() {
    int zeros = 0;
    while (true) {
      uint32_t bit = Read(1);
      if (!m_Ok) return 0;
      if (bit != 0) break;
      if (++zeros > 31) {
        m_Ok = false;
        return 0;
      }
    }
    uint32_t suffix = Read(zeros);
    if (!m_Ok) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
  }

  // Signed Exp-Golomb code: 1, -1, 2, -2, ... for codes 1, 2, 3, 4, ...
  int64_t ReadSe() {
    uint64_t k = ReadUe();
    if (k & 1) return static_cast<int64_t>((k + 1) / 2);
    return -static_cast<int64_t>(k / 2);
  }

 private:
  const uint8_t* m_Data;
  size_t m_Bits;
  size_t m_Pos = 0;
  bool m_Ok = true;
};
