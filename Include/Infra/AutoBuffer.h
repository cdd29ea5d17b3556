// Heap byte buffer with a reference count; the live stream manager queues
// every media message in one.
#pragma once

#include "Infra/Referable.h"

class CAutoBuffer : public IReferable {
 public:
  // Null for a size of 0 or less, or when the storage cannot be allocated.
  // copy: size bytes are copied from data (if not null) into size + 1 bytes
  // ending in 0, so the data also reads as a string. Without copy, a null
  // data gives size zeroed bytes and a non-null one is adopted: it must come
  // from malloc and is freed with free.
  static CAutoBuffer* create(const char* data, int size, bool copy);
  ~CAutoBuffer() override;

  char* GetBuffer() const { return m_pData; }
  int GetSize() const { return m_nSize; }

 private:
  CAutoBuffer() : m_pData(nullptr), m_nSize(0) {}

  char* m_pData;
  int m_nSize;
};
