/*
 * Builds a reference-counted byte buffer in one of three ways (copied with a terminator, zeroed,
 * or adopted) and frees its storage with free when it is destroyed.
 */
#include "Infra/AutoBuffer.h"

#include <cstdlib>
#include <cstring>

CAutoBuffer* CAutoBuffer::create(const char* data, int size, bool copy) {
  if (size <= 0) return nullptr;
  char* storage = nullptr;
  const size_t n = static_cast<size_t>(size);
  if (copy) {
    if (data != nullptr) {
      // One extra byte holds the terminator: copying 4 bytes takes 5, and GetSize still reports 4.
      storage = static_cast<char*>(std::malloc(n + 1));
      if (storage == nullptr) return nullptr;
      std::memcpy(storage, data, n);
      storage[n] = '\0';
    }
  } else if (data == nullptr) {
    storage = static_cast<char*>(std::calloc(n, 1));
    if (storage == nullptr) return nullptr;
  } else {
    storage = const_cast<char*>(data);
  }
  CAutoBuffer* buffer = new CAutoBuffer;
  buffer->m_pData = storage;
  buffer->m_nSize = size;
  return buffer;
}

CAutoBuffer::~CAutoBuffer() {
  // free suits all three cases: malloc copies, calloc zeroed storage and adopted malloc blocks.
  std::free(m_pData);
  m_pData = nullptr;
  m_nSize = 0;
}
