#include "media/ZeroedBuffer.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

ZeroedBuffer::ZeroedBuffer(size_t size) : m_size(size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) {
    m_data = static_cast<char*>(p);
    m_mapped = true;
    return;
  }
  // calloc hands out fresh pages of this size without writing them either.
  m_data = static_cast<char*>(calloc(1, size));
  if (m_data == nullptr) {
    printf("ZeroedBuffer: out of memory (%zu bytes)\n", size);
    abort();
  }
}

ZeroedBuffer::~ZeroedBuffer() {
  if (m_mapped)
    munmap(m_data, m_size);
  else
    free(m_data);
}
