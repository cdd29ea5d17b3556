#pragma once

#include <cstddef>

// A large zero-filled byte buffer taken straight from anonymous memory, so the
// pages a parser never touches cost no resident memory.
class ZeroedBuffer {
 public:
  explicit ZeroedBuffer(size_t size);
  ~ZeroedBuffer();
  ZeroedBuffer(const ZeroedBuffer&) = delete;
  ZeroedBuffer& operator=(const ZeroedBuffer&) = delete;

  char* data() const { return m_data; }
  size_t size() const { return m_size; }

 private:
  char* m_data = nullptr;
  size_t m_size = 0;
  bool m_mapped = false;
};
